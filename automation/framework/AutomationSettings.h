// AutomationSettings: the DWORD settings of the automation modules, read with their
// default: a missing value is reported 702 WARNING with the full key and name and its
// default written back; a value of another type is reported the same way and left for
// a hand to mend (the default is used). Bounded values outside their range are reported
// by the bounded read and clamped (not written back).
#pragma once
#include <cstdint>
#include <string_view>

class RegistryAccess;

namespace automation_settings {

// True for any value but 0; missing: false.
bool ReadSwitch(RegistryAccess& registry, std::string_view key, std::string_view name);
uint32_t ReadValue(RegistryAccess& registry, std::string_view key, std::string_view name, uint32_t defaultValue);
uint32_t ReadBounded(RegistryAccess& registry, std::string_view key, std::string_view name, uint32_t defaultValue,
                     uint32_t minimum, uint32_t maximum);

}  // namespace automation_settings
