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

std::string Format(const char* format, va_list args) {
  return format != nullptr ? platform::StringVPrintf(format, args) : std::string();
}

bool AboutPrivateTag(const std::string& text) {
  return text.find(platform::StringPrintf("tag %i ", kPrivateTag)) != std::string::npos;
}

}  // namespace

bool TiffMessages::Singly(const char* module, const char* format) {
  // The format, not the text: the texts of one complaint differ in their row numbers.
  int& seen = kinds_[Prefix(module) + (format != nullptr ? format : "")];
  if (seen >= kFirstOfKind || singly_ >= kMaxSingly) {
    ++unreported_;
    return false;
  }
  ++seen;
  ++singly_;
  return true;
}

std::string TiffMessages::WithFile(const std::string& text) const { return text + " (File: " + fileName_ + ")"; }

void TiffMessages::Warning(const char* module, const char* format, va_list args) {
  const std::string text = Format(format, args);
  if (AboutPrivateTag(text)) return;
  ++warnings_;
  ++imageWarnings_;
  if (Singly(module, format)) Error(2017, WithFile(Prefix(module) + text), Error::WARNING);
}

void TiffMessages::Failure(const char* module, const char* format, va_list args) {
  const int err = errno;
  ++errors_;
  ++imageErrors_;
  if (!Singly(module, format)) return;
  Error(2018, WithFile(Prefix(module) + Format(format, args)), Error::FATAL, static_cast<uint32_t>(err));
}

std::string TiffMessages::FailureText(uint64_t fileWarnings) const {
  if (imageErrors_ > 0) return WithFile("libtiff reported an error");
  if (std::max(imageWarnings_, fileWarnings) > kMaxWarnings)
    return WithFile("more than " + std::to_string(kMaxWarnings) + " libtiff warnings, the data is damaged");
  return std::string();
}

void TiffMessages::ReportUnreported() {
  if (unreported_ == 0) return;
  Error(Error::WARNING, 2017, -1, "%llu more libtiff messages not reported (%llu warnings, %llu errors in all)%s",
        static_cast<unsigned long long>(unreported_), static_cast<unsigned long long>(warnings_),
        static_cast<unsigned long long>(errors_), WithFile("").c_str());
  unreported_ = 0;
}

// Without user data (never installed so) libtiff's own handler takes the message.
int TiffErrorHandler(TIFF*, void* userData, const char* module, const char* format, va_list args) {
  if (userData == nullptr) return 0;
  static_cast<TiffMessages*>(userData)->Failure(module, format, args);
  return 1;
}

int TiffWarningHandler(TIFF*, void* userData, const char* module, const char* format, va_list args) {
  if (userData == nullptr) return 0;
  static_cast<TiffMessages*>(userData)->Warning(module, format, args);
  return 1;
}

TIFFOpenOptions* MakeTiffOpenOptions(TiffMessages& messages) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(options, &TiffErrorHandler, &messages);
  TIFFOpenOptionsSetWarningHandlerExtR(options, &TiffWarningHandler, &messages);
  return options;
}
