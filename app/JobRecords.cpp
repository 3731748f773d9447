#include "app/JobRecords.h"

#include <strings.h>

JobFileType JobFileTypeOf(std::string_view fileName) {
  // The extension is what follows the last dot of the last path element, so a dot in a
  // folder name never picks the reader.
  const size_t slash = fileName.find_last_of("\\/");
  const std::string_view base = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return JobFileType::Tiff;
  const std::string extension(base.substr(dot));
  if (strcasecmp(extension.c_str(), ".sdf") == 0) return JobFileType::Sdf;
  if (strcasecmp(extension.c_str(), ".sbx") == 0) return JobFileType::Sbx;
  return JobFileType::Tiff;
}

JobFileType EXPOSUREJOBSTRUCT::GetFileType() const { return JobFileTypeOf(GetText(fileName)); }

namespace {
constexpr int kCounterLowWord[5] = {0, 2, 4, 7, 9};
}

int64_t GetJobCounter(const EXPOSUREJOBSTRUCT& job, int index) {
  if (index < 0 || index > 4) return 0;
  const int w = kCounterLowWord[index];
  const uint64_t low = static_cast<uint32_t>(job.counters[w]);
  const uint64_t high = static_cast<uint32_t>(job.counters[w + 1]);
  return static_cast<int64_t>((high << 32) | low);
}

void SetJobCounter(EXPOSUREJOBSTRUCT& job, int index, int64_t value) {
  if (index < 0 || index > 4) return;
  const int w = kCounterLowWord[index];
  const uint64_t bits = static_cast<uint64_t>(value);
  job.counters[w] = static_cast<int32_t>(static_cast<uint32_t>(bits));
  job.counters[w + 1] = static_cast<int32_t>(static_cast<uint32_t>(bits >> 32));
}
