// PlateStoreRegistry: registry snippets and read-back for the tests of cassettes and
// magazines. Snippets are the lines of a registry save file ("[key]" and "name"=data)
// below HKEY_LOCAL_MACHINE\Software\Corvane\Halvane\, imported all or nothing; the read-back
// opens a second connection to the registry file, so what a test sees is what the store
// holds for any other reader. For tests only (header-only).
#pragma once
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/RegFile.h"
#include "platform/Registry.h"

namespace platestore {

inline const std::string kRoot = "Software\\Corvane\\Halvane\\";
inline const std::string kMagazineKey = kRoot + "Automation\\Magazine\\";

inline std::string CassetteKey(int n) { return kMagazineKey + "Cassette" + std::to_string(n) + "\\"; }
inline std::string MirrorKey(int n) { return kRoot + "Backup\\Automation\\3584" + std::to_string(n) + "\\"; }
// stack 0 or 1: the key Stack1\ or Stack2\ of cassette n.
inline std::string StackKey(int n, int stack) { return CassetteKey(n) + "Stack" + std::to_string(stack + 1) + "\\"; }

// The values of one key as "name"=data lines, in order; Set replaces a value in place.
class RegValues {
 public:
  RegValues() = default;
  RegValues(std::initializer_list<std::pair<std::string, std::string>> values) : values_(values) {}
  RegValues& Set(const std::string& name, const std::string& data) {
    for (auto& v : values_)
      if (v.first == name) {
        v.second = data;
        return *this;
      }
    values_.emplace_back(name, data);
    return *this;
  }
  RegValues& Drop(const std::string& name) {
    for (auto it = values_.begin(); it != values_.end(); ++it)
      if (it->first == name) {
        values_.erase(it);
        break;
      }
    return *this;
  }
  // The lines of key (a path below HKEY_LOCAL_MACHINE) with these values.
  std::string Block(const std::string& key) const {
    std::string path = key;
    while (!path.empty() && path.back() == '\\') path.pop_back();
    std::string text = "[HKEY_LOCAL_MACHINE\\" + path + "]\n";
    for (const auto& [name, data] : values_) text += "\"" + name + "\"=" + data + "\n";
    return text + "\n";
  }

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

inline std::string Text(const std::string& s) { return "\"" + s + "\""; }
inline std::string Dword(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "dword:%08x", v);
  return buf;
}

// A complete standard cassette: auto program 3, dock 1, module 0, moved in, sensor id
// 1 active, 12 plates.
inline RegValues StandardCassette(int n) {
  return RegValues{{"AutoProgram", Text("3")},
                   {"DockIndex", Text("1")},
                   {"Name", Text("Cassette " + std::to_string(n))},
                   {"Platelayout", Text("layout")},
                   {"Plates low warning level", Text("5")},
                   {"AutomationModule", Dword(0)},
                   {"Moved In", Dword(1)},
                   {"NoPaper[bool]", Dword(0)},
                   {"MovedInSensor IsActive[bool]", Dword(1)},
                   {"MovedInSensor SensorID", Dword(1)},
                   {"PlatesEmpty[bool]", Dword(0)},
                   {"ActiveStartTime", Text("20251201120000")},
                   {"Plate Count", Text("12")}};
}

// The cassette key of a multi-stack cassette (its stacks are keys of their own).
inline RegValues MultiStackCassette(int n) {
  return RegValues{{"Name", Text("Cassette " + std::to_string(n))},
                   {"Plates low warning level", Text("5")},
                   {"Moved In", Dword(1)},
                   {"Type", Dword(2)},
                   {"ActiveStartTime", Text("20251201120000")}};
}

// A complete plate stack: auto program 4, 50 plates, 700 x 500 um, type 1.
inline RegValues PlateStack() {
  return RegValues{{"AutoProgram", Text("4")},
                   {"Platelayout", Text("stack layout")},
                   {"PunchProgram", Text("punch A")},
                   {"Plate Count", Text("50")},
                   {"SizeX[um]", Text("700")},
                   {"SizeY[um]", Text("500")},
                   {"Thickness[um]", Text("300")},
                   {"PlateEdgeX[um]", Text("25")},
                   {"Type", Dword(1)},
                   {"PlatesEmpty[bool]", Dword(0)},
                   {"ValvePinDetectVLFLeft", Dword(6)},
                   {"ValvePinDetectVLFRight", Dword(7)}};
}

// Imports snippet lines into store; throws std::runtime_error on a malformed snippet.
inline void Import(platform::RegistryStore& store, const std::string& lines) {
  std::string error;
  if (!platform::ImportRegFile(store, "REGEDIT4\n\n" + lines, "", &error))
    throw std::runtime_error("registry snippet: " + error);
}

// A second connection to a registry file.
class StoreReader {
 public:
  explicit StoreReader(const std::string& path) : store_(platform::RegistryStore::Open(path)) {
    if (!store_) throw std::runtime_error("registry cannot be opened: " + path);
  }
  std::optional<uint32_t> Dword(const std::string& key, const std::string& name) {
    const auto v = store_->GetValue(platform::Hive::LocalMachine, key, name);
    if (!v || v->type != platform::REG_DWORD) return std::nullopt;
    return platform::BytesToDword(v->data);
  }
  std::optional<std::string> Text(const std::string& key, const std::string& name) {
    const auto v = store_->GetValue(platform::Hive::LocalMachine, key, name);
    if (!v || v->type != platform::REG_SZ) return std::nullopt;
    return v->data;
  }
  bool Has(const std::string& key, const std::string& name) {
    return store_->GetValue(platform::Hive::LocalMachine, key, name).has_value();
  }
  bool KeyExists(const std::string& key) { return store_->KeyExists(platform::Hive::LocalMachine, key); }
  // The value names of key in insertion order.
  std::vector<std::string> Names(const std::string& key) {
    std::vector<std::string> names;
    for (const auto& v : store_->Values(platform::Hive::LocalMachine, key)) names.push_back(v.name);
    return names;
  }
  // Everything below the root key, as "path|name|type|bytes" lines: equal dumps mean an
  // unchanged registry.
  std::string Dump() {
    std::vector<platform::RegistryStore::KeySnapshot> keys;
    std::string out;
    if (!store_->Snapshot(platform::Hive::LocalMachine, kRoot, keys)) return out;
    for (const auto& k : keys)
      for (const auto& v : k.values) out += k.path + "|" + v.name + "|" + std::to_string(v.type) + "|" + v.data + "\n";
    for (const auto& k : keys) out += k.path + "\n";
    return out;
  }

 private:
  std::shared_ptr<platform::RegistryStore> store_;
};

}  // namespace platestore
