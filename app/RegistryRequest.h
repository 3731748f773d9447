// The records of the GUI's registry services (Kommunikator::ReadRegistryValue and the
// others): one request, and one entry of the list of registry save files. Plain values.
#pragma once
#include <cstdint>
#include <string>

// One registry request of the GUI. key is a full path below HKEY_LOCAL_MACHINE; the
// services act only below the settings root "Software\Corvane\Halvane\".
struct RegistryRequest {
  std::string key;
  std::string valueName;
  int32_t type = 0;  // 1: a text value; anything else: a DWORD
  std::string value;
};

// One registry save file of the save folder.
struct REGISTRYSAVEFILESTRUCT {
  std::string fileName;
  std::string fileName2;  // the same name again
  std::string comment;
  std::string creationDate;  // "%02d/%02d/%d  %02d:%02d" local time, or "unknown"
};
