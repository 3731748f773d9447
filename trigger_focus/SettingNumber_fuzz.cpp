// Fuzz entry of the registry's decimal setting texts: any bytes give a finite value or a
// refusal that leaves the value alone.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "trigger_focus/SettingNumber.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  double value = 42.0;
  if (ParseSettingNumber(text, value)) {
    if (!std::isfinite(value)) __builtin_trap();
  } else if (value != 42.0) {
    __builtin_trap();
  }
  return 0;
}
