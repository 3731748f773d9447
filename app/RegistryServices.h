// RegistryServices: the GUI's registry services, acting only below the settings root. A
// request outside it is refused (2036 WARNING) with the failure result.
//
// Lifetime: owned by the Kommunikator; holds no state of its own, every call opens its own
// registry access. Locking: none here; the registry store serialises its users, so every
// call may run on any thread.
#pragma once
#include <string>
#include <string_view>
#include <vector>
#include "app/RegistryRequest.h"

class RegistryServices {
 public:
  // Type 1: the text value (key created), else the DWORD as "%d"; empty when missing.
  std::string ReadRegistryValue(const RegistryRequest& request) const;
  bool KeyExists(const RegistryRequest& request) const;
  // Type 1: the value text as a text value; else atoi of it as a DWORD. Key created.
  bool WriteRegistryValue(const RegistryRequest& request) const;
  // Deletes the key named by valueName below key, with all its sub-keys and values. An
  // empty name, "." or ".." is refused.
  bool DeleteRegistryKey(const RegistryRequest& request) const;
  // Saves the whole settings root into the first free "VeltrumRegistry%i.reg" of the save
  // folder (created when missing), with the comment.
  bool SaveRegistryKey(const std::string& comment) const;
  // Restores a file of the save folder. A name with a separator, a drive colon or ".."
  // is refused (2036 WARNING) and restores nothing; the editor itself accepts only keys
  // below the settings root.
  bool RestoreRegistryKey(const std::string& fileName) const;
  // Appends one entry per save file of the folder (sorted by name); true.
  bool GetRegistrySaveFiles(std::vector<REGISTRYSAVEFILESTRUCT>& files) const;
  // The names of all of key's sub-keys and of all its values, in the store's order (read
  // only). A key that does not exist: 312 WARNING "Registrypath: %s", false.
  bool ListRegistryKeys(const std::string& key, std::vector<std::string>& names) const;
  bool ListRegistryValues(const std::string& key, std::vector<std::string>& names) const;

  // The save folder, "..\Head\ConfigSave\" of the working directory.
  static constexpr const char kRegistrySaveFolder[] = "..\\Head\\ConfigSave\\";
  static constexpr const char kRegistrySaveFilePattern[] = "%sVeltrumRegistry%i.reg";
  // True for a key at or below the settings root (after the store's normalisation).
  static bool IsSettingsKey(std::string_view key);
};
