// The error and warning handlers of libtiff for job files. They are installed on each
// open (TIFFOpenExt options), so every image reports through them and two producer
// threads never swap a process-wide handler under each other.
//
// TiffErrorHandler: "<module>: <text>" as 2018 (FATAL) with errno as the system error.
// TiffWarningHandler: the same as 2017 (WARNING), except warnings about the private tag
// 32781 that our job files carry, which are dropped.
//
// Both gather into the TiffMessages of the file, their user data (below).
#pragma once
#include <tiffio.h>

#include <cstdarg>
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

// TiffMessages: libtiff's messages about one open file. A damaged file makes libtiff
// complain about every row it decodes, so only the first kFirstOfKind messages of each
// kind (libtiff's format text) and at most kMaxSingly in all are reported, each followed
// by "(File: <name>)"; the others are counted and reported once, by ReportUnreported
// (the file's close). A libtiff error, or more than kMaxWarnings warnings, marks the file
// failed: the reader stops reading it (900).
// Lifetime: outlives the libtiff image it is the user data of. Threads: the thread that
// opens and reads the image, one at a time.
class TiffMessages {
 public:
  static constexpr int kFirstOfKind = 3;
  static constexpr int kMaxSingly = 16;
  static constexpr uint64_t kMaxWarnings = 100;

  explicit TiffMessages(std::string fileName) : fileName_(std::move(fileName)) {}
  TiffMessages(const TiffMessages&) = delete;
  TiffMessages& operator=(const TiffMessages&) = delete;

  void Warning(const char* module, const char* format, va_list args);
  void Failure(const char* module, const char* format, va_list args);

  // A new open of the file: what failed an open that did not succeed does not fail the
  // image that does (the counts for ReportUnreported stay).
  void NextImage() { imageWarnings_ = imageErrors_ = 0; }

  uint64_t Warnings() const { return warnings_; }
  uint64_t Errors() const { return errors_; }
  // fileWarnings: the warnings of the whole file where several handles decode it (each has
  // its own messages), so the bound holds per file, not per handle.
  bool Failed(uint64_t fileWarnings = 0) const {
    return imageErrors_ > 0 || std::max(imageWarnings_, fileWarnings) > kMaxWarnings;
  }
  // Why the file failed, for the reader's 900: empty while it has not.
  std::string FailureText(uint64_t fileWarnings = 0) const;
  // The one 2017 (WARNING) with the number of messages not reported singly; nothing when
  // there are none. Each message is counted once, also when this is called again.
  void ReportUnreported();

 private:
  // Whether the next message of this kind is reported singly (and counts it).
  bool Singly(const char* module, const char* format);
  std::string WithFile(const std::string& text) const;

  std::string fileName_;
  std::map<std::string, int> kinds_;
  int singly_ = 0;
  uint64_t unreported_ = 0;
  uint64_t warnings_ = 0;
  uint64_t errors_ = 0;
  uint64_t imageWarnings_ = 0;
  uint64_t imageErrors_ = 0;
};

int TiffErrorHandler(TIFF* tiff, void* userData, const char* module, const char* format, va_list args);
int TiffWarningHandler(TIFF* tiff, void* userData, const char* module, const char* format, va_list args);

// Options for TIFFOpenExt with both handlers set, gathering into messages; free with
// TIFFOpenOptionsFree.
TIFFOpenOptions* MakeTiffOpenOptions(TiffMessages& messages);
