// The fuzz entry of the control channel's parser over a few thousand seeded mutations of
// real request sessions: none may abort or hang.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Holds well-formed requests for each device kind, so that a few edits still get past the first
// word and into the argument checks.
const std::string kSession =
    "PING\nSERVO 20\nDRIVE-ERROR 20 0x56\nSERVO-ENABLE 20 0\nBUS-FAULT 0x04 0x0B38:0x0102 7:9\nBUS-CLEAR\n"
    "LOSE 3 1\nLOSE 3 0\nSERIAL 3 48690d\nSERIAL-SENT 3\nECO-POWER 2 1\nECO-ENABLE 2 1\nECO-MOVE 2 5\n"
    "ECO-REFERENCE 2\nECO 2\n";

TEST(InterbusControlFuzz, SeededMutationsOfRequestSessions) {
  // The fixed seed gives the same sequence of inputs on each run, so a failing round can be
  // repeated.
  std::mt19937 random(24);
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = kSession;
    // One to eight edits, each of which overwrites, inserts or erases one byte. An edited line end
    // joins or splits requests.
    const int edits = 1 + static_cast<int>(random() % 8);
    for (int e = 0; e < edits; ++e) {
      // The zero for empty bytes avoids a modulo by zero and is still a valid insert position.
      const size_t at = bytes.empty() ? 0 : random() % bytes.size();
      switch (random() % 3) {
        case 0: if (!bytes.empty()) bytes[at] = static_cast<char>(random()); break;
        case 1: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<char>(random())); break;
        default: if (!bytes.empty()) bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at)); break;
      }
    }
    ASSERT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
  }
}

}  // namespace
