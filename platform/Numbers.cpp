#include "platform/Numbers.h"

#include <locale.h>
#include <stdlib.h>

#include <limits>
#include <string>

namespace platform {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// atoi/atol of the 32-bit runtime: accumulate in the word size and let it wrap.
template <typename U>
U AccumulateDecimal(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  U total = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    total = static_cast<U>(total * 10u + static_cast<U>(text[i] - '0'));
  }
  return negative ? static_cast<U>(0u - total) : total;
}

// strtoul/strtol of the Windows runtime: the magnitude may not pass limitPositive, or
// limitNegative after a '-'; beyond it the result is flagged as overflow and the rest of
// the digits is still consumed.
struct Parsed {
  uint64_t magnitude;
  bool negative;
  bool overflow;
  size_t consumed;
};

Parsed ParseUnsigned(std::string_view text, int base, uint64_t limitPositive, uint64_t limitNegative) {
  Parsed r{0, false, false, 0};
  if (base < 0 || base == 1 || base > 36) return r;
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) r.negative = text[i++] == '-';
  auto hexPrefix = [&] {
    return i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X');
  };
  if (base == 0) {
    if (i < text.size() && text[i] == '0') base = hexPrefix() ? 16 : 8;
    else base = 10;
  }
  if (base == 16 && hexPrefix()) i += 2;
  const uint64_t limit = r.negative ? limitNegative : limitPositive;
  bool anyDigit = false;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    int d = DigitValue(text[i]);
    if (d >= base) break;
    anyDigit = true;
    if (r.overflow) continue;  // the rest of the digits still belongs to the number
    uint64_t ud = static_cast<uint64_t>(d);
    if (value > (limit - ud) / static_cast<uint64_t>(base)) {
      r.overflow = true;
    } else {
      value = value * static_cast<uint64_t>(base) + ud;
    }
  }
  // No digit: nothing is consumed, not even the sign or a "0x".
  if (!anyDigit) return Parsed{0, false, false, 0};
  r.magnitude = value;
  r.consumed = i;
  return r;
}

template <typename U>
U StrtoUnsigned(std::string_view text, int base, size_t* consumed) {
  constexpr uint64_t kMax = std::numeric_limits<U>::max();
  Parsed p = ParseUnsigned(text, base, kMax, kMax);
  if (consumed) *consumed = p.consumed;
  if (p.overflow) return static_cast<U>(kMax);
  U v = static_cast<U>(p.magnitude);
  return p.negative ? static_cast<U>(U{0} - v) : v;
}

}  // namespace

int32_t WinAtol(std::string_view text) { return static_cast<int32_t>(AccumulateDecimal<uint32_t>(text)); }

int32_t WinAtoi(std::string_view text) { return WinAtol(text); }

int64_t WinAtoi64(std::string_view text) { return static_cast<int64_t>(AccumulateDecimal<uint64_t>(text)); }

uint32_t WinStrtoul(std::string_view text, int base, size_t* consumed) {
  return StrtoUnsigned<uint32_t>(text, base, consumed);
}

uint64_t WinStrtoui64(std::string_view text, int base, size_t* consumed) {
  return StrtoUnsigned<uint64_t>(text, base, consumed);
}

int32_t WinStrtol(std::string_view text, int base, size_t* consumed) {
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  Parsed p = ParseUnsigned(text, base, kMaxPos, kMaxPos + 1);
  if (consumed) *consumed = p.consumed;
  if (p.overflow) return p.negative ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
  return p.negative ? static_cast<int32_t>(-static_cast<int64_t>(p.magnitude)) : static_cast<int32_t>(p.magnitude);
}

double WinAtof(std::string_view text) {
  // strtod in the "C" locale: a toolkit that sets the user's locale must not turn the
  // decimal point into a comma.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  std::string copy(text);
  return strtod_l(copy.c_str(), nullptr, cLocale);
}

}  // namespace platform
