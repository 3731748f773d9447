// OWPointReader: reads the settings of one 1-Wire I/O point for OWTempSensor and
// OWADConverter. Every read that finds nothing throws Error 3200 FATAL with the key
// directly followed by the value name; WrongValue throws the key followed by
// "<name>: wrong value". Keys are created when missing. One thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include "app/RegistryAccess.h"
#include "fieldio/onewire/OneWireKit.h"

class OWPointReader {
 public:
  // pointKey below "IO-Config\"; the full key gets a trailing "\".
  explicit OWPointReader(const std::string& pointKey);

  const std::string& Key() const { return key_; }
  uint32_t Dword(std::string_view name);
  std::string Text(std::string_view name);
  float Float(std::string_view name);
  // Exactly eight bytes; another size is a wrong value.
  OneWireRom Rom(std::string_view name);
  // "MessageLevel", which must have one of the bits 1, 2, 4.
  int MessageLevel();
  [[noreturn]] void WrongValue(std::string_view name) const;

 private:
  [[noreturn]] void Missing(std::string_view name) const;

  RegistryAccess registry_;
  std::string key_;
};
