// The TIFF reader's fuzz entry over a few thousand mutations of valid job files (every
// codec, and a file laid out directory first): it must end every input with a report,
// never a crash or another exception; under AddressSanitizer also without a bad access.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "strips/jobfiles/OpenFileList.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TiffTestFiles.h"

#include "strips/jobfiles/TiffReader_fuzz.cpp"

namespace {

std::vector<uint8_t> Mutate(std::vector<uint8_t> bytes, std::mt19937& rng) {
  const uint32_t interesting[] = {0, 1, 0x7F, 0x80, 0xFF, 0xFFFF, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu, 8388609, 1u << 20};
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int s = 0; s < steps && !bytes.empty(); ++s) {
    // Half of the changes hit the first or last 256 bytes, where the directories are.
    size_t at = rng() % bytes.size();
    if (rng() % 2 == 0) {
      const size_t edge = std::min<size_t>(256, bytes.size());
      at = rng() % 2 == 0 ? rng() % edge : bytes.size() - 1 - rng() % edge;
    }
    switch (rng() % 6) {
      case 0:
        bytes[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        bytes[at] = static_cast<uint8_t>(rng());
        break;
      case 2: {
        const uint32_t v = interesting[rng() % std::size(interesting)];
        for (size_t k = 0; k < 4 && at + k < bytes.size(); ++k) bytes[at + k] = static_cast<uint8_t>(v >> (8 * k));
        break;
      }
      case 3:
        bytes.resize(at);
        break;
      case 4:
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), rng() % 16, static_cast<uint8_t>(rng()));
        break;
      default:
        bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + 1 + rng() % 16)));
        break;
    }
  }
  return bytes;
}

TEST(TiffReaderFuzzTest, MutatedJobFilesEndInReports) {
  TestEnvironment env;
  Error::SetLogMask(0);  // thousands of reports: only their ends matter here
  Error::SetGuiMask(0);

  std::vector<std::vector<uint8_t>> seeds;
  const TiffImage image = MakeTestImage(203, 48, 9);
  int n = 0;
  for (uint16_t codec : {COMPRESSION_NONE, COMPRESSION_PACKBITS, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE,
                         COMPRESSION_CCITTRLE, COMPRESSION_CCITTFAX3, COMPRESSION_CCITTFAX4}) {
    const std::string path = "seed" + std::to_string(n++) + ".tif";
    ASSERT_TRUE(WriteTiffImage(path, image, {codec, PHOTOMETRIC_MINISWHITE, 8, 2540.0f}));
    seeds.push_back(ReadFileBytes(path));
  }
  std::vector<uint8_t> raw(image.rows.begin(), image.rows.end());
  seeds.push_back(RawTiffWriter().Bilevel(203, 48, COMPRESSION_NONE).Data(raw).Bytes());

  std::mt19937 rng(2024);
  for (bool rotate : {false, true}) {
    WriteTiffReaderSettings(false, false, false, rotate);
    for (const std::vector<uint8_t>& seed : seeds) LLVMFuzzerTestOneInput(seed.data(), seed.size());
    for (int i = 0; i < 1500; ++i) {
      const std::vector<uint8_t> input = Mutate(seeds[rng() % seeds.size()], rng);
      SCOPED_TRACE(i);
      ASSERT_NO_THROW(LLVMFuzzerTestOneInput(input.data(), input.size()));
    }
  }
  EXPECT_TRUE(OpenFileList::Instance().Snapshot().empty()) << "every file released";
}

}  // namespace
