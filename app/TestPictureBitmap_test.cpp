#include "app/TestPictureBitmap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/Error.h"
#include "tests/support/TestEnvironment.h"
#include "platform/Process.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// An 8-bit bottom-up bitmap with the grey palette; pixel(x, y) with y = 0 the top row.
Bytes MakeBitmap(int32_t width, int32_t height, const std::function<uint8_t(int, int)>& pixel) {
  const uint32_t row = (static_cast<uint32_t>(width) + 3) & ~3u;
  const uint32_t offset = 14 + 40 + 1024;
  Bytes b(offset + row * height, 0);
  b[0] = 'B';
  b[1] = 'M';
  Put32(b, 2, static_cast<uint32_t>(b.size()));
  Put32(b, 10, offset);
  Put32(b, 14, 40);
  Put32(b, 18, static_cast<uint32_t>(width));
  Put32(b, 22, static_cast<uint32_t>(height));
  Put16(b, 26, 1);
  Put16(b, 28, 8);
  Put32(b, 34, row * height);
  for (int i = 0; i < 256; ++i) b[54 + 4 * i] = b[55 + 4 * i] = b[56 + 4 * i] = static_cast<uint8_t>(i);
  for (int y = 0; y < height; ++y) {
    const size_t stored = offset + static_cast<size_t>(height - 1 - y) * row;  // bottom row first
    for (int x = 0; x < width; ++x) b[stored + x] = pixel(x, y);
    for (uint32_t pad = width; pad < row; ++pad) b[stored + pad] = 0xEE;
  }
  return b;
}

void WriteBytes(const std::string& path, const Bytes& bytes) {
  TestEnvironment::WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

Bytes ReadBytes(const std::string& path) {
  const std::string s = TestEnvironment::ReadFile(path);
  return Bytes(s.begin(), s.end());
}

int32_t CodeOf(const std::string& path) {
  try {
    TestPictureBitmap bitmap(path);
  } catch (const Error& e) {
    return e.GetCode();
  }
  return 0;
}

class TestPictureBitmapTest : public ::testing::Test {
 protected:
  // A 1024 x 768 grey gradient written by ImageMagick, checked to be what the test
  // needs: uncompressed, 8 bits, 256 grey palette entries, bottom-up.
  std::string MakeGradient() {
    const std::string path = env.Dir() + "/gradient.bmp";
    auto process = platform::Process::Start({"convert", "-size", "1024x768", "gradient:", "-depth", "8",
                                             "-type", "Palette", "-compress", "None", "BMP3:" + path});
    EXPECT_NE(process, nullptr) << "ImageMagick's convert is missing (scripts/install-deps.sh)";
    if (!process) return path;
    int exitCode = -1;
    EXPECT_TRUE(process->Wait(30000, &exitCode));
    EXPECT_EQ(exitCode, 0);
    const Bytes b = ReadBytes(path);
    EXPECT_GE(b.size(), 1078u + 1024u * 768u);
    if (b.size() < 1078) return path;
    EXPECT_EQ(Get32(b, 18), 1024u);
    EXPECT_EQ(Get32(b, 22), 768u);  // positive: bottom-up
    EXPECT_EQ(b[28], 8);
    EXPECT_EQ(Get32(b, 30), 0u);  // BI_RGB
    return path;
  }

  TestEnvironment env;
};

TEST_F(TestPictureBitmapTest, ImageMagickGradientReadsTopRowFirst) {
  const std::string path = MakeGradient();
  const Bytes file = ReadBytes(path);
  ASSERT_GE(file.size(), 1078u + 1024u * 768u);
  TestPictureBitmap bitmap(path);
  ASSERT_EQ(bitmap.GetWidth(), 1024);
  ASSERT_EQ(bitmap.GetHeight(), 768);
  ASSERT_EQ(bitmap.GetRowLength(), 1024u);
  ASSERT_EQ(bitmap.GetPixels().size(), 1024u * 768u);
  EXPECT_EQ(bitmap.GetInfoHeader().colorsUsed, 256u);
  const uint32_t offset = Get32(file, 10);
  for (int row = 0; row < 768; ++row) {
    const uint8_t* stored = file.data() + offset + static_cast<size_t>(767 - row) * 1024;
    ASSERT_EQ(std::memcmp(bitmap.GetBits() + row * 1024, stored, 1024), 0) << "row " << row;
  }
  // The gradient runs from white at the top to black at the bottom.
  EXPECT_EQ(bitmap.GetBits()[0], 255);
  EXPECT_LT(bitmap.GetBits()[767 * 1024], 8);
  bitmap.Release();
  EXPECT_EQ(bitmap.GetBits(), nullptr);
}

TEST_F(TestPictureBitmapTest, RowsWithPaddingComeTopFirst) {
  const std::string path = env.Dir() + "/small.bmp";
  WriteBytes(path, MakeBitmap(5, 3, [](int x, int y) { return static_cast<uint8_t>(16 * y + x); }));
  TestPictureBitmap bitmap(path);
  ASSERT_EQ(bitmap.GetRowLength(), 8u);
  const Bytes expected = {0, 1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 16, 17, 18, 19, 20, 0xEE, 0xEE, 0xEE,
                          32, 33, 34, 35, 36, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(bitmap.GetPixels(), expected);
}

TEST_F(TestPictureBitmapTest, PaletteThatIsNotTheGreyRampIsRefusedWith1910) {
  const std::string gradient = MakeGradient();
  const Bytes good = ReadBytes(gradient);
  ASSERT_GE(good.size(), 1078u);
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
  };
  const Case cases[] = {
      {"entry 5 red", [](Bytes& b) { b[54 + 4 * 5 + 2] = 99; }},
      {"entry 255 blue", [](Bytes& b) { b[54 + 4 * 255] = 254; }},
      {"entries 1 and 2 swapped", [](Bytes& b) { std::swap_ranges(&b[58], &b[62], &b[62]); }},
  };
  for (const Case& c : cases) {
    Bytes b = good;
    c.change(b);
    const std::string path = env.Dir() + "/palette.bmp";
    WriteBytes(path, b);
    EXPECT_EQ(CodeOf(path), 1910) << c.name;
  }

  // Sixteen colours used: fewer than 256 entries.
  Bytes sixteen = MakeBitmap(4, 2, [](int, int) { return 1; });
  Put32(sixteen, 46, 16);
  WriteBytes(env.Dir() + "/sixteen.bmp", sixteen);
  EXPECT_EQ(CodeOf(env.Dir() + "/sixteen.bmp"), 1910);

  // A 24-bit bitmap has no palette to match.
  auto process = platform::Process::Start({"convert", "-size", "16x8", "gradient:", "-type", "TrueColor",
                                           "-compress", "None", "BMP3:" + env.Dir() + "/rgb.bmp"});
  ASSERT_NE(process, nullptr);
  int exitCode = -1;
  ASSERT_TRUE(process->Wait(30000, &exitCode));
  ASSERT_EQ(exitCode, 0);
  ASSERT_EQ(ReadBytes(env.Dir() + "/rgb.bmp")[28], 24);
  EXPECT_EQ(CodeOf(env.Dir() + "/rgb.bmp"), 1910);
}

TEST_F(TestPictureBitmapTest, TruncatedFilesAreRefusedByWhereTheyEnd) {
  const Bytes good = ReadBytes(MakeGradient());
  ASSERT_GE(good.size(), 1078u + 1024u * 768u);
  struct Case {
    size_t length;
    int32_t code;
  };
  const Case cases[] = {
      // A file that ends inside its rows is refused by its size before any row is read.
      {0, 1912}, {10, 1912}, {30, 1906}, {54 + 100, 1907}, {1078, 1912},
      {1078 + 1024 * 100 + 500, 1912}, {good.size() - 1, 1912},
  };
  for (const Case& c : cases) {
    const std::string path = env.Dir() + "/cut.bmp";
    WriteBytes(path, Bytes(good.begin(), good.begin() + static_cast<long>(c.length)));
    EXPECT_EQ(CodeOf(path), c.code) << "length " << c.length;
  }
  for (const Error& e : TestEnvironment::ListEntries(1912)) EXPECT_EQ(e.GetLevel(), Error::FATAL);
}

TEST_F(TestPictureBitmapTest, APictureOfAnotherSizeIsRefusedBeforeItsPixelsAreRead) {
  const std::string path = env.Dir() + "/small.bmp";
  WriteBytes(path, MakeBitmap(64, 48, [](int, int) { return uint8_t{7}; }));
  try {
    TestPictureBitmap bitmap(path, 1024, 768);
    FAIL() << "no throw";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 1904);
  }
  TestPictureBitmap any(path);
  EXPECT_EQ(any.GetWidth(), 64);
}

// Headers that do not tell the truth about the file. Each is refused before anything is
// allocated from it or read into it (run under AddressSanitizer in CI).
TEST_F(TestPictureBitmapTest, LyingHeadersAreRefusedWithoutTouchingMemoryTheyClaim) {
  const Bytes good = MakeBitmap(1024, 768, [](int x, int y) { return static_cast<uint8_t>(x ^ y); });
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    int32_t code;
  };
  const Case cases[] = {
      // The reader once sized its buffer from the file size field and then wrote
      // width x height bytes into it.
      {"file size smaller than the pixels", [](Bytes& b) { Put32(b, 2, 1078 + 4096); }, 1912},
      {"file size below the offset", [](Bytes& b) { Put32(b, 2, 100); }, 1912},
      {"pixel offset inside the headers", [](Bytes& b) { Put32(b, 10, 20); }, 1912},
      {"not a bitmap", [](Bytes& b) { b[0] = 'X'; }, 1912},
      {"image size smaller than the pixels", [](Bytes& b) { Put32(b, 34, 1000); }, 1906},
      {"width 0", [](Bytes& b) { Put32(b, 18, 0); }, 1906},
      {"negative width", [](Bytes& b) { Put32(b, 18, static_cast<uint32_t>(-1024)); }, 1906},
      {"negative height (top-down)", [](Bytes& b) { Put32(b, 22, static_cast<uint32_t>(-768)); }, 1906},
      {"height 0", [](Bytes& b) { Put32(b, 22, 0); }, 1906},
      {"compressed", [](Bytes& b) { Put32(b, 30, 1); }, 1906},
      {"huge width", [](Bytes& b) { Put32(b, 18, 0x7FFFFFFF); }, 1908},
      {"huge height", [](Bytes& b) { Put32(b, 22, 0x40000000); }, 1908},
      {"header size 12", [](Bytes& b) { Put32(b, 14, 12); }, 1907},
      {"header size 124", [](Bytes& b) { Put32(b, 14, 124); }, 1907},
      {"16 bits per pixel", [](Bytes& b) { Put16(b, 28, 16); }, 1907},
      {"100000 colours used", [](Bytes& b) { Put32(b, 46, 100000); }, 1907},
      {"width larger than the data", [](Bytes& b) { Put32(b, 18, 2048); }, 1912},
  };
  for (const Case& c : cases) {
    Bytes b = good;
    c.change(b);
    const std::string path = env.Dir() + "/lying.bmp";
    WriteBytes(path, b);
    EXPECT_EQ(CodeOf(path), c.code) << c.name;
  }
  // The unchanged file reads.
  WriteBytes(env.Dir() + "/good.bmp", good);
  TestPictureBitmap bitmap(env.Dir() + "/good.bmp");
  EXPECT_EQ(bitmap.GetBits()[767 * 1024 + 5], (5 ^ 767) & 0xFF);
}

TEST_F(TestPictureBitmapTest, FileThatCannotBeOpenedIsReportedWithItsName) {
  const std::string missing = env.Dir() + "/missing.bmp";
  try {
    TestPictureBitmap bitmap(missing);
    FAIL() << "no throw";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 1911);
    EXPECT_EQ(e.GetInfo(), missing);
    EXPECT_EQ(e.GetLevel(), Error::FATAL);
  }
  EXPECT_EQ(CodeOf(env.Dir()), 1911);  // a folder is not a bitmap file
}

}  // namespace
