// Number parsing with the Windows C runtime's behaviour, where long is 32 bits:
// leading blanks, optional sign, digits; atol/atoi wrap like the 32-bit runtime did,
// strtoul clamps to 0xFFFFFFFF and negates unsigned. Text without a number gives 0.
#pragma once
#include <cstdint>
#include <string_view>

namespace platform {

int32_t WinAtol(std::string_view text);
int32_t WinAtoi(std::string_view text);
// base 0 detects 0x / 0 prefixes like strtoul. consumed receives the number of characters used.
uint32_t WinStrtoul(std::string_view text, int base = 10, size_t* consumed = nullptr);
int32_t WinStrtol(std::string_view text, int base = 10, size_t* consumed = nullptr);
int64_t WinAtoi64(std::string_view text);
uint64_t WinStrtoui64(std::string_view text, int base = 10, size_t* consumed = nullptr);
double WinAtof(std::string_view text);

// Shifts that are defined for every count: counts outside 0..31 give 0.
constexpr uint32_t ShiftLeft32(uint32_t v, int64_t count) {
  return (count < 0 || count > 31) ? 0u : (v << count);
}
constexpr uint32_t ShiftRight32(uint32_t v, int64_t count) {
  return (count < 0 || count > 31) ? 0u : (v >> count);
}

}  // namespace platform
