// IOTestPoints: writes I/O point descriptions under "IO-Config\" for the tests of the
// field I/O (header-only, not part of any library). Use with app/TestEnvironment.h.
// Writing a point again replaces all its values (a default not given is removed).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include "app/RegistryAccess.h"
#include "fieldio/IOEngine.h"

struct PointShape {
  std::string path = "Test";
  std::string name;
  int32_t type = ModuleType::IBS_DIGITALIN;
  int32_t node = 0;
  int32_t bit = 1;
  int32_t width = 2;  // "ModuleByteCnt"
  bool active = true;
  bool invert = false;
  std::optional<uint32_t> defaultVal;           // digital "DefaultVal"
  std::optional<std::string> defaultText;       // analog "DefaultVal"
  std::string base = "0";
  std::string scale = "1";
  uint32_t cutBottomBits = 0;
  uint32_t version = 0;
};

// The key of a point: "IO-Config\" + path + "\" + name.
inline std::string PointKey(const PointShape& p) {
  std::string key = IOEngine::kIOConfigKey + p.path;
  if (!p.path.empty() && key.back() != '\\') key += '\\';
  return key + p.name;
}

// A point of type on node and bit (default value 0).
inline PointShape IOPoint(const std::string& path, const std::string& name, int32_t type, int32_t node, int32_t bit) {
  PointShape p;
  p.path = path;
  p.name = name;
  p.type = type;
  p.node = node;
  p.bit = bit;
  p.defaultVal = 0;
  return p;
}

inline void WritePoint(const PointShape& p) {
  RegistryAccess r;
  const std::string key = PointKey(p);
  r.WriteDword(key, "Version", p.version);
  r.WriteDword(key, "Type", static_cast<uint32_t>(p.type));
  r.WriteDword(key, "Node", static_cast<uint32_t>(p.node));
  r.WriteDword(key, "ModuleByteCnt", static_cast<uint32_t>(p.width));
  r.WriteDword(key, "IsActive", p.active ? 1 : 0);
  r.WriteDword(key, "Bit", static_cast<uint32_t>(p.bit));
  r.WriteDword(key, "Invert", p.invert ? 1 : 0);
  r.WriteString(key, "Base", p.base);
  r.WriteString(key, "Scale", p.scale);
  r.WriteDword(key, "cutBottomBits", p.cutBottomBits);
  r.DeleteValue(key, "DefaultVal");
  if (p.defaultVal) r.WriteDword(key, "DefaultVal", *p.defaultVal);
  if (p.defaultText) r.WriteString(key, "DefaultVal", *p.defaultText);
}

// An Interbus digital input or output with "DefaultVal" 0.
inline void WriteDigitalPoint(const std::string& path, const std::string& name, bool input, int32_t node,
                              int32_t bit, bool active = true) {
  PointShape p;
  p.path = path;
  p.name = name;
  p.type = input ? ModuleType::IBS_DIGITALIN : ModuleType::IBS_DIGITALOUT;
  p.node = node;
  p.bit = bit;
  p.active = active;
  p.defaultVal = 0;
  WritePoint(p);
}

// Analog alarm values of types 0 and 8.
inline void WriteLevels(const PointShape& p, uint32_t upper, uint32_t lower, uint32_t messageLevel) {
  RegistryAccess r;
  const std::string key = PointKey(p);
  r.WriteDword(key, "UpperLevel", upper);
  r.WriteDword(key, "LowerLevel", lower);
  r.WriteDword(key, "MessageLevel", messageLevel);
}

// "InterbusDeviceName" and "InterbusFreq[Hz]" under the I/O configuration key.
inline void ConfigureInterbus(const std::string& deviceName = "IBS_PCI_SC/I-T",
                              std::optional<std::string> frequency = "50") {
  RegistryAccess r;
  r.WriteString(IOEngine::kIOConfigKey, "InterbusDeviceName", deviceName);
  if (frequency) r.WriteString(IOEngine::kIOConfigKey, "InterbusFreq[Hz]", *frequency);
}
