// Registry save files: "Windows Registry Editor Version 5.00" (UTF-16LE with BOM, CRLF)
// written by Export; Parse reads that form, UTF-8 files of the same form, and REGEDIT4.
// Import applies a parsed file all or nothing and only below an allowed root.
#pragma once
#include <string>
#include <vector>
#include "platform/Registry.h"

namespace platform {

// The root below which imports are accepted.
constexpr const char* kRegistryImportRoot = "HKEY_LOCAL_MACHINE\\Software\\Corvane\\Halvane";

// Text of the export of one key and its sub-keys (full name "HKEY_LOCAL_MACHINE\...") as
// the bytes of the file (UTF-16LE with BOM). False when the key does not exist.
bool ExportRegFile(RegistryStore& store, const std::string& fullKey, std::string& fileBytes,
                   std::string* error = nullptr);
// Parses file bytes into changes. False with a message on malformed input.
bool ParseRegFile(const std::string& fileBytes, std::vector<RegistryStore::Change>& changes,
                  std::string* error = nullptr);
// Parses, checks every key lies below allowedRoot (empty: no check) and applies all or nothing.
bool ImportRegFile(RegistryStore& store, const std::string& fileBytes, const std::string& allowedRoot,
                   std::string* error = nullptr);

// Splits "HKEY_LOCAL_MACHINE\a\b" (or HKLM, HKEY_CLASSES_ROOT, HKCR) into hive and key.
bool SplitFullKey(const std::string& fullKey, Hive& hive, std::string& key);

}  // namespace platform
