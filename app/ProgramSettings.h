// ProgramSettings: the registry's changes to the table of programs the system starts
// (platform::ProgramTable: ping, telnet, ipconfig, notepad, javaw, shutdown, regedit).
// Each REG_MULTI_SZ value under "Programs\" (below the root key) names a Windows program
// and holds the argument vector that replaces its entry, one argument a string:
//
//   "shutdown" = "echo", "power-off skipped"     (the simulated machine never powers off)
//   "telnet"   = "x-terminal-emulator", "-e", "telnet", "--"
//
// The caller's own arguments still follow the vector. A value of another type or without
// any argument is reported (702 WARNING with its path) and the entry stays as it was.
// Read once at start-up, on the main thread.
#pragma once
#include <string>

namespace ProgramSettings {

inline constexpr const char* kKey = "Programs\\";

// Applies every value under the key; the number of entries replaced.
int Apply();

}  // namespace ProgramSettings
