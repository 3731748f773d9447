// IBMessage: one mailbox message of the generation-4 controller as the program holds
// it: a code, a parameter count and up to 510 16-bit parameters. On the driver every
// field is big-endian and a message takes 4 + 2 x count bytes. A confirmation carries
// its request's code with bit 15 set (request 0x1303, confirmation 0x9303).
//
// Decode is the one way driver bytes become a message: bytes whose count does not fit
// what was received (or exceeds 510) are refused, never read past their end.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

struct IBMessage {
  static constexpr size_t kMaxParameters = 510;
  static constexpr size_t kMaxBytes = 4 + 2 * kMaxParameters;

  uint16_t code = 0;
  uint16_t count = 0;
  std::array<uint16_t, kMaxParameters> parameters{};

  IBMessage() = default;
  // At most kMaxParameters of the parameters are kept.
  IBMessage(uint16_t code, std::initializer_list<uint16_t> parameters);
  IBMessage(uint16_t code, const std::vector<uint16_t>& parameters);

  // Parameter i (from 0), 0 beyond the count.
  uint16_t Parameter(size_t i) const { return i < count ? parameters[i] : 0; }
  // Positive: no parameters, or the first one is 0.
  bool IsPositive() const { return count == 0 || parameters[0] == 0; }
  // Appends a parameter; false when the message is full.
  bool Append(uint16_t parameter);

  // The driver bytes: 4 + 2 x count.
  std::vector<uint8_t> Encode() const;
  // Reads a message from size driver bytes. False (out untouched) when fewer than 4
  // bytes came, the count exceeds kMaxParameters or needs more bytes than came; bytes
  // after the message are ignored.
  static bool Decode(const uint8_t* data, size_t size, IBMessage& out);

  // "0x9303 (0x0000 0x0001)" for reports.
  std::string Describe() const;
};
