// libFuzzer entry of the TIFF reader: each input is written as a ".TIF" job file and
// read as a producer would: the header, a few bands forward and backward around both
// image ends, the filled-column search and a strip's band, turned (Rotate180). Bands stay
// at most 32 rows, so a hostile width of up to 8,388,608 pixels costs 32 MiB for the
// band; the decoded rows kept for the next turned bands take at most 256 MiB more, and
// only as far as rows are decoded.
//
// LLVMFuzzerInitialize (run by libFuzzer only) gives the process a folder of its own
// with a registry holding the reader's settings and silences the reports; the tests
// that run this entry over mutated files set up the same themselves.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "platform/DrivePacer.h"
#include "platform/Registry.h"
#include "strips/jobfiles/TiffReader.h"

namespace {

// The second open of a file that libtiff refused comes at once.
class NoWaitPacer : public platform::DrivePacer {
 public:
  void SleepMs(int64_t) override {}
};

constexpr char kFuzzFile[] = "fuzz-input.TIF";
constexpr int kBandRows = 32;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("orvix-tiff-fuzz-" + std::to_string(std::random_device()()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  platform::RegistryStore::SetDefault(platform::RegistryStore::Open((dir / "registry.db").string()));
  Error::SetLogMask(0);
  Error::SetGuiMask(0);
  const std::string key = std::string(kRegistryRootKey) + "Heads\\Screening\\Scrolling\\";
  RegistryAccess registry;
  registry.WriteDword(key, "producerIgnoreEmptyLines[bool]", 0);
  registry.WriteDword(key, "deactivateDrivingOptimization[bool]", 0);
  registry.WriteDword(key, "ExposeCompleteArea[bool]", 0);
  registry.WriteDword(key, "Rotate180[bool]", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(kFuzzFile, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  EXPOSUREJOBSTRUCT jobs[2];
  jobs[0].jobID = 1;
  SetText(jobs[0].fileName, kFuzzFile);
  jobs[0].framePixels = kBandRows;
  jobs[0].jobRectPixel = RECT{-1000, 0, 1 << 30, 0};
  NoWaitPacer pacer;
  try {
    TiffReader reader(0, jobs, size % 2 == 0, &pacer);
    const int h = static_cast<int>(std::min<uint32_t>(reader.ImageLength(), 1 << 20));
    const int w = static_cast<int>(std::min<uint32_t>(reader.ImageWidth(), 1 << 24));
    const int bands[][2] = {{0, 16}, {16, 32}, {-8, 8}, {h - 4, h + 4}, {4, 12}, {h, h + 8}, {h + 1, h + 2}};
    for (const auto& band : bands) {
      try {
        reader.LoadStripToBuffer(0, band[0], band[1]);
      } catch (const Error&) {
      }
    }
    DataStrip strip;
    strip.blankRowsFrom = 2;
    strip.blankRowsTo = 5;
    try {
      reader.GetFilledLines(0, 0, 0, w, kBandRows, &strip);
      reader.GetFilledLines(0, w / 3, 1, w + 64, 9, &strip);
    } catch (const Error&) {
    }
    strip.firstImagePixel.y = h / 2;
    reader.GetTifStrip(0, strip);
  } catch (const Error&) {
    // Refused or cut files end here, reported.
  }
  return 0;
}
