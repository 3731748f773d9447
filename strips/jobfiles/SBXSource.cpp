/*
 * Opens an SBX job file and accepts it only when its header and exact length agree. The
 * constructor takes the process-wide mutex and runs CheckHeader before it writes anything into the
 * job. CheckHeader settles the version before the length, because the record size depends on it,
 * and its failures go through Refuse, which closes the file before throwing.
 */
#include "strips/jobfiles/SBXSource.h"

#include <cstring>
#include <mutex>
#include <system_error>

#include "app/Error.h"
#include "platform/ByteOrder.h"
#include "platform/FileOps.h"

namespace {

// The SBX open mutex: header checks of all readers one at a time.
std::recursive_mutex& SbxOpenMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

// Whether a file of fileSize bytes holds exactly the header and imageCount records of
// recordBytes each. Divides instead of multiplying, so no product can wrap.
bool LengthMatches(uint64_t fileSize, int64_t recordBytes, int32_t imageCount) {
  if (fileSize < SBXSource::kHeaderBytes) return false;
  const uint64_t body = fileSize - SBXSource::kHeaderBytes;
  if (imageCount == 0) return body == 0;
  const uint64_t record = static_cast<uint64_t>(recordBytes);
  // With W = 16 and H = 10 an image has 20 bytes and a version 1 record 16. Two images make a body
  // of 72 bytes: 72 % 36 is 0 and 72 / 36 is 2.
  return body % record == 0 && body / record == static_cast<uint64_t>(imageCount);
}

}  // namespace

SBXSource::SBXSource(EXPOSUREJOBSTRUCT* job, bool mapped, platform::DrivePacer* pacer)
    : handler_(*job, false, mapped ? "r" : "ru", "SBXSource::SBXSource()", pacer), fd_(handler_.GetFileHandle()) {
  std::unique_lock<std::recursive_mutex> lock(SbxOpenMutex(), std::defer_lock);
  try {
    lock.lock();
  } catch (const std::system_error&) {
    throw Error(914, "SBXSource, Open", Error::FATAL);
  }
  if (fd_ < 0) throw Error(907, "", Error::FATAL);
  CheckHeader();
  if (HeaderWord(kMiddleLineOffset) != 0)
    Error(810, "Middleline parameter in sbx-file ignored. Sbx-files can only be exposed by a single head.",
          Error::INFO);
  imageWidth_ = HeaderWord(kImageWidthOffset);
  imageHeight_ = HeaderWord(kImageHeightOffset);
  // Cleared after the check of the middle line above and before SetImageHeader, so that the job
  // receives the header without these two values.
  platform::StoreLE32(header_ + kSecondHeadImageOffset, 0);
  platform::StoreLE32(header_ + kMiddleLineOffset, 0);
  SetImageHeader(*job, header_);
  // One missing value replaces both, so the two resolutions never come from different sources.
  if (job->fileResolutionX == 0 || job->fileResolutionY == 0) {
    job->fileResolutionX = kDefaultResolution;
    job->fileResolutionY = kDefaultResolution;
  }
}

void SBXSource::CheckHeader() {
  if (platform::ReadFully(fd_, header_, kHeaderBytes) != static_cast<ssize_t>(kHeaderBytes)) Refuse(908);
  if (std::memcmp(header_, "KZ", 2) != 0 && std::memcmp(header_, "kz", 2) != 0) Refuse(908);
  // Case matters here: "kz1" passes the check above but is refused with 909.
  if (std::memcmp(header_, "KZ1", 3) == 0)
    headerVersion_ = kHeaderVersion1;
  else if (std::memcmp(header_, "KZ2", 3) == 0)
    headerVersion_ = kHeaderVersion2;
  else
    Refuse(909);
  // The images are H rows of W / 8 bytes; sizes that cannot describe them are a length
  // mismatch, before anything is computed from them.
  const int32_t lines = HeaderWord(kLinesOffset);
  const int32_t pixels = HeaderWord(kPixelsOffset);
  const int32_t images = HeaderWord(kImageCountOffset);
  if (lines <= 0 || lines % 8 != 0 || pixels <= 0 || images < 0) Refuse(910);
  uint64_t fileSize = 0;
  if (!platform::GetOpenFileSize(fd_, fileSize) || !LengthMatches(fileSize, GetRecordBytes(), images)) Refuse(910);
}

int32_t SBXSource::HeaderWord(size_t offset) const { return platform::LoadLE32Signed(header_ + offset); }

int64_t SBXSource::GetRecordBytes() const {
  return GetImageBytes() + (headerVersion_ == kHeaderVersion2 ? kRecordBytesVersion2 : kRecordBytesVersion1);
}

int64_t SBXSource::GetImageBytes() const {
  const int32_t lines = HeaderWord(kLinesOffset);
  const int32_t pixels = HeaderWord(kPixelsOffset);
  if (lines <= 0 || pixels <= 0) return 0;
  // Dividing first and multiplying in 64 bits keeps the largest header values from overflowing.
  return int64_t{lines / 8} * pixels;
}

void SBXSource::Refuse(int32_t code) {
  handler_.CloseFileHandle();
  fd_ = -1;
  throw Error(code, "", Error::FATAL);
}
