// The fuzz target of the SBX and SDF readers (JobFileReaders_fuzz.cpp, linked in) driven
// over seeded mutations of valid fixture files: bit flips, cut and appended bytes, and
// words set to 0, -1, 2^31 - 1 and other edge values, so every build exercises it
// without a fuzzing compiler. Each input must be refused with an Error 907 to 910 or be
// read whole without a false read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "strips/jobfiles/SBXSource.h"
#include "strips/jobfiles/SDFFileReader.h"
#include "tests/support/JobFileTestSupport.h"
#include "tests/support/SbxSdfFixtures.h"
#include "tests/support/TestEnvironment.h"

// From the fuzz target.
std::string CheckJobFileReaders(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

constexpr int kMutations = 20000;
constexpr uint32_t kSeed = 35;

struct Seed {
  const char* name;
  JobFileType type;
  std::vector<uint8_t> bytes;
};

SbxShape SmallSbx(const char* magic, int32_t lines, int32_t pixels, size_t images) {
  SbxShape shape;
  shape.magic = magic;
  shape.lines = lines;
  shape.pixels = pixels;
  shape.middleLine = 3;
  shape.images = SbxImages(images);
  return shape;
}

SdfRecordShape DataRecord(int32_t kind, uint32_t offset, uint32_t length) {
  SdfRecordShape r;
  r.fields.kind = kind;
  r.fields.lineCount = 4;
  r.fields.hasFileImage = 1;
  r.fields.dataOffset = offset;
  r.fields.dataLength = length;
  SetText(r.fields.stripText, "seed");
  return r;
}

std::vector<Seed> Seeds() {
  std::vector<Seed> seeds;
  seeds.push_back({"SBX version 1", JobFileType::Sbx, SbxFileBytes(SmallSbx("KZ1", 64, 16, 3))});
  seeds.push_back({"SBX version 2", JobFileType::Sbx, SbxFileBytes(SmallSbx("KZ2", 32, 8, 2))});
  seeds.push_back({"SBX without images", JobFileType::Sbx, SbxFileBytes(SmallSbx("KZ1", 768, 1024, 0))});

  SdfShape plain;
  plain.records = {DataRecord(50, 1900, 64), DataRecord(16, 0, 0), DataRecord(50, 1964, 32)};
  plain.data = {{1900, std::vector<uint8_t>(96, 0x5C)}};
  seeds.push_back({"SDF in file order", JobFileType::Sdf, SdfFileBytes(plain)});

  SdfShape chained;  // header length 80, records of 700 and 320 bytes, chained over a gap
  chained.headerLength = 80;
  chained.header.perHeadStrips = 0;
  chained.header.fileKind = SDFHEADER::kFileKindOverlay;
  chained.header.connectedHeadDisplacement = -12;
  SdfRecordShape a = DataRecord(50, 1500, 16), b = DataRecord(7, 1516, 8);
  a.length = 700;
  a.fields.nextRecordOffset = 1000;  // b, beyond a gap
  b.length = 320;
  b.at = 1000;
  chained.records = {a, b};
  chained.data = {{1500, std::vector<uint8_t>(24, 0xC3)}};
  seeds.push_back({"SDF chained", JobFileType::Sdf, SdfFileBytes(chained)});

  SdfShape shortHeader;
  shortHeader.headerLength = 20;
  seeds.push_back({"SDF short header", JobFileType::Sdf, SdfFileBytes(shortHeader)});
  return seeds;
}

std::vector<uint8_t> Mutate(std::vector<uint8_t> bytes, std::mt19937& rng) {
  static constexpr uint32_t kWords[] = {0, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 1, 8, 0xFFFFFFF0};
  const int steps = 1 + static_cast<int>(rng() % 3);
  for (int step = 0; step < steps; ++step) {
    switch (rng() % 4) {
      case 0:  // a bit flip
        if (!bytes.empty()) bytes[rng() % bytes.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:  // cut at the end
        bytes.resize(rng() % (bytes.size() + 1));
        break;
      case 2: {  // bytes appended
        const size_t n = 1 + rng() % 64;
        for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(rng()));
        break;
      }
      default: {  // a word of the headers or the first records set to an edge value
        const size_t words = std::min<size_t>(bytes.size(), 1024) / 4;
        if (words > 0) fixtures::PutWord(bytes, 4 * (rng() % words), kWords[rng() % std::size(kWords)]);
        break;
      }
    }
  }
  return bytes;
}

class JobFileReadersMutationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Error::SetLogMask(0);  // refusals are counted by the check, not read from the log
    Error::SetGuiMask(0);
  }
  TestEnvironment env;
};

// The seeds are valid files of their kind, and the entry takes each.
TEST_F(JobFileReadersMutationTest, TheSeedsAreValidFiles) {
  for (const Seed& seed : Seeds()) {
    SCOPED_TRACE(seed.name);
    const std::string path = env.Dir() + (seed.type == JobFileType::Sbx ? "/seed.sbx" : "/seed.sdf");
    ASSERT_TRUE(fixtures::WriteBytes(path, seed.bytes));
    EXPOSUREJOBSTRUCT job = JobForFile(path);
    if (seed.type == JobFileType::Sbx) {
      EXPECT_NO_THROW(SBXSource(&job, true));
    } else {
      EXPECT_NO_THROW(SDFFileReader(&job, true));
    }
    EXPECT_EQ(LLVMFuzzerTestOneInput(seed.bytes.data(), seed.bytes.size()), 0);
  }
}

TEST_F(JobFileReadersMutationTest, MutatedFilesAreRefusedOrReadWhole) {
  const std::vector<Seed> seeds = Seeds();
  int faults = 0;
  for (int i = 0; i < kMutations && faults < 10; ++i) {
    std::mt19937 rng(kSeed + static_cast<uint32_t>(i));
    const Seed& seed = seeds[static_cast<size_t>(i) % seeds.size()];
    const std::vector<uint8_t> input = Mutate(seed.bytes, rng);
    const std::string fault = CheckJobFileReaders(input.data(), input.size());
    if (!fault.empty()) {
      ++faults;
      ADD_FAILURE() << "mutation " << i << " of " << seed.name << " (" << input.size() << " bytes): " << fault;
    }
  }
}

}  // namespace
