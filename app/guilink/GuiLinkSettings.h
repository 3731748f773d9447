// GuiLinkSettings: the registry values of the GUI link, read once when the listeners
// and the message processor are built. Each value lives under the root key; a missing
// or unusable value is replaced by its default, which is written back (an unusable one
// is reported first, 1205 WARNING, naming the value).
//
//   "GUIBindAddress"             REG_SZ  dotted IPv4 address the listeners bind; default
//                                        "127.0.0.1" (the operator GUI runs on this computer)
//   "GUIPort1", "GUIPort2"       DWORD   the two listening ports; defaults 5001 and 5002
//                                        (0 binds a free port, which tests use)
//   "GUIMaxFrameLength[bytes]"   DWORD   largest accepted frame length field; default 16 MiB
//   "MaxCommandThreads"          DWORD   user commands that may run at once; default 32
//   "GUIListenBacklog"           DWORD   connects the kernel holds per port before they are
//                                        taken; default 16
//   "GUIFirstBytesBound[ms]"     DWORD   how long an accepted client may stay silent before it
//                                        is closed unheard; default 5000
//
// Read on any thread (each call makes its own RegistryAccess).
#pragma once
#include <cstdint>
#include <string>

struct GuiLinkSettings {
  static constexpr const char* kDefaultBindAddress = "127.0.0.1";
  static constexpr uint16_t kDefaultPorts[2] = {5001, 5002};
  static constexpr uint32_t kDefaultMaxFrameLength = 16u * 1024u * 1024u;
  static constexpr uint32_t kDefaultMaxCommandThreads = 32;
  static constexpr uint32_t kDefaultBacklog = 16;
  static constexpr uint32_t kDefaultFirstBytesMs = 5000;

  std::string bindAddress = kDefaultBindAddress;
  uint16_t ports[2] = {kDefaultPorts[0], kDefaultPorts[1]};
  uint32_t maxFrameLength = kDefaultMaxFrameLength;
  uint32_t maxCommandThreads = kDefaultMaxCommandThreads;
  uint32_t backlog = kDefaultBacklog;
  uint32_t firstBytesMs = kDefaultFirstBytesMs;

  // Reads every value (defaults written back for the missing ones).
  static GuiLinkSettings Read();
  // Only "MaxCommandThreads" (the message processor's bound).
  static uint32_t ReadMaxCommandThreads();
};
