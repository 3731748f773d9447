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
