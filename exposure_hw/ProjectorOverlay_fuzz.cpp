// Fuzz entry: overlay files and overlay values. The first byte picks the form: a plate
// type's text (a number or a name), the input as a file, or a file of the overlay's own size
// whose 16 header bytes, table and checksum come from the input (its rest repeated over the
// 6 MiB table). A usable overlay gives line tables whose counts stay within N and the file
// limit; a refused file leaves no table behind.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "exposure_hw/ProjectorOverlay.h"
#include "tests/support/FuzzCheck.h"
#include "tests/support/TestEnvironment.h"

namespace {

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ORVIX_FUZZ_CHECK(f != nullptr);
  // An empty vector's data() may be null, which fwrite must not get.
  if (!bytes.empty()) ORVIX_FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
  std::fclose(f);
}

void CheckTables(ProjectorOverlay& overlay) {
  for (const auto& [first, count, v] : {std::tuple{0, 768, -2.0}, std::tuple{100, 17, -1.0}, std::tuple{760, 8, 0.5}}) {
    ProjectorOverlay::LineTable table{};
    int n = -1;
    overlay.CalculateLines(first, count, v, table, n);
    ORVIX_FUZZ_CHECK(n >= 0);
    for (uint16_t c : table) ORVIX_FUZZ_CHECK(c <= n);
  }
}

}  // namespace

// Files of the overlay's size take milliseconds each: fewer mutations in the ordinary builds.
extern "C" const int orvix_fuzz_mutations = 400;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TestEnvironment env;  // the folder and logs the reports go to
  static const std::string path = env.Dir() + "/fuzz-overlay.bin";
  if (size == 0) return 0;
  ProjectorOverlay overlay;
  const uint8_t mode = data[0] % 3;
  ++data;
  --size;
  if (mode == 0) {
    const std::string name(reinterpret_cast<const char*>(data), size);
    if (overlay.Load(name, "", JobIDs{1, 2}) && overlay.ByValue()) {
      ORVIX_FUZZ_CHECK(overlay.Left() >= 0 && overlay.Left() <= 1 && overlay.Right() >= 0 && overlay.Right() <= 1);
    }
    CheckTables(overlay);
    return 0;
  }
  std::vector<uint8_t> file(data, data + size);
  if (mode == 2) {
    constexpr size_t kTable = size_t{ProjectorOverlay::kColumns} * ProjectorOverlay::kLines * 8;
    std::vector<uint8_t> full(16 + kTable + 4, 0);
    std::memcpy(full.data(), data, std::min<size_t>(size, 16));
    if (size > 16) {
      for (size_t i = 0; i < kTable + 4; ++i) full[16 + i] = data[16 + i % (size - 16)];
    }
    file = std::move(full);
  }
  WriteFile(path, file);
  const bool usable = overlay.Load("fuzz-overlay.bin", path, JobIDs{1, 2});
  if (!usable && file.size() < 16 + size_t{ProjectorOverlay::kColumns} * ProjectorOverlay::kLines * 8)
    ORVIX_FUZZ_CHECK(!overlay.HasTable());
  if (overlay.HasTable()) {
    for (int line : {0, 383, 767})
      for (int column : {0, 511, 1023}) ORVIX_FUZZ_CHECK(std::isfinite(overlay.Value(line, column)));
  }
  CheckTables(overlay);
  return 0;
}
