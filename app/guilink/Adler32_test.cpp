/*
 * Compares the checksum with zlib's adler32 as the reference, for whole texts and for chunked
 * updates, and checks the reset and the signed form.
 */
#include "app/guilink/Adler32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

namespace {

uint32_t ZlibAdler(const std::string& bytes) {
  // With a null buffer zlib returns its start value, which then seeds the real call.
  uLong value = adler32(0L, Z_NULL, 0);
  return static_cast<uint32_t>(
      adler32(value, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The fixed seed gives the same bytes on every run, so a failure can be repeated.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

}  // namespace

// The sums must be reduced at least every 5552 bytes; 0xFF runs are the worst case for
// overflow, so block boundaries are tried with them.
TEST(Adler32, MatchesZlib) {
  const std::vector<std::string> inputs = {
      "",
      "a",
      "     100;",
      "Wikipedia",
      std::string(5551, '\xFF'),
      std::string(5552, '\xFF'),
      std::string(5553, '\xFF'),
      std::string(3 * 5552 + 17, '\xFF'),
      std::string(1 << 20, '\xFF'),
      RandomBytes(100000, 1),
      RandomBytes(65521 * 2 + 3, 2),
  };
  for (const std::string& input : inputs) {
    EXPECT_EQ(Adler32::Of(input), ZlibAdler(input)) << "length " << input.size();
  }
}

TEST(Adler32, UpdatesInChunksEqualOneUpdate) {
  const std::string bytes = RandomBytes(20000, 3);
  // A chunk of 5553 is split inside Update into runs of 5552 and 1; substr shortens the last chunk
  // to what is left.
  for (size_t chunk : {1u, 7u, 1000u, 5552u, 5553u}) {
    Adler32 sum;
    for (size_t at = 0; at < bytes.size(); at += chunk) sum.Update(bytes.substr(at, chunk));
    EXPECT_EQ(sum.GetValue(), ZlibAdler(bytes)) << "chunk " << chunk;
  }
}

TEST(Adler32, ResetStartsAgainAndSignedValueKeepsTheBits) {
  Adler32 sum;
  sum.Update(std::string(4000, 'z'));
  const uint32_t value = sum.GetValue();
  // For 4000 times 'z' the high half ends at 50621, above 32767, so the top bit is set and the
  // signed form is negative.
  EXPECT_GT(value, 0x7FFFFFFFu) << "the case the link prints negative";
  EXPECT_LT(sum.GetSignedValue(), 0);
  EXPECT_EQ(static_cast<uint32_t>(sum.GetSignedValue()), value);
  sum.Reset();
  EXPECT_EQ(sum.GetValue(), 1u);
  sum.Update(nullptr, 0);
  EXPECT_EQ(sum.GetValue(), 1u);
}
