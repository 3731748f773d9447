#include "app/ProgramSettings.h"

#include <vector>

#include "app/Error.h"
#include "app/LogFile.h"
#include "app/RegistryAccess.h"
#include "platform/Process.h"
#include "platform/Registry.h"

namespace ProgramSettings {

int Apply() {
  std::shared_ptr<platform::RegistryStore> store = platform::RegistryStore::Default();
  if (!store) return 0;
  const std::string key = std::string(kRegistryRootKey) + kKey;
  int applied = 0;
  for (const platform::RegValue& value : store->Values(platform::Hive::LocalMachine, key)) {
    std::vector<std::string> argv;
    if (value.type == platform::REG_MULTI_SZ) {
      // Strings end with a NUL each; the list with an empty one.
      size_t start = 0;
      while (start < value.data.size()) {
        size_t end = value.data.find('\0', start);
        if (end == std::string::npos) end = value.data.size();
        if (end == start) break;
        argv.push_back(value.data.substr(start, end - start));
        start = end + 1;
      }
    }
    if (argv.empty()) {
      Error(702, std::string(kKey) + LogFile::EscapeControls(value.name) + ": no REG_MULTI_SZ with a program",
            Error::WARNING);
      continue;
    }
    platform::ProgramTable::Instance().Set(value.name, std::move(argv));
    ++applied;
  }
  return applied;
}

}  // namespace ProgramSettings
