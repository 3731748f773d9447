#include "automation/framework/AutomationLog.h"

#include <cstdint>

#include "app/Error.h"
#include "app/LogFile.h"
#include "app/RegistryAccess.h"

std::string AutomationLog::Line(std::string_view text) {
  // An Error made without a code reports nothing; it only takes the time, and its time
  // text is the one form of date and time the program's logs share.
  std::string line = Error().GetTimeText();
  line += ',';
  line += text;
  return line;
}

void AutomationLog::WriteLine(std::string_view text) {
  const std::string line = Line(text);
  LogFile log(kPath, kRegistryRootKey);
  if (log.is_open()) log << line << '\n';
}

bool AutomationLog::ReadLogAllStateTimes() {
  RegistryAccess registry;
  uint32_t value = 0;
  if (registry.ReadDword(kKey, kLogAllStateTimes, value, true)) return value != 0;
  if (registry.LastType() != 0) {
    // Present but not a 4-byte DWORD: not ours to overwrite.
    Error(702, std::string(kKey) + kLogAllStateTimes, Error::WARNING);
    return false;
  }
  Error(702, std::string("Automation\\") + kLogAllStateTimes, Error::INFO);
  registry.WriteDword(kKey, kLogAllStateTimes, 0);
  return false;
}
