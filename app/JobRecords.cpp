#include "app/JobRecords.h"

#include <strings.h>

#include <cstring>
#include <iterator>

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

namespace {

int32_t WordAt(const uint8_t* bytes, size_t offset) {
  const uint32_t word = static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
                        static_cast<uint32_t>(bytes[offset + 2]) << 16 | static_cast<uint32_t>(bytes[offset + 3]) << 24;
  return static_cast<int32_t>(word);
}

}  // namespace

void SetImageHeader(EXPOSUREJOBSTRUCT& job, const uint8_t (&header)[EXPOSUREJOBSTRUCT::kImageHeaderBytes]) {
  std::memcpy(job.headerTag, header, sizeof job.headerTag);
  job.fileResolutionX = WordAt(header, 8);
  job.fileResolutionY = WordAt(header, 12);
  job.pixelsY = WordAt(header, 16);
  job.pixelsX = WordAt(header, 20);
  job.displacement.x = WordAt(header, 24);
  job.displacement.y = WordAt(header, 28);
  job.headerWords[0] = WordAt(header, 32);
  job.headerWords[1] = WordAt(header, 36);
  job.frameLines = WordAt(header, 40);
  job.framePixels = WordAt(header, 44);
  job.allocation.imageCount = WordAt(header, 48);
  job.allocation.secondHeadFirstImage = WordAt(header, 52);
  job.allocation.middleLine = WordAt(header, 56);
  job.allocation.typing = WordAt(header, 60);
  for (size_t i = 0; i < std::size(job.headerTail); ++i) job.headerTail[i] = WordAt(header, 64 + 4 * i);
}

int32_t SplitModeOf(int32_t headsToUse) {
  switch (headsToUse) {
    case EXPOSUREJOBSTRUCT::kFirstHead:
    case EXPOSUREJOBSTRUCT::kSecondHead:
      return EXPOSUREJOBSTRUCT::kOneHeadAtIndex;
    case EXPOSUREJOBSTRUCT::kAnyHead:
      return EXPOSUREJOBSTRUCT::kBothHeadsAtIndex;
    default:
      return EXPOSUREJOBSTRUCT::kNoHeadAtIndex;
  }
}
