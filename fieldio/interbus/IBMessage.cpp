/*
 * Converts messages between their 16-bit fields and the driver's bytes. Both constructors fill
 * through Append, which guards the array's limit, and Encode writes the layout that Decode checks
 * and reads back.
 */
#include "fieldio/interbus/IBMessage.h"

#include <cstdio>

IBMessage::IBMessage(uint16_t code, std::initializer_list<uint16_t> parameters) : code(code) {
  // Append's result is ignored, so surplus parameters are dropped without notice.
  for (uint16_t p : parameters) Append(p);
}

IBMessage::IBMessage(uint16_t code, const std::vector<uint16_t>& parameters) : code(code) {
  for (uint16_t p : parameters) Append(p);
}

bool IBMessage::Append(uint16_t parameter) {
  if (count >= kMaxParameters) return false;
  parameters[count++] = parameter;
  return true;
}

std::vector<uint8_t> IBMessage::Encode() const {
  std::vector<uint8_t> bytes;
  // count is a public field and may exceed the array; unclamped, the loop below would read past
  // its end.
  const size_t n = count <= kMaxParameters ? count : kMaxParameters;
  bytes.reserve(4 + 2 * n);
  auto put = [&](uint16_t v) {
    bytes.push_back(static_cast<uint8_t>(v >> 8));
    bytes.push_back(static_cast<uint8_t>(v));
  };
  put(code);
  put(static_cast<uint16_t>(n));
  for (size_t i = 0; i < n; ++i) put(parameters[i]);
  return bytes;
}

bool IBMessage::Decode(const uint8_t* data, size_t size, IBMessage& out) {
  if (data == nullptr || size < 4) return false;
  const size_t n = static_cast<size_t>((data[2] << 8) | data[3]);
  // Checked before out is written. A count of 3 needs 4 + 6 = 10 bytes, so 9 received bytes are
  // refused.
  if (n > kMaxParameters || 4 + 2 * n > size) return false;
  out.code = static_cast<uint16_t>((data[0] << 8) | data[1]);
  out.count = static_cast<uint16_t>(n);
  for (size_t i = 0; i < n; ++i)
    out.parameters[i] = static_cast<uint16_t>((data[4 + 2 * i] << 8) | data[5 + 2 * i]);
  return true;
}

std::string IBMessage::Describe() const {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X (", code);
  std::string result = text;
  // Eight parameters at most are printed, which keeps reports short; a ninth shows only as the
  // dots.
  for (size_t i = 0; i < count && i < 8; ++i) {
    std::snprintf(text, sizeof text, i == 0 ? "0x%04X" : " 0x%04X", parameters[i]);
    result += text;
  }
  if (count > 8) result += " ...";
  return result + ")";
}
