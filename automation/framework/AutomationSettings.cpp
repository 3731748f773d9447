/*
 * Reads registry settings through one shared fallback: ReadSwitch goes through ReadValue with
 * default 0, and both ReadValue and ReadBounded end in Missing when their read fails.
 */
#include "automation/framework/AutomationSettings.h"

#include <string>

#include "app/Error.h"
#include "app/RegistryAccess.h"

namespace automation_settings {
namespace {

// LastType describes the read that just failed, so no other registry call may come between. The
// result of the write is ignored: the caller gets the default even if it could not be stored.
uint32_t Missing(RegistryAccess& registry, std::string_view key, std::string_view name, uint32_t defaultValue) {
  Error(702, std::string(key) + std::string(name), Error::WARNING);
  // A value of another type is not ours to overwrite.
  if (registry.LastType() == 0) registry.WriteDword(key, name, defaultValue);
  return defaultValue;
}

}  // namespace

bool ReadSwitch(RegistryAccess& registry, std::string_view key, std::string_view name) {
  return ReadValue(registry, key, name, 0) != 0;
}

uint32_t ReadValue(RegistryAccess& registry, std::string_view key, std::string_view name, uint32_t defaultValue) {
  uint32_t value = 0;
  if (registry.ReadDword(key, name, value, true)) return value;
  return Missing(registry, key, name, defaultValue);
}

uint32_t ReadBounded(RegistryAccess& registry, std::string_view key, std::string_view name, uint32_t defaultValue,
                     uint32_t minimum, uint32_t maximum) {
  uint32_t value = 0;
  if (registry.ReadDwordBounded(key, name, value, minimum, maximum)) return value;
  // The default is returned as given, not clamped, so callers must pass one inside the range.
  return Missing(registry, key, name, defaultValue);
}

}  // namespace automation_settings
