// The TIFF reader over files written by libtiff (every bilevel codec, both photometric
// interpretations, several rows per strip) and by hand (hostile files): bands against
// the rows written, the filled-column search against a transcription of its rule, the
// settings, and the refusals with their codes.
#include "strips/jobfiles/TiffReader.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/ErrorList.h"
#include "app/RegistryAccess.h"
#include "strips/jobfiles/OpenFileList.h"
#include "tests/support/JobFileTestSupport.h"
#include "tests/support/ManualPacer.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/ThrownError.h"
#include "tests/support/TiffTestFiles.h"

namespace {

const std::string kScrolling = std::string(kRegistryRootKey) + "Heads\\Screening\\Scrolling\\";

struct Settings {
  bool ignoreEmptyLines = false;
  bool drivingOptimizationOff = false;
  bool exposeCompleteArea = false;
  bool rotate180 = false;
};

void WriteSettings(const Settings& s) {
  WriteTiffReaderSettings(s.ignoreEmptyLines, s.drivingOptimizationOff, s.exposeCompleteArea, s.rotate180);
}

// The band [a, b) as the reader must hold it: rows outside the image zero, inverted
// when asked, pad bits zero; rotated, file rows [H - b, H - a) with turned column c
// taken from file column width - 1 - c (bit 1 << (c % 8)).
std::vector<uint8_t> ExpectedBand(const TiffImage& image, int64_t a, int64_t b, bool invert, bool rotate) {
  const int64_t h = image.height, rowBytes = image.RowBytes();
  if (rotate) {
    const int64_t a2 = h - b;
    b = h - a;
    a = a2;
  }
  std::vector<uint8_t> band(static_cast<size_t>((b - a) * rowBytes), 0);
  for (int64_t i = 0; i < b - a; ++i) {
    const int64_t y = a + i;
    if (y < 0 || y >= h) continue;
    uint8_t* out = band.data() + i * rowBytes;
    for (uint32_t c = 0; c < image.width; ++c) {
      const uint32_t fileColumn = rotate ? image.width - 1 - c : c;
      const bool set = image.Pixel(static_cast<uint32_t>(y), fileColumn) != invert;
      if (!set) continue;
      out[c / 8] |= static_cast<uint8_t>(rotate ? 1 << (c % 8) : 0x80 >> (c % 8));
    }
  }
  return band;
}

std::vector<uint8_t> Held(const TiffReader& reader, int64_t rows) {
  return std::vector<uint8_t>(reader.Buffer(), reader.Buffer() + rows * reader.BytesPerRow());
}

class TiffReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteSettings({}); }
  void TearDown() override {
    EXPECT_TRUE(OpenFileList::Instance().Snapshot().empty());
    OpenFileList::Instance().Clear();
  }
  std::string Path(const std::string& name) const { return env.Dir() + "/" + name; }
  // A job over the whole image, for the first head.
  static EXPOSUREJOBSTRUCT Job(const std::string& path) {
    EXPOSUREJOBSTRUCT job = JobForFile(path, 42);
    job.jobRectPixel = RECT{INT32_MIN, 0, INT32_MAX, 0};
    return job;
  }
  std::unique_ptr<TiffReader> Producer(const EXPOSUREJOBSTRUCT& job) {
    EXPOSUREJOBSTRUCT jobs[2] = {job, EXPOSUREJOBSTRUCT()};
    return std::make_unique<TiffReader>(0, jobs, false, &stepping);
  }
  // The code the producer form throws for the file, 0 when it opens.
  int32_t ProducerCode(const std::string& path) {
    std::optional<Error> e = Thrown([&] { Producer(Job(path)); });
    return e ? e->GetCode() : 0;
  }

  TestEnvironment env;
  ManualPacer stepping{env.Clock(), ManualPacer::Mode::Step};
};

TEST_F(TiffReaderTest, EveryCodecGivesTheBandsOfTheWrittenRows) {
  const TiffImage image = MakeTestImage(1001, 300, 3);
  const uint16_t codecs[] = {COMPRESSION_NONE,     COMPRESSION_PACKBITS,   COMPRESSION_LZW,     COMPRESSION_ADOBE_DEFLATE,
                             COMPRESSION_CCITTRLE, COMPRESSION_CCITTFAX3, COMPRESSION_CCITTFAX4};
  // Forward, backward within a strip and across strips, around both image ends.
  const std::pair<int, int> bands[] = {{0, 16},    {16, 32},  {100, 228}, {40, 41}, {5, 6},     {-50, 20}, {-1024, 0},
                                       {-40, -10}, {290, 310}, {300, 310}, {-5, 400}, {0, 300}, {299, 300}, {150, 151}};
  int files = 0;
  for (uint16_t codec : codecs) {
    for (uint16_t photometric : {PHOTOMETRIC_MINISWHITE, PHOTOMETRIC_MINISBLACK}) {
      for (uint32_t rowsPerStrip : {1u, 16u, 0u}) {
        for (bool rotate : {false, true}) {
          if (rotate && rowsPerStrip != 16) continue;
          SCOPED_TRACE(testing::Message() << "codec " << codec << " photometric " << photometric << " rows/strip "
                                          << rowsPerStrip << " rotate " << rotate);
          const std::string path = Path("job" + std::to_string(files++) + ".tif");
          ASSERT_TRUE(WriteTiffImage(path, image, {codec, photometric, rowsPerStrip, 2540.0f}));
          WriteSettings({false, false, false, rotate});
          std::unique_ptr<TiffReader> reader = Producer(Job(path));
          EXPECT_EQ(reader->Compression(), codec);
          EXPECT_EQ(reader->BytesPerRow(), 126);
          const bool invert = photometric == PHOTOMETRIC_MINISBLACK;
          for (const auto& [a, b] : bands) {
            SCOPED_TRACE(testing::Message() << "band " << a << ".." << b);
            if (rotate && b < 0) {  // turned, the band lies beyond the image
              EXPECT_FALSE(reader->LoadStripToBuffer(0, a, b));
              continue;
            }
            ASSERT_TRUE(reader->LoadStripToBuffer(0, a, b));
            EXPECT_EQ(Held(*reader, b - a), ExpectedBand(image, a, b, invert, rotate));
          }
          // A band held already is not read again.
          ASSERT_TRUE(reader->LoadStripToBuffer(0, 100, 228));
          const uint32_t row = TIFFCurrentRow(reader->Tiff());
          ASSERT_TRUE(reader->LoadStripToBuffer(0, 100, 228));
          EXPECT_EQ(TIFFCurrentRow(reader->Tiff()), row);
          EXPECT_EQ(Held(*reader, 128), ExpectedBand(image, 100, 228, invert, rotate));
          // Beyond the image: false, whichever way the band is turned.
          EXPECT_FALSE(reader->LoadStripToBuffer(0, rotate ? -10 : 301, rotate ? -1 : 310));
        }
      }
    }
  }
}

TEST_F(TiffReaderTest, PadBitsStayClearAlsoInvertedAndTurned) {
  TiffImage image = MakeTestImage(1001, 8, 1);
  for (uint32_t y = 0; y < 8; ++y) image.Row(y)[125] = 0x80;  // the last pixel only
  struct Case {
    uint16_t photometric;
    bool plateInvert;
    bool rotate;
    uint8_t lastByte;   // of each row held
    uint8_t firstByte;  // rotated rows start with the last pixel
  } cases[] = {{PHOTOMETRIC_MINISWHITE, false, false, 0x80, 0},
               {PHOTOMETRIC_MINISWHITE, true, false, 0x00, 0},
               {PHOTOMETRIC_MINISBLACK, false, false, 0x00, 0},
               {PHOTOMETRIC_MINISWHITE, false, true, 0x00, 0x01}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    const std::string path = Path("pad" + std::to_string(n++) + ".tif");
    ASSERT_TRUE(WriteTiffImage(path, image, {COMPRESSION_CCITTFAX4, c.photometric, 0, 2540.0f}));
    WriteSettings({false, false, false, c.rotate});
    EXPOSUREJOBSTRUCT job = Job(path);
    job.plateTypeFlag = c.plateInvert;
    std::unique_ptr<TiffReader> reader = Producer(job);
    ASSERT_TRUE(reader->LoadStripToBuffer(0, 0, 8));
    for (int y = 0; y < 8; ++y) {
      const uint8_t* row = reader->Buffer() + y * 126;
      if (c.rotate) {
        EXPECT_EQ(row[0] & 0x01, c.firstByte);
        EXPECT_EQ(row[125] & 0xFE, 0) << "pad columns 1001..1007 of the turned row";
      } else {
        EXPECT_EQ(row[125] & 0x7F, 0) << "pad bits";
        EXPECT_EQ(row[125], c.lastByte);
      }
    }
  }
}

TEST_F(TiffReaderTest, TheHeaderFillsTheJobAndTheInversionRuleAppliesOnce) {
  TiffImage image = MakeTestImage(1001, 40, 2);
  const std::string path = Path("header.tif");
  ASSERT_TRUE(WriteTiffImage(path, image, {COMPRESSION_LZW, PHOTOMETRIC_MINISBLACK, 16, 1270.9f}));
  EXPOSUREJOBSTRUCT job = Job(path);
  {
    TiffReader check(&job, true, &stepping);
    EXPECT_EQ(job.pixelsY, 1001);
    EXPECT_EQ(job.pixelsX, 40);
    EXPECT_EQ(job.fileResolutionX, 1270);
    EXPECT_EQ(job.fileResolutionY, 1270);
    EXPECT_TRUE(check.InvertData());
    EXPECT_EQ(check.GetJobID(), 42);
  }
  struct Case {
    int head;
    uint8_t invertFirst, invertSecond;
    int32_t flagsSecond;
    bool invert;
    bool overlayReport;
  } cases[] = {{0, 0, 0, 0, true, false}, {0, 1, 0, 0, false, false}, {9999, 1, 1, 0, false, false},
               {1, 0, 1, 0, false, false}, {0, 0, 1, 0, true, false},  {9999, 1, 0, 1, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "head " << c.head << " " << int(c.invertFirst) << int(c.invertSecond));
    ErrorList::Instance().Clear();
    EXPOSUREJOBSTRUCT jobs[2] = {Job(path), Job(path)};
    jobs[1].jobID = 43;
    jobs[0].plateTypeFlag = c.invertFirst;
    jobs[1].plateTypeFlag = c.invertSecond;
    jobs[1].jobFlags = c.flagsSecond;
    TiffReader reader(c.head, jobs, false, &stepping);
    EXPECT_EQ(reader.InvertData(), c.invert);
    EXPECT_EQ(TestEnvironment::ListEntries(2029).size(), c.overlayReport ? 1u : 0u);
    EXPECT_EQ(reader.Job(0).pixelsY, c.head == 1 ? 0 : 1001) << "a copy for another head stays zero";
    EXPECT_EQ(reader.Job(1).pixelsX, c.head == 0 ? 0 : 40);
    EXPECT_EQ(reader.GetJobIDs(), (JobIDs{c.head == 1 ? 43 : 42, c.head == 9999 ? 43 : 0}));
  }
}

TEST_F(TiffReaderTest, SettingsAreReadAndMissingOnesWrittenBack) {
  const std::string path = Path("settings.tif");
  ASSERT_TRUE(WriteTiffImage(path, MakeTestImage(64, 8, 1)));
  RegistryAccess registry;
  ASSERT_TRUE(registry.DeleteKey(std::string(kRegistryRootKey) + "Heads\\Screening\\", "Scrolling"));
  std::optional<Error> missing = Thrown([&] { Producer(Job(path)); });
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->GetCode(), 807);
  EXPECT_EQ(missing->GetInfo(), kScrolling + "producerIgnoreEmptyLines[bool]");
  EXPECT_EQ(missing->GetLevel() & Error::FATAL, Error::FATAL);
  uint32_t value = 0;
  EXPECT_FALSE(registry.ReadDword(kScrolling, "producerIgnoreEmptyLines[bool]", value, false)) << "nothing written";

  registry.WriteDword(kScrolling, "producerIgnoreEmptyLines[bool]", 1);
  ErrorList::Instance().Clear();
  {
    std::unique_ptr<TiffReader> reader = Producer(Job(path));
    EXPECT_TRUE(reader->IgnoreEmptyLines());
    EXPECT_FALSE(reader->DrivingOptimizationOff());
    EXPECT_FALSE(reader->ExposeCompleteArea());
    EXPECT_FALSE(reader->Rotate180());
  }
  for (const char* name : {"deactivateDrivingOptimization[bool]", "ExposeCompleteArea[bool]", "Rotate180[bool]"}) {
    value = 7;
    EXPECT_TRUE(registry.ReadDword(kScrolling, name, value, false)) << name;
    EXPECT_EQ(value, 0u) << name;
  }
  std::vector<std::string> texts;
  for (const Error& e : ErrorList::Instance().Snapshot())
    if (e.GetCode() == 807 || e.GetCode() == 702) texts.push_back(std::to_string(e.GetCode()) + " " + e.GetInfo());
  EXPECT_EQ(texts, (std::vector<std::string>{"807 " + kScrolling + "deactivateDrivingOptimization[bool]",
                                             "807 " + kScrolling + "ExposeCompleteArea[bool]",
                                             "702 " + kScrolling + "Rotate180[bool]"}));

  WriteSettings({false, true, true, true});
  ErrorList::Instance().Clear();
  std::unique_ptr<TiffReader> reader = Producer(Job(path));
  EXPECT_TRUE(reader->DrivingOptimizationOff());
  EXPECT_TRUE(reader->ExposeCompleteArea());
  EXPECT_TRUE(reader->Rotate180());
  EXPECT_EQ(TestEnvironment::ListEntries(807).size(), 2u);
  EXPECT_EQ(TestEnvironment::ListEntries(807)[0].GetInfo(), "Driving optimization is deactivated");
  EXPECT_EQ(TestEnvironment::ListEntries(807)[1].GetInfo(), "Expose complete area is activated");
  EXPECT_EQ(TestEnvironment::ListEntries(807)[1].GetLevel(), Error::INFO);
}

TEST_F(TiffReaderTest, BadFilesFailWithTheirCodes) {
  const TiffImage image = MakeTestImage(200, 64, 4);
  std::vector<uint8_t> raw(static_cast<size_t>(image.RowBytes()) * 64);
  std::memcpy(raw.data(), image.rows.data(), raw.size());
  const std::vector<uint8_t> twoKiB(2048, 0x55);
  struct Case {
    std::string name;
    RawTiffWriter file;
    size_t cutTo;
    int32_t constructCode;  // 0: opens, then reading the band fails with readCode
    int32_t readCode;
    std::string cause;  // 905's info
  };
  std::vector<Case> cases;
  cases.push_back({"cut.tif", RawTiffWriter().Bilevel(200, 64, COMPRESSION_NONE).Data(raw), 8 + 200 + 800, 0, 900, ""});
  cases.push_back({"offset.tif", RawTiffWriter().Bilevel(200, 64, COMPRESSION_NONE).Data(raw, TIFFTAG_STRIPOFFSETS, TIFFTAG_STRIPBYTECOUNTS, 1 << 20),
                   SIZE_MAX, 0, 900, ""});
  cases.push_back({"bits8.tif", RawTiffWriter().Bilevel(200, 64, COMPRESSION_NONE, 8).Data(std::vector<uint8_t>(200 * 64)),
                   SIZE_MAX, 906, 0, "BitsPerSample 8"});
  cases.push_back({"codec.tif", RawTiffWriter().Bilevel(200, 64, 60000).Data(raw), SIZE_MAX, 906, 0, "Compression 60000"});
  cases.push_back({"rgb.tif", RawTiffWriter().Bilevel(200, 64, COMPRESSION_NONE, 1, 3).Data(raw), SIZE_MAX, 906, 0,
                   "SamplesPerPixel 3"});
  {
    RawTiffWriter tiled;
    tiled.Long(TIFFTAG_IMAGEWIDTH, 256).Long(TIFFTAG_IMAGELENGTH, 256).Short(TIFFTAG_BITSPERSAMPLE, 1);
    tiled.Short(TIFFTAG_COMPRESSION, COMPRESSION_NONE).Short(TIFFTAG_PHOTOMETRIC, 0).Short(TIFFTAG_SAMPLESPERPIXEL, 1);
    tiled.Long(TIFFTAG_TILEWIDTH, 256).Long(TIFFTAG_TILELENGTH, 256);
    tiled.Data(std::vector<uint8_t>(256 * 32), TIFFTAG_TILEOFFSETS, TIFFTAG_TILEBYTECOUNTS);
    cases.push_back({"tiled.tif", tiled, SIZE_MAX, 906, 0, "tiled"});
  }
  cases.push_back({"wide.tif", RawTiffWriter().Bilevel(10000000, 64, COMPRESSION_CCITTFAX4).Data(twoKiB), SIZE_MAX, 906, 0,
                   "ImageWidth 10000000"});
  cases.push_back({"justwide.tif", RawTiffWriter().Bilevel(8388609, 4, COMPRESSION_CCITTFAX4).Data(twoKiB), SIZE_MAX, 906,
                   0, "exceed 1 GiB"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorList::Instance().Clear();
    ASSERT_TRUE(c.file.Write(Path(c.name), c.cutTo));
    for (bool producer : {true, false}) {
      std::unique_ptr<TiffReader> reader;
      std::optional<Error> opened = Thrown([&] {
        if (producer) {
          reader = Producer(Job(Path(c.name)));
        } else {
          EXPOSUREJOBSTRUCT job = Job(Path(c.name));
          reader = std::make_unique<TiffReader>(&job, true, &stepping);
        }
      });
      EXPECT_EQ(opened ? opened->GetCode() : 0, c.constructCode);
      if (c.constructCode != 0) {
        const std::vector<Error> causes = TestEnvironment::ListEntries(905);
        ASSERT_FALSE(causes.empty());
        EXPECT_NE(causes.back().GetInfo().find(c.cause), std::string::npos) << causes.back().GetInfo();
        EXPECT_EQ(causes.back().GetLevel() & Error::FATAL, Error::FATAL);
        continue;
      }
      ASSERT_TRUE(reader);
      std::optional<Error> read = Thrown([&] { reader->LoadStripToBuffer(0, 0, 64); });
      ASSERT_TRUE(read);
      EXPECT_EQ(read->GetCode(), c.readCode);
      EXPECT_FALSE(TestEnvironment::ListEntries(2018).empty()) << "libtiff's own text";
      // Nothing is held after a failed read: the next request reads again and fails again.
      EXPECT_TRUE(Thrown([&] { reader->LoadStripToBuffer(0, 0, 64); }));
    }
  }
  // The widest band that fits: 8,388,608 pixels make a band of exactly 1 GiB.
  ASSERT_TRUE(RawTiffWriter().Bilevel(8388608, 4, COMPRESSION_CCITTFAX4).Data(twoKiB).Write(Path("widest.tif")));
  EXPOSUREJOBSTRUCT widest = Job(Path("widest.tif"));
  EXPECT_FALSE(Thrown([&] { TiffReader check(&widest, false, &stepping); }));
}

TEST_F(TiffReaderTest, UnopenableFilesFailWithTheirCodes) {
  const std::string good = Path("good.tif");
  ASSERT_TRUE(WriteTiffImage(good, MakeTestImage(300, 100, 5), {COMPRESSION_PACKBITS, 0, 16, 2540.0f}));
  std::vector<uint8_t> bytes = ReadFileBytes(good);
  bytes.resize(bytes.size() - 20);  // libtiff writes the directory last
  ASSERT_TRUE(RawTiffWriter::WriteBytes(Path("nodir.tif"), bytes));
  const int entered = stepping.Entered();
  EXPECT_EQ(ProducerCode(Path("nodir.tif")), 904);
  EXPECT_EQ(stepping.Entered(), entered + 1) << "tried a second time";
  ASSERT_TRUE(WriteTiffImage(Path("a.tiff"), MakeTestImage(300, 100, 5)));
  EXPECT_EQ(ProducerCode(Path("a.tiff")), 913);
  EXPECT_EQ(ProducerCode(Path("missing.tif")), 904);
  ASSERT_TRUE(WriteTiffImage(".tif", MakeTestImage(30, 10, 5)));  // in the working directory
  EXPECT_EQ(ProducerCode(".tif"), 903);
  EXPECT_EQ(TestEnvironment::ListEntries(903)[0].GetInfo(), "Filname too short.");
  EXPECT_EQ(ProducerCode(good), 0);
}

// The filled-column search as its rule reads, byte by byte over the band the reader holds.
struct Filled {
  bool ok;
  int32_t first, count;
  bool operator==(const Filled&) const = default;
};
Filled Transcription(const std::vector<uint8_t>& band, int64_t rowBytes, int l, int t, int r, int b, const RECT& jobRect,
                     int32_t blankFrom, int32_t blankTo, const Settings& s) {
  const int l8 = l / 8 * 8;
  if (l8 > r) return {false, 0, 0};
  const int64_t nb = (r - l8 + 7) / 8;
  const int64_t limit = std::min<int64_t>(nb, (b - t) * rowBytes);
  const int64_t y0 = s.rotate180 ? t : std::max<int64_t>(t, jobRect.left);
  const int64_t y1 = s.rotate180 ? b : std::min<int64_t>(b, jobRect.right);
  auto examined = [&](int64_t y) { return !(y >= blankFrom && y <= blankTo); };
  // Bytes beyond the row (the tests keep r inside the image) are never reached here.
  auto at = [&](int64_t y, int64_t x) { return band[static_cast<size_t>((y - t) * rowBytes + l8 / 8 + x)]; };
  int64_t f = limit;
  for (int64_t y = y0; y < y1; ++y) {
    if (!examined(y)) continue;
    for (int64_t x = 0; x < f; ++x)
      if (at(y, x) != 0) {
        f = x;
        break;
      }
  }
  int64_t first = -1, last = -1;
  if (f < nb && f < limit) {
    const int64_t m = limit - 1;
    int64_t lb = f;
    for (int64_t y = y0; y < y1; ++y) {
      if (!examined(y)) continue;
      bool extended = false;
      int64_t lo = lb + 1, w = s.ignoreEmptyLines ? m : std::min(m, lb + 96);
      while (true) {
        int64_t found = -1;
        for (int64_t x = w; x >= lo; --x)
          if (at(y, x) != 0) {
            found = x;
            break;
          }
        if (found < 0) break;
        lb = found;
        extended = true;
        const int64_t next = s.ignoreEmptyLines ? m : std::min(m, lb + 96);
        if (next <= w) break;
        lo = w + 1;
        w = next;
      }
      if (extended) y = y0 - 1;  // again from the first row
    }
    first = l8 + 8 * f;
    last = l8 + 8 * lb + 7;
  }
  if (last >= r) last = r - 1;
  if (first < l8) first = l8;
  if (s.exposeCompleteArea) first = l8, last = r - 1;
  if (first < 0 || last < 0 || last < first) return {false, 0, 0};
  if (s.drivingOptimizationOff) first = l8, last = r - 1;
  return {true, static_cast<int32_t>(first), static_cast<int32_t>(last - first + 1)};
}

TEST_F(TiffReaderTest, TheFilledColumnSearchFollowsItsRuleOnRandomBands) {
  // Rows of clusters with gaps around the 96-byte window.
  TiffImage image{9600, 200, std::vector<uint8_t>(1200 * 200, 0)};
  std::mt19937 rng(11);
  for (uint32_t y = 0; y < image.height; ++y) {
    if (rng() % 4 == 0) continue;
    for (int64_t x = rng() % 400; x < 1200; x += 1 + rng() % 180) {
      const int64_t run = 1 + rng() % 12;
      for (int64_t k = x; k < std::min<int64_t>(1200, x + run); ++k) image.Row(y)[k] = static_cast<uint8_t>(rng() | 1);
    }
  }
  const std::string path = Path("filled.tif");
  ASSERT_TRUE(WriteTiffImage(path, image, {COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, 0, 2540.0f}));
  const Settings variants[] = {{}, {true, false, false, false}, {false, true, false, false},
                               {false, false, true, false}, {false, false, false, true}};
  for (const Settings& s : variants) {
    WriteSettings(s);
    EXPOSUREJOBSTRUCT job = Job(path);
    job.jobRectPixel = RECT{20, 0, 180, 0};
    std::unique_ptr<TiffReader> reader = Producer(job);
    for (int round = 0; round < 200; ++round) {
      const int t = static_cast<int>(rng() % 190) - 5, b = t + 1 + static_cast<int>(rng() % 40);
      const int l = static_cast<int>(rng() % 9000), r = l + static_cast<int>(rng() % (9600 - l));
      DataStrip strip;
      if (rng() % 2 == 0) {
        strip.blankRowsFrom = t + static_cast<int>(rng() % 20);
        strip.blankRowsTo = strip.blankRowsFrom + static_cast<int>(rng() % 10);
      }
      SCOPED_TRACE(testing::Message() << "band " << t << ".." << b << " columns " << l << ".." << r);
      const bool ok = reader->GetFilledLines(0, l, t, r, b, &strip);
      const Filled got{ok, ok ? strip.firstImagePixel.x : 0, ok ? strip.validLines : 0};
      const std::vector<uint8_t> band = ExpectedBand(image, t, b, false, s.rotate180);
      EXPECT_EQ(got, Transcription(band, 1200, l, t, r, b, job.jobRectPixel, strip.blankRowsFrom, strip.blankRowsTo, s));
    }
  }
}

TEST_F(TiffReaderTest, TheSearchStopsAtGapsWiderThanAFrame) {
  // Row 3 holds pixels at columns 80..87 and 880..887 (100 bytes behind), row 9 one
  // pixel at column 1607, which the search finds only when row 3 is blank (byte-wide:
  // columns 1600..1607).
  TiffImage image{2048, 16, std::vector<uint8_t>(256 * 16, 0)};
  image.Row(3)[10] = 0xFF;
  image.Row(3)[110] = 0xFF;
  image.Row(9)[200] = 0x01;
  const std::string path = Path("gap.tif");
  ASSERT_TRUE(WriteTiffImage(path, image));
  struct Case {
    const char* name;
    Settings settings;
    int top, bottom;
    int32_t blankFrom, blankTo;
    bool ok;
    int32_t first, count;
  } cases[] = {
      {"first bytes only", {}, 0, 8, DataStrip::kNoRows, DataStrip::kNoRows, true, 80, 8},
      {"ignoring empty lines", {true, false, false, false}, 0, 8, DataStrip::kNoRows, DataStrip::kNoRows, true, 80, 808},
      {"optimisation off", {false, true, false, false}, 0, 8, DataStrip::kNoRows, DataStrip::kNoRows, true, 0, 2000},
      {"empty band", {}, 10, 16, DataStrip::kNoRows, DataStrip::kNoRows, false, 0, 0},
      {"empty band, complete area", {false, false, true, false}, 10, 16, DataStrip::kNoRows, DataStrip::kNoRows, true, 0, 2000},
      {"blank rows ignored", {}, 0, 16, 2, 4, true, 1600, 8},
      {"blank rows ignored, all", {}, 0, 16, 0, 15, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings(c.settings);
    std::unique_ptr<TiffReader> reader = Producer(Job(path));
    DataStrip strip;
    strip.blankRowsFrom = c.blankFrom;
    strip.blankRowsTo = c.blankTo;
    ASSERT_EQ(reader->GetFilledLines(0, 3, c.top, 2000, c.bottom, &strip), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(strip.firstImagePixel.x, c.first);
    EXPECT_EQ(strip.validLines, c.count);
  }
}

TEST_F(TiffReaderTest, AStripBandHasItsBlankRowsCleared) {
  TiffImage image{64, 2048, std::vector<uint8_t>(8 * 2048, 0xFF)};
  const std::string path = Path("strip.tif");
  ASSERT_TRUE(WriteTiffImage(path, image, {COMPRESSION_LZW, PHOTOMETRIC_MINISWHITE, 64, 2540.0f}));
  std::unique_ptr<TiffReader> reader = Producer(Job(path));
  DataStrip strip;
  strip.firstImagePixel.y = 500;
  strip.blankRowsFrom = 600;
  strip.blankRowsTo = 700;
  const uint8_t* band = reader->GetTifStrip(0, strip);
  ASSERT_NE(band, nullptr);
  for (int row = 0; row < 1024; ++row) {
    const bool blank = row >= 100 && row < 200;
    EXPECT_EQ(band[row * 8], blank ? 0 : 0xFF) << row;
  }
  strip.firstImagePixel.y = 2049;
  EXPECT_EQ(reader->GetTifStrip(0, strip), nullptr);
  strip.firstImagePixel.y = 3000;
  EXPECT_TRUE(Thrown([&] { reader->LoadStripToBuffer(0, 10, 5); }).has_value());
  EXPECT_EQ(Thrown([&] { reader->LoadStripToBuffer(0, 10, 5); })->GetCode(), 901);
}

TEST_F(TiffReaderTest, FileStateAndTimesAreReported) {
  const std::string path = Path("state.tif");
  ASSERT_TRUE(WriteTiffImage(path, MakeTestImage(64, 8, 1)));
  {
    std::unique_ptr<TiffReader> reader = Producer(Job(path));
    reader->LogFileState(0, nullptr);
    reader->LogFileState(0, Path("gone.tif").c_str());
    const std::vector<Error> states = TestEnvironment::ListEntries(2017);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].GetInfo().rfind("File " + path + " is existing. File attributes: 0x", 0), 0u);
    EXPECT_EQ(states[0].GetLevel(), Error::INFO);
    EXPECT_EQ(states[1].GetInfo(), "File not found: " + Path("gone.tif") + ". Check file exist in Input-Folder. (TiffReader)");
    EXPECT_EQ(states[1].GetLevel(), Error::WARNING);
  }
  bool timesReported = false;
  for (const Error& e : TestEnvironment::ListEntries(2029))
    timesReported = timesReported || e.GetInfo() == "TiffReader: Time for LockMutex: 0 ms, Time for ReadScanLines: 0 ms";
  EXPECT_TRUE(timesReported);
}

// A job of a few hundred bytes whose header promises 20,000 rows and whose data is
// damaged: libtiff decodes each row "successfully", and once the data is used up it
// complains about every row. The read ends as failed after a bounded number of rows,
// turned or not, with a handful of report lines and one line that counts the rest; a
// libtiff error (a bad code word) ends it at once.
TEST_F(TiffReaderTest, ADamagedFileFailsFastWithItsMessagesCounted) {
  struct Case {
    const char* name;
    uint8_t fill;  // the damaged data's byte
    const char* failure;
    uint64_t errors;
    int countLines;  // the closing line, when messages were left unreported
  } cases[] = {{"ones.tif", 0xFF, "more than 100 libtiff warnings, the data is damaged", 0, 1},
               {"stripes.tif", 0x55, "more than 100 libtiff warnings, the data is damaged", 0, 1},
               {"badcode.tif", 0x80, "libtiff reported an error", 1, 0}};
  for (const Case& c : cases) {
    ASSERT_TRUE(RawTiffWriter()
                    .Bilevel(1000, 20000, COMPRESSION_CCITTFAX4)
                    .Data(std::vector<uint8_t>(190, c.fill))
                    .Write(Path(c.name)));
    uint64_t upright = 0;
    for (bool rotate : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << " rotate " << rotate);
      WriteSettings({false, false, false, rotate});
      ErrorList::Instance().Clear();
      uint64_t decoded = 0;
      std::optional<Error> failure;
      {
        std::unique_ptr<TiffReader> reader = Producer(Job(Path(c.name)));
        // The producer's bands over the whole job, overlapping by 64 rows.
        for (int y = 0; y < 20000 && !failure; y += 1024 - 64)
          failure = Thrown([&] { reader->LoadStripToBuffer(0, y, y + 1024); });
        decoded = reader->DecodedRows();
      }
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->GetCode(), 900);
      EXPECT_NE(failure->GetLevel() & Error::FATAL, 0u);
      EXPECT_EQ(failure->GetInfo(), std::string(c.failure) + " (File: " + Path(c.name) + ")");
      // Bounded work: the rows the data holds and the bound of warnings, never the 20,000
      // rows of the header; turned exactly as much as upright.
      EXPECT_LT(decoded, 2000u);
      if (rotate) {
        EXPECT_EQ(decoded, upright);
      }
      upright = decoded;

      std::vector<Error> lines = TestEnvironment::ListEntries(2017);
      for (const Error& e : TestEnvironment::ListEntries(2018)) lines.push_back(e);
      EXPECT_LE(lines.size(), 20u);
      int counts = 0;
      uint64_t counted = 0, all = 0;
      for (const Error& e : lines) {
        SCOPED_TRACE(e.GetInfo());
        EXPECT_NE(e.GetInfo().find(" (File: " + Path(c.name) + ")"), std::string::npos);
        unsigned long long more = 0, warnings = 0, errors = 0;
        if (std::sscanf(e.GetInfo().c_str(),
                        "%llu more libtiff messages not reported (%llu warnings, %llu errors in all)", &more,
                        &warnings, &errors) == 3) {
          ++counts;
          counted = more;
          all = warnings + errors;
          EXPECT_EQ(errors, c.errors);
          EXPECT_NE(e.GetLevel() & Error::WARNING, 0u);
        } else {
          // libtiff's own text behind its module.
          EXPECT_TRUE(e.GetInfo().rfind("Fax4Decode: ", 0) == 0 ||
                      e.GetInfo().rfind("TIFFReadDirectoryCheckOrder: ", 0) == 0);
        }
      }
      ASSERT_EQ(counts, c.countLines);
      // Every message is either a line of its own or in the count.
      if (counts == 1) {
        EXPECT_EQ(counted + lines.size() - 1, all);
      }
      const std::vector<Error> errors = TestEnvironment::ListEntries(2018);
      ASSERT_EQ(errors.size(), c.errors);
      for (const Error& e : errors) {
        EXPECT_EQ(e.GetInfo().rfind("Fax4Decode: Bad code word at line ", 0), 0u) << e.GetInfo();
        EXPECT_NE(e.GetLevel() & Error::FATAL, 0u);
      }
    }
  }
}

// Turned, the bands go towards the file's start, which a codec cannot read backwards;
// every row is still decoded once, as upright, and the bands hold the written rows.
TEST_F(TiffReaderTest, TurnedBandsDecodeEveryRowOnceAsUpright) {
  const TiffImage image = MakeTestImage(301, 1500, 7);
  const uint16_t codecs[] = {COMPRESSION_NONE, COMPRESSION_PACKBITS, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE,
                             COMPRESSION_CCITTRLE, COMPRESSION_CCITTFAX3, COMPRESSION_CCITTFAX4};
  int files = 0;
  for (uint16_t codec : codecs) {
    for (uint32_t rowsPerStrip : {0u, 1u, 100u, 1000u}) {
      for (int overlap : {0, 64}) {
        const std::string path = Path("once" + std::to_string(files++) + ".tif");
        ASSERT_TRUE(WriteTiffImage(path, image, {codec, PHOTOMETRIC_MINISWHITE, rowsPerStrip, 2540.0f}));
        uint64_t upright = 0;
        for (bool rotate : {false, true}) {
          SCOPED_TRACE(testing::Message() << "codec " << codec << " rows/strip " << rowsPerStrip << " overlap "
                                          << overlap << " rotate " << rotate);
          WriteSettings({false, false, false, rotate});
          std::unique_ptr<TiffReader> reader = Producer(Job(path));
          constexpr int kBand = 256;
          for (int y = 0; y < 1500; y += kBand - overlap) {
            ASSERT_TRUE(reader->LoadStripToBuffer(0, y, y + kBand));
            ASSERT_EQ(Held(*reader, kBand), ExpectedBand(image, y, y + kBand, false, rotate)) << "band at " << y;
          }
          // Rows of an uncompressed file are read where they lie, overlaps again.
          if (codec != COMPRESSION_NONE) {
            EXPECT_EQ(reader->DecodedRows(), 1500u);
          }
          if (rotate) {
            EXPECT_EQ(reader->DecodedRows(), upright);
          }
          upright = reader->DecodedRows();
        }
      }
    }
  }
}

// Bands in any order and of any height, across strip boundaries and both image ends:
// what the window of decoded rows keeps and drops never shows in a band.
TEST_F(TiffReaderTest, RandomBandsHoldTheWrittenRowsWhateverWasDecodedBefore) {
  const TiffImage image = MakeTestImage(203, 700, 11);
  std::mt19937 rng(5);
  int files = 0;
  for (uint16_t codec : {COMPRESSION_LZW, COMPRESSION_CCITTFAX4}) {
    for (uint32_t rowsPerStrip : {0u, 7u, 100u}) {
      const std::string path = Path("random" + std::to_string(files++) + ".tif");
      ASSERT_TRUE(WriteTiffImage(path, image, {codec, PHOTOMETRIC_MINISBLACK, rowsPerStrip, 2540.0f}));
      for (bool rotate : {false, true}) {
        SCOPED_TRACE(testing::Message() << "codec " << codec << " rows/strip " << rowsPerStrip << " rotate " << rotate);
        WriteSettings({false, false, false, rotate});
        std::unique_ptr<TiffReader> reader = Producer(Job(path));
        for (int i = 0; i < 150; ++i) {
          const int a = static_cast<int>(rng() % 800) - 50;
          const int b = a + 1 + static_cast<int>(rng() % 300);
          if (!reader->LoadStripToBuffer(0, a, b)) continue;  // beyond the image
          ASSERT_EQ(Held(*reader, b - a), ExpectedBand(image, a, b, true, rotate)) << "band " << a << ".." << b;
        }
      }
    }
  }
}

}  // namespace
