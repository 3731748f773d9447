// Fuzz entry: BMP test pictures. A picture is refused with one of the reader's codes, or it
// is read whole: its rows fit in the file, the buffer is exactly height rows of the padded
// row length, and only the grey ramp is accepted as palette.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/Error.h"
#include "app/TestPictureBitmap.h"
#include "tests/support/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every refusal is an Error: reported, each would go into the daily log and the list.
  static const bool quiet = [] {
    Error::SetLogMask(0);
    Error::SetGuiMask(0);
    return true;
  }();
  (void)quiet;
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("orvix-bmpfuzz-" + std::to_string(getpid()) + ".bmp")).string();
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ORVIX_FUZZ_CHECK(f != nullptr);
    ORVIX_FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
    std::fclose(f);
  }
  try {
    TestPictureBitmap picture(path);
    const int32_t width = picture.GetWidth();
    const int32_t height = picture.GetHeight();
    ORVIX_FUZZ_CHECK(width > 0 && width <= TestPictureBitmap::kMaxWidth);
    ORVIX_FUZZ_CHECK(height > 0 && height <= TestPictureBitmap::kMaxHeight);
    ORVIX_FUZZ_CHECK(picture.GetRowLength() % 4 == 0 && picture.GetRowLength() >= static_cast<uint32_t>(width));
    const uint64_t bytes = static_cast<uint64_t>(picture.GetRowLength()) * static_cast<uint64_t>(height);
    ORVIX_FUZZ_CHECK(picture.GetPixels().size() == bytes);
    ORVIX_FUZZ_CHECK(picture.GetFileHeader().pixelOffset + bytes <= size);
    ORVIX_FUZZ_CHECK(picture.GetPalette().size() == 256);
    for (size_t i = 0; i < 256; ++i) ORVIX_FUZZ_CHECK(picture.GetPalette()[i].red == i);
    // The top row comes first: its bytes are the file's last stored row.
    const uint8_t* top = data + picture.GetFileHeader().pixelOffset + bytes - picture.GetRowLength();
    ORVIX_FUZZ_CHECK(std::equal(top, top + width, picture.GetBits()));
  } catch (const Error& e) {
    ORVIX_FUZZ_CHECK(e.GetCode() >= 1904 && e.GetCode() <= 1912);
  }
  return 0;
}
