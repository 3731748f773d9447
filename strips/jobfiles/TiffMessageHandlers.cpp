#include "strips/jobfiles/TiffMessageHandlers.h"

#include <errno.h>

#include <string>

#include "app/Error.h"
#include "platform/StringFormat.h"

namespace {

constexpr int kPrivateTag = 32781;

std::string Prefix(const char* module) {
  return module != nullptr && module[0] != '\0' ? std::string(module) + ": " : std::string();
}

}  // namespace

int TiffErrorHandler(TIFF*, void*, const char* module, const char* format, va_list args) {
  const int err = errno;
  const std::string text = format != nullptr ? platform::StringVPrintf(format, args) : std::string();
  Error(2018, Prefix(module) + text, Error::FATAL, static_cast<uint32_t>(err));
  return 1;  // handled: libtiff's own handler stays silent
}

int TiffWarningHandler(TIFF*, void*, const char* module, const char* format, va_list args) {
  const std::string text = format != nullptr ? platform::StringVPrintf(format, args) : std::string();
  if (text.find(platform::StringPrintf("tag %i ", kPrivateTag)) != std::string::npos) return 1;
  Error(2017, Prefix(module) + text, Error::WARNING);
  return 1;
}

TIFFOpenOptions* MakeTiffOpenOptions() {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(options, &TiffErrorHandler, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, &TiffWarningHandler, nullptr);
  return options;
}
