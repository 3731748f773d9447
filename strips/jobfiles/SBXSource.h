// SBXSource: an SBX job file opened and checked. An SBX job arrives already cut into
// images of the micromirror frame size: a 92-byte header ("KZ1" or "KZ2"), then N times an
// image record (16 or 188 bytes) followed by its image of H rows of W / 8 bytes. The
// constructor holds the file shared through its TiffFileHandler, checks the header and
// the exact file length, writes the header into the job record and leaves the
// descriptor at offset 92, the first image record, from where the SBX producer reads on.
//
// Refusals throw Error (level FATAL, no job id): 914 the SBX open mutex cannot be taken,
// 907 the file is not open, 908 the header cannot be read or does not start with "KZ" or
// "kz", 909 neither "KZ1" nor "KZ2", 910 the length does not match the header (also for a
// W that is not a positive multiple of 8, an H that is not positive or a negative N). A
// refused file is closed at once; its lock goes with the handler. The job record is
// written only when the file passes. A file that passes never sizes more than it holds:
// N × (record + W / 8 × H) + 92 is its length, computed without overflow.
//
// Threads: the header checks of all SBX files run one at a time under one process-wide
// mutex; an SBXSource itself is used by one thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include "app/JobRecords.h"
#include "platform/DrivePacer.h"
#include "strips/jobfiles/TiffFileHandler.h"

class SBXSource {
 public:
  static constexpr size_t kHeaderBytes = EXPOSUREJOBSTRUCT::kImageHeaderBytes;  // 92
  static constexpr int32_t kHeaderVersion1 = 0;  // "KZ1"
  static constexpr int32_t kHeaderVersion2 = 2;  // "KZ2"
  static constexpr int64_t kRecordBytesVersion1 = 16;
  static constexpr int64_t kRecordBytesVersion2 = 188;
  static constexpr int32_t kDefaultResolution = 1500;  // dpi when the header gives none
  // Header offsets.
  static constexpr size_t kImageWidthOffset = 16;   // pixelsY of the job
  static constexpr size_t kImageHeightOffset = 20;  // pixelsX of the job
  static constexpr size_t kLinesOffset = 40;        // W
  static constexpr size_t kPixelsOffset = 44;       // H
  static constexpr size_t kImageCountOffset = 48;   // N
  static constexpr size_t kSecondHeadImageOffset = 52;
  static constexpr size_t kMiddleLineOffset = 56;

  // Opens and checks job->fileName (job must not be null); see above. mapped picks the
  // handler's mode ("r" or "ru"), which SBX files do not use. pacer: the wait before the
  // handler's second open.
  SBXSource(EXPOSUREJOBSTRUCT* job, bool mapped, platform::DrivePacer* pacer = nullptr);
  SBXSource(const SBXSource&) = delete;
  SBXSource& operator=(const SBXSource&) = delete;

  // The descriptor, at the first image record after construction.
  int GetFileHandle() const { return fd_; }
  // The header as read, with offsets 52 and 56 set to 0.
  const uint8_t (&GetHeader() const)[kHeaderBytes] { return header_; }
  // The signed little-endian word at a header offset (a multiple of 4 below 92).
  int32_t HeaderWord(size_t offset) const;
  int32_t GetHeaderVersion() const { return headerVersion_; }
  // Header offsets 16 and 20.
  int32_t GetImageWidth() const { return imageWidth_; }
  int32_t GetImageHeight() const { return imageHeight_; }
  // Bytes of one image record (16 or 188) and of one image (W / 8 × H).
  int64_t GetRecordBytes() const;
  int64_t GetImageBytes() const;

 private:
  // Closes the file and throws code.
  [[noreturn]] void Refuse(int32_t code);
  void CheckHeader();

  TiffFileHandler handler_;
  int32_t imageWidth_ = 0;
  int32_t imageHeight_ = 0;
  int fd_ = -1;
  uint8_t header_[kHeaderBytes] = {};
  int32_t headerVersion_ = kHeaderVersion1;
};
