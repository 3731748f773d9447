#include "app/RegistryServices.h"


#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "platform/FileOps.h"
#include "platform/Numbers.h"
#include "platform/Path.h"
#include "platform/Registry.h"

namespace {

constexpr const char kSettingsRoot[] = "Software\\Corvane\\Halvane";
constexpr int kMaxSaveFiles = 100000;      // a folder that full is not searched further

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Refuses a registry request of the GUI outside the settings root, with a report.
bool CheckSettingsKey(std::string_view key, const char* operation) {
  if (RegistryServices::IsSettingsKey(key)) return true;
  Error(Error::WARNING, 2036, -1, "%s refused: \"%.*s\" is not below \"Software\\Corvane\\Halvane\\\"", operation,
        static_cast<int>(std::min<size_t>(key.size(), 512)), key.data());
  return false;
}

std::string SaveFolderPath() { return platform::ToLinuxPath(RegistryServices::kRegistrySaveFolder); }

// The file's creation time where the file system keeps one, else its last change.
std::string CreationDateText(const std::string& path) {
  int64_t birth = 0;
  if (!platform::GetFileBirthTime(path, birth)) return "unknown";
  const time_t seconds = static_cast<time_t>(birth);
  struct tm local {};
  if (localtime_r(&seconds, &local) == nullptr) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%02d/%02d/%d  %02d:%02d", local.tm_mday, local.tm_mon + 1, local.tm_year + 1900,
                local.tm_hour, local.tm_min);
  return text;
}

}  // namespace

bool RegistryServices::IsSettingsKey(std::string_view key) {
  const std::string normalised = platform::RegistryStore::NormaliseKey(key);
  const std::string_view root(kSettingsRoot);
  if (normalised.size() < root.size()) return false;
  if (!EqualsIgnoringCase(std::string_view(normalised).substr(0, root.size()), root)) return false;
  return normalised.size() == root.size() || normalised[root.size()] == '\\';
}

std::string RegistryServices::ReadRegistryValue(const RegistryRequest& request) const {
  if (!CheckSettingsKey(request.key, "Registry read")) return {};
  RegistryAccess registry;
  if (request.type == 1) {
    std::string text;
    return registry.ReadString(request.key, request.valueName, text, true) ? text : std::string();
  }
  uint32_t value = 0;
  if (!registry.ReadDword(request.key, request.valueName, value, true)) return {};
  char text[16];
  std::snprintf(text, sizeof text, "%d", static_cast<int32_t>(value));
  return text;
}

bool RegistryServices::KeyExists(const RegistryRequest& request) const {
  if (!CheckSettingsKey(request.key, "Registry key test")) return false;
  return RegistryAccess().KeyExists(request.key);
}

bool RegistryServices::WriteRegistryValue(const RegistryRequest& request) const {
  if (!CheckSettingsKey(request.key, "Registry write")) return false;
  // Such a name would be stored, and every later save would write a file that its own
  // restore refuses whole.
  if (!platform::RegistryStore::IsStorableName(request.key) ||
      !platform::RegistryStore::IsStorableName(request.valueName)) {
    Error(Error::WARNING, 2036, -1, "Registry write refused: a key or value name below \"%.*s\" holds CR, LF or NUL",
          static_cast<int>(std::min<size_t>(request.key.size(), 512)), request.key.c_str());
    return false;
  }
  RegistryAccess registry;
  if (request.type == 1) return registry.WriteString(request.key, request.valueName, request.value);
  return registry.WriteDword(request.key, request.valueName, static_cast<uint32_t>(platform::WinAtoi(request.value)));
}

bool RegistryServices::DeleteRegistryKey(const RegistryRequest& request) const {
  if (!CheckSettingsKey(request.key, "Registry delete")) return false;
  // An empty name would name the parent itself (the whole settings root, at worst).
  const std::string name = platform::RegistryStore::NormaliseKey(request.valueName);
  if (name.empty() || name == "." || name == "..") {
    Error(Error::WARNING, 2036, -1, "Registry delete refused: no key named below \"%s\"", request.key.c_str());
    return false;
  }
  return RegistryAccess().DeleteKey(request.key, name);
}

bool RegistryServices::SaveRegistryKey(const std::string& comment) const {
  const std::string folder = SaveFolderPath();
  if (!platform::MakeDirectories(folder)) {
    Error(Error::WARNING, 2029, -1, "Registry save: the folder \"%s\" cannot be made", folder.c_str());
    return false;
  }
  for (int n = 0; n < kMaxSaveFiles; ++n) {
    char name[512];
    std::snprintf(name, sizeof name, kRegistrySaveFilePattern, kRegistrySaveFolder, n);
    if (platform::FileExists(platform::ToLinuxPath(name))) continue;
    return RegistryAccess().SaveKey(kRegistryRootKey, name, comment);
  }
  Error(Error::WARNING, 2029, -1, "Registry save: no free save file name in \"%s\"", folder.c_str());
  return false;
}

bool RegistryServices::RestoreRegistryKey(const std::string& fileName) const {
  // A plain file name of the save folder, nothing that reaches beyond it.
  if (!platform::IsPlainFileName(fileName) || fileName.find("..") != std::string::npos) {
    Error(Error::WARNING, 2036, -1, "Registry restore refused: \"%s\" is not a file name of the save folder",
          fileName.c_str());
    return false;
  }
  return RegistryAccess().RestoreKey(kRegistryRootKey, std::string(kRegistrySaveFolder) + fileName);
}

bool RegistryServices::GetRegistrySaveFiles(std::vector<REGISTRYSAVEFILESTRUCT>& files) const {
  constexpr std::string_view kPrefix = "VeltrumRegistry";
  const std::string folder = SaveFolderPath();
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) continue;
    const std::string name = it->path().filename().string();
    // The pattern matches without regard to case; the name must also hold the exact spelling.
    if (name.size() < kPrefix.size() || !EqualsIgnoringCase(std::string_view(name).substr(0, kPrefix.size()), kPrefix))
      continue;
    if (name.find(kPrefix) == std::string::npos) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
  });
  for (const std::string& name : names) {
    REGISTRYSAVEFILESTRUCT entry;
    entry.fileName = name;
    entry.fileName2 = name;
    entry.comment = "Not inplemented!";
    entry.creationDate = CreationDateText(folder + "/" + name);
    files.push_back(std::move(entry));
  }
  return true;
}

bool RegistryServices::ListRegistryKeys(const std::string& key, std::vector<std::string>& names) const {
  names.clear();
  if (!CheckSettingsKey(key, "Registry key listing")) return false;
  std::shared_ptr<platform::RegistryStore> store = platform::RegistryStore::Default();
  if (!store || !store->KeyExists(platform::Hive::LocalMachine, key)) {
    Error(Error::WARNING, 312, -1, "Registrypath: %s", key.c_str());
    return false;
  }
  // Every name, however long: a fixed name buffer would end the listing at a long one.
  names = store->SubKeys(platform::Hive::LocalMachine, key);
  return true;
}

bool RegistryServices::ListRegistryValues(const std::string& key, std::vector<std::string>& names) const {
  names.clear();
  if (!CheckSettingsKey(key, "Registry value listing")) return false;
  std::shared_ptr<platform::RegistryStore> store = platform::RegistryStore::Default();
  if (!store || !store->KeyExists(platform::Hive::LocalMachine, key)) {
    Error(Error::WARNING, 312, -1, "Registrypath: %s", key.c_str());
    return false;
  }
  for (platform::RegValue& value : store->Values(platform::Hive::LocalMachine, key))
    names.push_back(std::move(value.name));
  return true;
}
