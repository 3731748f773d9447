// HeadSettings: the reads of a head part's registry values that write a missing value
// back with its default (the shutter, the light source). Keys are full paths below
// HKEY_LOCAL_MACHINE ending in a backslash. Any thread; nothing is kept.
#pragma once
#include <cstdint>
#include <string>

class RegistryAccess;

// The DWORD key\name. When it cannot be read, byDefault is written back and returned;
// with a code other than 0 that is reported as Error (code, key + name, level).
uint32_t ReadSettingDword(const std::string& key, const char* name, uint32_t byDefault, int32_t code = 0,
                          uint32_t level = 0);
// The DWORD key\name bounded to minimum..maximum (a value outside is clamped with the
// registry's report). When it cannot be read, byDefault is written back, 402 is reported
// at level with info, and byDefault returned.
uint32_t ReadBoundedSettingDword(const std::string& key, const char* name, uint32_t minimum, uint32_t maximum,
                                 uint32_t byDefault, const std::string& info, uint32_t level);
// The DWORD key\name through registry; when it cannot be read, byDefault is written back,
// 402 is reported at level with info, and byDefault returned.
uint32_t DwordSetting(RegistryAccess& registry, const std::string& key, const char* name, uint32_t byDefault,
                      const std::string& info, uint32_t level);
// A float held as text; a missing value or one without a leading number is written back
// with the default in format and answers false.
bool FloatText(RegistryAccess& registry, const std::string& key, const char* name, float& out, float byDefault,
               const char* format);
