/*
 * Carries both sums between calls in one 32-bit value, a in the low half and b in the high half,
 * so data may arrive in pieces.
 */
#include "app/guilink/Adler32.h"

void Adler32::Update(const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint32_t a = value_ & 0xFFFF;
  uint32_t b = value_ >> 16;
  while (size > 0) {
    const size_t run = size < kBlockLength ? size : kBlockLength;
    size -= run;
    for (size_t i = 0; i < run; ++i) {
      a += p[i];
      b += a;
    }
    p += run;
    a %= kModulus;
    b %= kModulus;
  }
  // For the single byte 'a' (97) both sums end at 98, which gives 0x00620062.
  value_ = (b << 16) | a;
}

uint32_t Adler32::Of(std::string_view text) {
  Adler32 sum;
  sum.Update(text);
  return sum.GetValue();
}
