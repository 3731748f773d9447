// Adler32: the checksum of the GUI link's frames (RFC 1950: start value 1, two sums
// modulo 65521, the modulo taken at least every 5552 bytes). The link prints and compares
// the value as a signed 32-bit number; GetValue gives the unsigned bits, GetSignedValue
// the same bits as int32_t.
//
// One object per computation; not shared between threads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

class Adler32 {
 public:
  static constexpr uint32_t kModulus = 65521;
  static constexpr size_t kBlockLength = 5552;  // the longest run whose sums fit 32 bits

  Adler32() = default;
  virtual ~Adler32() = default;

  void Reset() { value_ = 1; }
  // Adds the bytes to the running value (null with size 0 is allowed).
  void Update(const void* data, size_t size);
  void Update(std::string_view text) { Update(text.data(), text.size()); }
  uint32_t GetValue() const { return value_; }
  int32_t GetSignedValue() const { return static_cast<int32_t>(value_); }

  // The checksum of one text.
  static uint32_t Of(std::string_view text);

 private:
  uint32_t value_ = 1;
};
