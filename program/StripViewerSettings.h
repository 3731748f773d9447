// StripViewerSettings: where the process's strip viewer sender (PellucidCom) sends its
// records, read from the registry once at start-up and handed to the library before any
// head reports a strip. Each value lives under the root key; a missing or unusable value
// is replaced by its default, which is written back (an unusable one is reported first,
// 702 WARNING, naming the value).
//
//   "StripViewerAddress"  REG_SZ  dotted IPv4 address of the viewer; default "127.0.0.1"
//                                 (the viewer runs on this computer)
//   "StripViewerPort"     DWORD   1..65535; default 10666
//
// Main thread, at start-up.
#pragma once
#include <cstdint>
#include <string>

struct StripViewerSettings {
  static constexpr const char* kAddressValue = "StripViewerAddress";
  static constexpr const char* kPortValue = "StripViewerPort";

  std::string address;
  uint16_t port = 0;

  // Reads both values (defaults written back where needed).
  static StripViewerSettings Read();
  // Reads them and sets the sender's destination (CPellucidSender::SetDestination).
  static StripViewerSettings Apply();
};
