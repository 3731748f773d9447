#include "fieldio/serial/ComNameTable.h"

#include "app/RegistryAccess.h"

namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

int ComNameTable::ComNumber(std::string_view name) {
  if (name.substr(0, 4) == "\\\\.\\") name.remove_prefix(4);
  if (name.size() < 4 || !EqualsNoCase(name.substr(0, 3), "COM")) return -1;
  const std::string_view digits = name.substr(3);
  if (digits.size() > 3 || digits[0] == '0') return -1;
  int number = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return -1;
    number = number * 10 + (c - '0');
  }
  return number >= 1 && number <= kMaxNumber ? number : -1;
}

std::string ComNameTable::DefaultDevice(int number) {
  return "/dev/ttyS" + std::to_string(number - 1);
}

bool ComNameTable::IsDevicePath(std::string_view path) {
  if (path.size() < 2 || path.size() > 4095 || path[0] != '/') return false;
  for (const char c : path) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string ComNameTable::DevicePath(std::string_view name, std::string* why) {
  const int number = ComNumber(name);
  if (number < 0) {
    if (why) *why = "not a COM port name";
    return {};
  }
  const std::string valueName = "COM" + std::to_string(number);
  RegistryAccess registry;
  std::string device;
  if (!registry.ReadString(kKey, valueName, device, true)) {
    device = DefaultDevice(number);
    registry.WriteString(kKey, valueName, device);
  }
  if (!IsDevicePath(device)) {
    if (why) *why = "the device of " + valueName + " is not an absolute device path";
    return {};
  }
  return device;
}
