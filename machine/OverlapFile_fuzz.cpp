// libFuzzer entry of the overlap file: each input becomes "<name>.ovlap" in a folder of
// the process's own and is read as the exposure thread reads it at a head's start. The
// value itself is free; the read must stay within its line and never fail.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "machine/Machine.h"

namespace {

const std::string& FuzzBase() {
  static const std::string base = [] {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("orvix-ovlap-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return (dir / "job.tif").string();
  }();
  return base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file = FuzzBase() + ".ovlap";
  if (FILE* out = std::fopen(file.c_str(), "wb")) {
    if (size > 0) std::fwrite(data, 1, size, out);
    std::fclose(out);
  }
  (void)MachineExposure::ReadOverlapValue(FuzzBase());
  return 0;
}
