#include "heads/HeadSettings.h"

#include <cmath>
#include <cstdlib>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "platform/StringFormat.h"

uint32_t ReadSettingDword(const std::string& key, const char* name, uint32_t byDefault, int32_t code, uint32_t level) {
  RegistryAccess registry;
  uint32_t value = 0;
  if (registry.ReadDword(key, name, value, true)) return value;
  registry.WriteDword(key, name, byDefault);
  if (code != 0) Error(code, key + name, level);
  return byDefault;
}

uint32_t ReadBoundedSettingDword(const std::string& key, const char* name, uint32_t minimum, uint32_t maximum,
                                 uint32_t byDefault, const std::string& info, uint32_t level) {
  RegistryAccess registry;
  uint32_t value = 0;
  if (registry.ReadDwordBounded(key, name, value, minimum, maximum)) return value;
  registry.WriteDword(key, name, byDefault);
  Error(402, info, level);
  return byDefault;
}

uint32_t DwordSetting(RegistryAccess& registry, const std::string& key, const char* name, uint32_t byDefault,
                      const std::string& info, uint32_t level) {
  uint32_t value = 0;
  if (registry.ReadDword(key, name, value, true)) return value;
  registry.WriteDword(key, name, byDefault);
  Error(402, info, level);
  return byDefault;
}

bool FloatText(RegistryAccess& registry, const std::string& key, const char* name, float& out, float byDefault,
               const char* format) {
  std::string text;
  if (registry.ReadString(key, name, text, true)) {
    const char* start = text.c_str();
    char* end = nullptr;
    const double value = std::strtod(start, &end);
    if (end != start && std::isfinite(value)) {
      out = static_cast<float>(value);
      return true;
    }
  }
  registry.WriteString(key, name, platform::StringPrintf(format, static_cast<double>(byDefault)));
  out = byDefault;
  return false;
}
