// ComNameTable: the one way from a serial port name of the settings ("COM3") to a
// terminal device of this computer. Port names come from the registry, which the GUI
// can edit, so a name never reaches open() itself: it must be "COM<n>" (any case,
// 1 <= n <= 256, no leading zero; the device form "\\.\COM<n>" is accepted too), and
// its device is the REG_SZ value "COM<n>" under kKey. A missing value is written back
// with the default /dev/ttyS<n-1> (COM3 is /dev/ttyS2). The device must be an absolute
// path without "." or ".." parts; whoever opens it checks that it is a terminal.
// Safe from any thread.
#pragma once
#include <string>
#include <string_view>

class ComNameTable {
 public:
  static constexpr char kKey[] = "Software\\Corvane\\Halvane\\IO-Config\\ComPorts\\";
  static constexpr int kMaxNumber = 256;

  // n of a COM name, -1 for anything else.
  static int ComNumber(std::string_view name);
  // "/dev/ttyS<n-1>".
  static std::string DefaultDevice(int number);
  // True for an absolute path of plain parts (no "." or "..", no empty part, no
  // control characters), at most 4095 bytes.
  static bool IsDevicePath(std::string_view path);
  // The device of a port name; empty with a reason in *why when the name is no COM name
  // or its table entry is not a device path.
  static std::string DevicePath(std::string_view name, std::string* why);
};
