// HostName: the name of the computer the process runs on, for the reports and records
// that name the machine's computer.
//
// Threads: any thread.
#pragma once
#include <string>

namespace platform {

// The whole host name (a Linux name may be longer than the 15 characters of a Windows
// computer name); empty (last error set) when it cannot be read.
std::string GetHostName();

}  // namespace platform
