// The fuzz entry of the simulated adapter's parser over a few thousand seeded mutations of
// real host sessions: none may abort or hang.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// A detect, a reset with a skip ROM and convert, a pull-up pulse and a search pass.
const std::vector<uint8_t> kSession = {0xE3, 0xC1, 0x17, 0x45, 0x5B, 0x71, 0x0F, 0x91, 0xC1, 0xE1, 0xCC, 0x44,
                                       0xE3, 0x2F, 0xEF, 0xF1, 0xC1, 0xE1, 0xF0, 0xE3, 0xB1, 0xE1, 0, 0, 0, 0,
                                       0, 0, 0, 0, 0xE3, 0xE3, 0, 0, 0, 0, 0, 0, 0, 0xE3, 0xA1};

TEST(DS2480BAdapterSimFuzz, SeededMutationsOfHostSessions) {
  std::mt19937 random(24);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> bytes = kSession;
    const int edits = 1 + static_cast<int>(random() % 8);
    for (int e = 0; e < edits; ++e) {
      const size_t at = bytes.empty() ? 0 : random() % bytes.size();
      switch (random() % 3) {
        case 0: if (!bytes.empty()) bytes[at] = static_cast<uint8_t>(random()); break;
        case 1: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(random())); break;
        default: if (!bytes.empty()) bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at)); break;
      }
    }
    ASSERT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
  }
  ASSERT_EQ(LLVMFuzzerTestOneInput(nullptr, 0), 0);
}

}  // namespace
