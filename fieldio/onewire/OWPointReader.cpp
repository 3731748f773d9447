#include "fieldio/onewire/OWPointReader.h"

#include "app/Error.h"
#include "platform/Registry.h"

OWPointReader::OWPointReader(const std::string& pointKey)
    : key_(std::string("Software\\Corvane\\Halvane\\IO-Config\\") + pointKey) {
  if (key_.back() != '\\') key_ += '\\';
}

void OWPointReader::Missing(std::string_view name) const {
  throw Error(3200, key_ + std::string(name), Error::FATAL);
}

void OWPointReader::WrongValue(std::string_view name) const {
  throw Error(3200, key_ + std::string(name) + ": wrong value", Error::FATAL);
}

uint32_t OWPointReader::Dword(std::string_view name) {
  uint32_t value = 0;
  if (!registry_.ReadDword(key_, name, value, true)) Missing(name);
  return value;
}

std::string OWPointReader::Text(std::string_view name) {
  std::string value;
  if (!registry_.ReadString(key_, name, value, true)) Missing(name);
  return value;
}

float OWPointReader::Float(std::string_view name) {
  float value = 0.0f;
  if (!registry_.ReadFloat(key_, name, value)) Missing(name);
  return value;
}

OneWireRom OWPointReader::Rom(std::string_view name) {
  uint8_t buffer[RegistryAccess::kTextBufferSize] = {};
  RegistryAccess fresh;  // its last type tells a value of another size from none at all
  const bool read = fresh.ReadBinary(key_, name, buffer, sizeof buffer, true);
  if (!read && fresh.LastType() != platform::REG_BINARY) Missing(name);
  if (!read || fresh.LastSize() != 8) WrongValue(name);
  OneWireRom rom{};
  for (size_t i = 0; i < rom.size(); ++i) rom[i] = buffer[i];
  return rom;
}

int OWPointReader::MessageLevel() {
  const uint32_t level = Dword("MessageLevel");
  if ((level & (Error::INFO | Error::WARNING | Error::FATAL)) == 0) WrongValue("MessageLevel");
  return static_cast<int>(level);
}
