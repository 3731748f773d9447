#include "program/StripViewerSettings.h"

#include "app/Error.h"
#include "app/LogFile.h"
#include "app/RegistryAccess.h"
#include "pellucidcom/CPellucidSender.h"
#include "platform/Socket.h"

StripViewerSettings StripViewerSettings::Read() {
  StripViewerSettings settings{PellucidEndpoint::kDefaultAddress, PellucidEndpoint::kDefaultPort};
  RegistryAccess registry;

  std::string address;
  if (!registry.ReadString(kRegistryRootKey, kAddressValue, address, true)) {
    registry.WriteString(kRegistryRootKey, kAddressValue, settings.address);
  } else if (platform::IsIPv4Address(address)) {
    settings.address = address;
  } else {
    Error(702,
          std::string(kAddressValue) + " \"" + LogFile::EscapeControls(address) + "\" is no IPv4 address; " +
              settings.address + " is used",
          Error::WARNING);
    registry.WriteString(kRegistryRootKey, kAddressValue, settings.address);
  }

  uint32_t port = 0;
  if (!registry.ReadDword(kRegistryRootKey, kPortValue, port, true)) {
    registry.WriteDword(kRegistryRootKey, kPortValue, settings.port);
  } else if (port >= 1 && port <= 65535) {
    settings.port = static_cast<uint16_t>(port);
  } else {
    Error(702,
          std::string(kPortValue) + " = " + std::to_string(port) + " is outside 1..65535; " +
              std::to_string(settings.port) + " is used",
          Error::WARNING);
    registry.WriteDword(kRegistryRootKey, kPortValue, settings.port);
  }
  return settings;
}

StripViewerSettings StripViewerSettings::Apply() {
  StripViewerSettings settings = Read();
  CPellucidSender::SetDestination(settings.address, settings.port);
  return settings;
}
