#include "app/guilink/GuiLinkSettings.h"

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "platform/Socket.h"

namespace {

uint32_t ReadDwordOrDefault(RegistryAccess& registry, const char* name, uint32_t defaultValue,
                            uint32_t minimum, uint32_t maximum) {
  uint32_t value = 0;
  if (registry.ReadDword(kRegistryRootKey, name, value, true)) {
    if (value >= minimum && value <= maximum) return value;
    Error(Error::WARNING, 1205, -1, "GUI-Communication: registry value \"%s\" = %u is outside %u..%u; %u is used.",
          name, value, minimum, maximum, defaultValue);
  }
  registry.WriteDword(kRegistryRootKey, name, defaultValue);
  return defaultValue;
}

}  // namespace

GuiLinkSettings GuiLinkSettings::Read() {
  GuiLinkSettings settings;
  RegistryAccess registry;

  std::string address;
  if (registry.ReadString(kRegistryRootKey, "GUIBindAddress", address, true)) {
    if (platform::IsIPv4Address(address)) {
      settings.bindAddress = address;
    } else {
      Error(Error::WARNING, 1205, -1,
            "GUI-Communication: registry value \"GUIBindAddress\" is no IPv4 address; %s is used.",
            kDefaultBindAddress);
      registry.WriteString(kRegistryRootKey, "GUIBindAddress", kDefaultBindAddress);
    }
  } else {
    registry.WriteString(kRegistryRootKey, "GUIBindAddress", kDefaultBindAddress);
  }

  settings.ports[0] = static_cast<uint16_t>(ReadDwordOrDefault(registry, "GUIPort1", kDefaultPorts[0], 0, 65535));
  settings.ports[1] = static_cast<uint16_t>(ReadDwordOrDefault(registry, "GUIPort2", kDefaultPorts[1], 0, 65535));
  // A frame needs 21 bytes after its length field; below that nothing could be accepted.
  settings.maxFrameLength =
      ReadDwordOrDefault(registry, "GUIMaxFrameLength[bytes]", kDefaultMaxFrameLength, 21, 0x7FFFFFFF);
  settings.maxCommandThreads = ReadMaxCommandThreads();
  settings.backlog = ReadDwordOrDefault(registry, "GUIListenBacklog", kDefaultBacklog, 1, 4096);
  settings.firstBytesMs = ReadDwordOrDefault(registry, "GUIFirstBytesBound[ms]", kDefaultFirstBytesMs, 1, 600000);
  return settings;
}

uint32_t GuiLinkSettings::ReadMaxCommandThreads() {
  RegistryAccess registry;
  return ReadDwordOrDefault(registry, "MaxCommandThreads", kDefaultMaxCommandThreads, 1, 1024);
}
