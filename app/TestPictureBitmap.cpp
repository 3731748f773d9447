#include "app/TestPictureBitmap.h"

#include <fcntl.h>

#include <new>

#include "app/Error.h"
#include "platform/FileOps.h"
#include "platform/LastError.h"
#include "platform/Path.h"

namespace {

constexpr uint16_t kBitmapType = 0x4D42;  // "BM"
constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kInfoHeaderSize = 40;

// Closes the descriptor on every way out.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() {
    if (fd_ >= 0) platform::CloseFile(fd_);
  }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

// Reads exactly size bytes from the file position; false on a short read or an error.
bool ReadAll(int fd, void* buffer, size_t size) {
  return platform::ReadFully(fd, buffer, size) == static_cast<ssize_t>(size);
}

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

TestPictureBitmap::TestPictureBitmap(const std::string& fileName) : TestPictureBitmap(fileName, 0, 0) {}

TestPictureBitmap::TestPictureBitmap(const std::string& fileName, int32_t requiredWidth, int32_t requiredHeight) {
  const std::string path = platform::ToLinuxPath(fileName);
  const int fd = platform::GetFileOps().Open(path, O_RDONLY, 0);
  if (fd < 0) throw Error(1911, fileName, Error::FATAL, platform::GetLastError());
  FileCloser closer(fd);
  platform::FileStatus status;
  if (!platform::GetOpenFileStatus(fd, status) || !status.IsRegularFile()) {
    throw Error(1911, fileName + ": not a readable file", Error::FATAL);
  }

  // Each failure reports once and throws that report.
  auto fail = [&fileName](int32_t code, const char* reason) -> Error {
    return Error(code, reason ? fileName + ": " + reason : fileName, Error::FATAL);
  };

  uint8_t fh[kFileHeaderSize];
  if (!ReadAll(fd, fh, sizeof(fh))) throw fail(1912, nullptr);
  fileHeader_.type = U16(fh);
  fileHeader_.fileSize = U32(fh + 2);
  fileHeader_.reserved1 = U16(fh + 6);
  fileHeader_.reserved2 = U16(fh + 8);
  fileHeader_.pixelOffset = U32(fh + 10);
  if (fileHeader_.type != kBitmapType) throw fail(1912, "not a bitmap file");

  uint8_t ih[kInfoHeaderSize];
  if (!ReadAll(fd, ih, sizeof(ih))) throw fail(1906, nullptr);
  info_.headerSize = U32(ih);
  info_.width = static_cast<int32_t>(U32(ih + 4));
  info_.height = static_cast<int32_t>(U32(ih + 8));
  info_.planes = U16(ih + 12);
  info_.bitCount = U16(ih + 14);
  info_.compression = U32(ih + 16);
  info_.imageSize = U32(ih + 20);
  info_.xPelsPerMeter = static_cast<int32_t>(U32(ih + 24));
  info_.yPelsPerMeter = static_cast<int32_t>(U32(ih + 28));
  info_.colorsUsed = U32(ih + 32);
  info_.colorsImportant = U32(ih + 36);

  // The palette's size, from the colours used or else the bit count.
  if (info_.headerSize != kInfoHeaderSize) throw fail(1907, "information header size is not 40");
  uint32_t paletteBytes = 0;
  if (info_.colorsUsed != 0) {
    if (info_.colorsUsed > 256) throw fail(1907, "more than 256 palette entries");
    paletteBytes = 4 * info_.colorsUsed;
  } else {
    switch (info_.bitCount) {
      case 1: paletteBytes = 8; break;
      case 2: paletteBytes = 16; break;
      case 4: paletteBytes = 64; break;
      case 8: paletteBytes = 1024; break;
      case 24: paletteBytes = 0; break;
      default: throw fail(1907, "unsupported bit count");
    }
  }

  // The image must be one this reader can place row by row.
  if (info_.compression != 0) throw fail(1906, "compressed bitmap");
  if (info_.height < 0) throw fail(1906, "top-down bitmap (negative height)");
  if (info_.height == 0 || info_.width <= 0) throw fail(1906, "width not positive or height 0");
  if (info_.width > kMaxWidth || info_.height > kMaxHeight) throw fail(1908, "width or height too large");
  if (requiredWidth > 0 && (info_.width != requiredWidth || info_.height != requiredHeight))
    throw Error(Error::FATAL, 1904, -1, "Testpicture \"%s\" is not a XGA-Bitmap.", fileName.c_str());

  palette_.resize(paletteBytes / 4);
  if (paletteBytes > 0) {
    std::vector<uint8_t> raw(paletteBytes);
    if (!ReadAll(fd, raw.data(), raw.size())) {
      palette_.clear();
      throw fail(1907, nullptr);
    }
    for (size_t i = 0; i < palette_.size(); ++i) {
      palette_[i] = PALETTEENTRY32{raw[4 * i], raw[4 * i + 1], raw[4 * i + 2], raw[4 * i + 3]};
    }
  }

  // Only the plain grey ramp of 256 entries is accepted (so only 8 bits per pixel).
  bool grey = info_.bitCount == 8 && palette_.size() == 256;
  for (size_t i = 0; grey && i < palette_.size(); ++i) {
    const PALETTEENTRY32& e = palette_[i];
    grey = e.blue == i && e.green == i && e.red == i;
  }
  if (!grey) throw fail(1910, nullptr);

  Read(fd, fileName, status.size);
  info_.colorsUsed = 256;
}

void TestPictureBitmap::Read(int fd, const std::string& fileName, uint64_t fileBytes) {
  // 8 bits per pixel: a row is the width rounded up to whole 32-bit words.
  rowLength_ = (static_cast<uint32_t>(info_.width) + 3u) & ~3u;
  const uint64_t imageBytes = static_cast<uint64_t>(rowLength_) * static_cast<uint64_t>(info_.height);
  const uint64_t pixelStart = kFileHeaderSize + kInfoHeaderSize + 4ull * palette_.size();
  auto fail = [&fileName](int32_t code, const char* reason) -> Error {
    return Error(code, reason ? fileName + ": " + reason : fileName, Error::FATAL);
  };

  if (fileHeader_.pixelOffset < pixelStart) {
    throw fail(1912, "pixel data offset lies inside the headers");
  }
  if (fileHeader_.fileSize != 0 && fileHeader_.fileSize < fileHeader_.pixelOffset + imageBytes) {
    throw fail(1912, "file size in the header is smaller than width x height need");
  }
  if (info_.imageSize != 0 && info_.imageSize < imageBytes) {
    throw fail(1906, "image size in the header is smaller than width x height need");
  }
  // The header's claims are only claims: the file itself must hold every row before the
  // buffer is allocated, or a small file could make us allocate up to 256 MiB.
  if (fileBytes < fileHeader_.pixelOffset + imageBytes) {
    throw fail(1912, "the file is smaller than width x height need");
  }

  try {
    pixels_.assign(static_cast<size_t>(imageBytes), 0);
  } catch (const std::bad_alloc&) {
    throw fail(1908, nullptr);
  }
  // The file stores the bottom row first; each row goes in from the end of the buffer
  // backwards, so that the buffer begins with the top row.
  for (int32_t row = 0; row < info_.height; ++row) {
    uint8_t* target = pixels_.data() + static_cast<size_t>(info_.height - 1 - row) * rowLength_;
    const uint64_t at = fileHeader_.pixelOffset + static_cast<uint64_t>(row) * rowLength_;
    if (platform::ReadFullyAt(fd, target, rowLength_, at) != static_cast<ssize_t>(rowLength_)) {
      std::vector<uint8_t>().swap(pixels_);
      throw fail(1909, nullptr);
    }
  }
}

void TestPictureBitmap::Release() {
  std::vector<uint8_t>().swap(pixels_);
  std::vector<PALETTEENTRY32>().swap(palette_);
}
