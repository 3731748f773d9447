// The receiver's fuzz entry over a few thousand seeded mutations of valid datagrams
// (the entry aborts on any record the walk must not take), so every build runs it.
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>
#include <gtest/gtest.h>

#include "pellucidcom/PellucidRecords.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Bytes = std::vector<uint8_t>;

void Append(Bytes& datagram, const MSGDATA& record) {
  uint8_t wire[pellucid::kLongRecordSize];
  const size_t n = record.ToWire(wire);
  datagram.insert(datagram.end(), wire, wire + n);
}

// Valid datagrams of both record sizes, every type and id, channels 0 to 3.
std::vector<Bytes> Seeds() {
  std::vector<Bytes> seeds;
  const uint8_t types[] = {0, 16, 17, 18, 19, 20, 32, 33, 34, 35, 36, 37, 38, 39};
  Bytes longs, shorts, mixed;
  for (size_t i = 0; i < 10; ++i) {
    const auto c = static_cast<uint8_t>(i % 4);
    Append(longs, MSGDATA::Long(2, c, static_cast<uint8_t>(i & 7), types[i], static_cast<int32_t>(i) - 5,
                                INT32_MIN, INT32_MAX, -1, 640, 480));
  }
  for (uint32_t id = pellucid::kFirstRecordId; id <= pellucid::kLastRecordId + 1; ++id)
    Append(shorts, MSGDATA::Short(id % 2, static_cast<uint8_t>(id % 3), id, 0xFFFFFFFFu, -static_cast<int32_t>(id)));
  Append(mixed, MSGDATA::Long(2, 0, 0, 0, 0, 60, -50, 100, 7, 8));
  Append(mixed, MSGDATA::Short(1, 1, 1031, 1, 2));
  Append(mixed, MSGDATA::Long(2, 1, 7, 16, 1, 2, 3, 4, 5, 6));
  seeds.push_back(longs);
  seeds.push_back(shorts);
  Bytes eighteen = shorts;  // 12 + 6 records: a full 270 bytes of short records
  eighteen.insert(eighteen.end(), shorts.begin(), shorts.begin() + 6 * 15);
  seeds.push_back(eighteen);
  seeds.push_back(mixed);
  seeds.push_back({});
  return seeds;
}

Bytes Mutate(Bytes data, std::mt19937& random) {
  const int steps = 1 + static_cast<int>(random() % 4);
  for (int s = 0; s < steps; ++s) {
    switch (random() % 6) {
      case 0:  // flip one bit
        if (!data.empty()) data[random() % data.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
        break;
      case 1:  // a random byte
        if (!data.empty()) data[random() % data.size()] = static_cast<uint8_t>(random());
        break;
      case 2:  // cut
        data.resize(data.empty() ? 0 : random() % data.size());
        break;
      case 3:  // grow with random bytes, also beyond a datagram's size
        for (unsigned n = random() % 40; n > 0; --n) data.push_back(static_cast<uint8_t>(random()));
        break;
      case 4: {  // another version or channel in a header-like position
        if (data.empty()) break;
        const size_t at = (random() % 2) ? (random() % 10) * 27 % data.size() : (random() % 18) * 15 % data.size();
        data[at] = static_cast<uint8_t>(random() % 256);
        break;
      }
      case 5: {  // repeat a piece
        if (data.empty()) break;
        const size_t from = random() % data.size();
        const size_t length = 1 + random() % (data.size() - from);
        Bytes piece(data.begin() + static_cast<std::ptrdiff_t>(from),
                    data.begin() + static_cast<std::ptrdiff_t>(from + length));
        data.insert(data.begin() + static_cast<std::ptrdiff_t>(random() % (data.size() + 1)), piece.begin(),
                    piece.end());
        break;
      }
    }
  }
  return data;
}

TEST(PellucidReceiverFuzz, SeedsAndTheirMutationsPassTheEntry) {
  const std::vector<Bytes> seeds = Seeds();
  for (const Bytes& seed : seeds) EXPECT_EQ(LLVMFuzzerTestOneInput(seed.data(), seed.size()), 0);
  std::mt19937 random(12101);
  for (int i = 0; i < 5000; ++i) {
    const Bytes input = Mutate(seeds[random() % seeds.size()], random);
    ASSERT_EQ(LLVMFuzzerTestOneInput(input.data(), input.size()), 0) << "mutation " << i;
  }
}

}  // namespace
