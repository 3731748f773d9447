// TestPictureBitmap: a Windows bitmap file with 8-bit grey pixels, read into memory top
// row first, for the test pictures that the heads' projectors show (GUI codes 1600 and
// 1601). The file must carry the plain grey palette (entry i = blue, green, red all i).
//
// The file comes from outside, so every header value is checked against the file
// before anything is allocated or read: the pixel buffer is sized from width and
// height (never from the header's file size), and a header that claims less data than
// width x height need, a palette that does not fit, a top-down (negative) height, a
// compressed image, a width of 0 or more than kMaxWidth, a height above kMaxHeight are
// all refused. Failures are reported at level FATAL and thrown as the reported Error:
//   1911 the file cannot be opened (info: the file name)
//   1912 the file header is short or not a bitmap's, or its offsets disagree with the file
//   1906 the information header is short, or its image is one this reader cannot read
//   1907 the palette is short, its size does not fit, or the header size or bit count
//        leaves no palette to read
//   1908 the pixel buffer cannot be allocated (also for widths or heights beyond limits)
//   1909 a pixel row is short (file truncated); the pixel buffer is freed first
//   1910 the palette is not the grey ramp (also fewer than 256 entries, or 24 bits)
//
// Any thread may read a file; one object belongs to one thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct BITMAPFILEHEADERSTRUCT {  // 14 bytes as stored, little-endian
  uint16_t type = 0;             // "BM"
  uint32_t fileSize = 0;
  uint16_t reserved1 = 0;
  uint16_t reserved2 = 0;
  uint32_t pixelOffset = 0;
};

struct BITMAPINFOHEADERSTRUCT {  // 40 bytes as stored
  uint32_t headerSize = 0;
  int32_t width = 0;
  int32_t height = 0;  // positive: bottom row first
  uint16_t planes = 0;
  uint16_t bitCount = 0;
  uint32_t compression = 0;
  uint32_t imageSize = 0;
  int32_t xPelsPerMeter = 0;
  int32_t yPelsPerMeter = 0;
  uint32_t colorsUsed = 0;
  uint32_t colorsImportant = 0;
};

struct PALETTEENTRY32 {
  uint8_t blue = 0, green = 0, red = 0, reserved = 0;
};

class TestPictureBitmap {
 public:
  static constexpr int32_t kMaxWidth = 16384;
  static constexpr int32_t kMaxHeight = 16384;

  // Reads the file (a Windows-style path is taken below the working directory, as
  // platform::ToLinuxPath gives it). Throws the reported Error on failure.
  explicit TestPictureBitmap(const std::string& fileName);
  // The same, for a picture that must be requiredWidth x requiredHeight: any other size is
  // refused (1904) once the header is read, before the palette and the pixels.
  TestPictureBitmap(const std::string& fileName, int32_t requiredWidth, int32_t requiredHeight);

  // Frees the pixel buffer and the palette.
  void Release();

  int32_t GetWidth() const { return info_.width; }
  int32_t GetHeight() const { return info_.height; }
  // Bytes per stored row: the width rounded up to a multiple of 4.
  uint32_t GetRowLength() const { return rowLength_; }
  // height rows of GetRowLength() bytes, top row first; empty after Release.
  const std::vector<uint8_t>& GetPixels() const { return pixels_; }
  const uint8_t* GetBits() const { return pixels_.empty() ? nullptr : pixels_.data(); }
  const BITMAPFILEHEADERSTRUCT& GetFileHeader() const { return fileHeader_; }
  const BITMAPINFOHEADERSTRUCT& GetInfoHeader() const { return info_; }
  const std::vector<PALETTEENTRY32>& GetPalette() const { return palette_; }

 private:
  void Read(int fd, const std::string& fileName, uint64_t fileBytes);

  BITMAPFILEHEADERSTRUCT fileHeader_;
  BITMAPINFOHEADERSTRUCT info_;
  std::vector<PALETTEENTRY32> palette_;
  std::vector<uint8_t> pixels_;
  uint32_t rowLength_ = 0;
};
