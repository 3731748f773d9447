#include "app/RegistryAccess.h"


#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "app/Error.h"
#include "platform/FileOps.h"
#include "platform/Numbers.h"
#include "platform/Path.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/StringFormat.h"

namespace {

constexpr platform::Hive kHive = platform::Hive::LocalMachine;

std::shared_ptr<platform::RegistryStore> Store() { return platform::RegistryStore::Default(); }

std::string Join(std::string_view a, std::string_view b) {
  std::string s(a);
  s += b;
  return s;
}


std::mutex g_editorMutex;
std::vector<std::string> g_editorCommand;  // empty: the default

}  // namespace

std::string HeadUnitKeyName(int headUnit) {
  switch (headUnit) {
    case 0: return "FirstHead\\";
    case 1: return "SecondHead\\";
    default: return " ";
  }
}

RegistryAccess::RegistryAccess(const Options& options) : editorTimeoutMs_(options.editorTimeoutMs) {}

RegistryAccess::~RegistryAccess() = default;

bool RegistryAccess::ReadDword(std::string_view key, std::string_view name, uint32_t& out,
                               bool create) {
  auto store = Store();
  if (!store) return false;
  // Read first: a value found has its key, so only a miss creates it (a write transaction).
  const auto value = store->GetValue(kHive, key, name);
  if (!value) {
    if (create) store->CreateKey(kHive, key);
    return false;
  }
  lastType_ = value->type;
  lastSize_ = static_cast<uint32_t>(value->data.size());
  if (value->type != platform::REG_DWORD) return false;
  const auto dword = platform::BytesToDword(value->data);
  if (!dword) return false;
  out = *dword;
  return true;
}

bool RegistryAccess::ReadText(std::string_view key, std::string_view name, bool create) {
  auto store = Store();
  if (!store) return false;
  // Read first: a value found has its key, so only a miss creates it (a write transaction).
  const auto value = store->GetValue(kHive, key, name);
  if (!value) {
    if (create) store->CreateKey(kHive, key);
    return false;
  }
  lastType_ = value->type;
  lastSize_ = static_cast<uint32_t>(value->data.size());
  if (value->type != platform::REG_SZ) return false;
  // The text ends at its first NUL; what is left must fit with a NUL after it.
  std::string_view text(value->data);
  text = text.substr(0, text.find('\0'));
  if (value->data.size() > kTextBufferSize || text.size() + 1 > kTextBufferSize) return false;
  std::memcpy(buffer_, text.data(), text.size());
  buffer_[text.size()] = '\0';
  return true;
}

bool RegistryAccess::ReadLong(std::string_view key, std::string_view name, int32_t& out) {
  if (!ReadText(key, name, true)) return false;
  out = platform::WinAtol(buffer_);
  return true;
}

bool RegistryAccess::ReadFloat(std::string_view key, std::string_view name, float& out) {
  if (!ReadText(key, name, true)) return false;
  out = static_cast<float>(platform::WinAtof(buffer_));
  return true;
}

bool RegistryAccess::ReadString(std::string_view key, std::string_view name, std::string& out,
                                bool create) {
  if (!ReadText(key, name, create)) return false;
  out = buffer_;
  return true;
}

bool RegistryAccess::ReadBinary(std::string_view key, std::string_view name, void* buffer,
                                uint32_t size, bool create) {
  auto store = Store();
  if (!store) return false;
  // Read first: a value found has its key, so only a miss creates it (a write transaction).
  const auto value = store->GetValue(kHive, key, name);
  if (!value) {
    if (create) store->CreateKey(kHive, key);
    return false;
  }
  lastType_ = value->type;
  lastSize_ = static_cast<uint32_t>(value->data.size());
  if (value->type != platform::REG_BINARY || value->data.size() > size) return false;
  if (!value->data.empty()) std::memcpy(buffer, value->data.data(), value->data.size());
  return true;
}

bool RegistryAccess::ReadDwordBounded(std::string_view key, std::string_view name,
                                      uint32_t& out, uint32_t minimum, uint32_t maximum) {
  uint32_t value = 0;
  if (!ReadDword(key, name, value, true)) return false;
  const std::string k(key), n(name);
  if (maximum < minimum) {
    Error(702,
          platform::StringPrintf("Invalid minimum or maximum value for: \"%s%s\". Maximum is smaller than minimmum.",
                 k.c_str(), n.c_str()),
          Error::FATAL);
    out = value;
    return true;
  }
  if (value < minimum) {
    Error(702,
          platform::StringPrintf("Invalid value \"%i\" for parameter \"%s%s\". Minimum value is \"%i\".",
                 static_cast<int>(value), k.c_str(), n.c_str(), static_cast<int>(minimum)),
          Error::FATAL);
    value = minimum;
  }
  if (value > maximum) {
    Error(702,
          platform::StringPrintf("Invalid value \"%i\" for parameter \"%s%s\". Maximum value is \"%i\".",
                 static_cast<int>(value), k.c_str(), n.c_str(), static_cast<int>(maximum)),
          Error::FATAL);
    value = maximum;
  }
  out = value;
  return true;
}

bool RegistryAccess::WriteDword(std::string_view key, std::string_view name, uint32_t value) {
  auto store = Store();
  return store && store->SetValue(kHive, key, name, platform::REG_DWORD, platform::DwordBytes(value), true);
}

bool RegistryAccess::WriteString(std::string_view key, std::string_view name, const char* text,
                                 uint32_t byteCount) {
  if (text == nullptr && byteCount != 0) return false;
  return WriteString(key, name, std::string_view(text != nullptr ? text : "", byteCount));
}

bool RegistryAccess::WriteString(std::string_view key, std::string_view name, std::string_view text) {
  auto store = Store();
  return store && store->SetValue(kHive, key, name, platform::REG_SZ, text, true);
}

bool RegistryAccess::WriteBinary(std::string_view key, std::string_view name, const void* data,
                                 uint32_t size, bool create) {
  if (data == nullptr && size != 0) return false;
  auto store = Store();
  return store && store->SetValue(kHive, key, name, platform::REG_BINARY,
                                  std::string_view(static_cast<const char*>(data), size), create);
}

bool RegistryAccess::KeyExists(std::string_view key) {
  auto store = Store();
  return store && store->KeyExists(kHive, key);
}

bool RegistryAccess::DeleteKey(std::string_view parentKey, std::string_view keyName) {
  auto store = Store();
  if (!store || !store->KeyExists(kHive, parentKey)) return false;
  if (platform::RegistryStore::NormaliseKey(keyName).empty()) return false;  // never the parent itself
  std::string full(parentKey);
  full += '\\';
  full += keyName;
  return store->DeleteKey(kHive, full);
}

bool RegistryAccess::DeleteValue(std::string_view key, std::string_view name) {
  auto store = Store();
  return store && store->DeleteValue(kHive, key, name);
}

namespace {

// Reads a DWORD into an integer or flag field (non-zero is true); false when missing or
// not a DWORD, leaving the field as it was.
template <class T>
bool ReadField(RegistryAccess& reg, const std::string& key, const char* name, T& field) {
  uint32_t v = 0;
  if (!reg.ReadDword(key, name, v, false)) return false;
  if constexpr (std::is_same_v<T, bool>)
    field = v != 0;
  else
    field = static_cast<T>(v);
  return true;
}

// "Version" (key created): only its low 16 bits must equal the record's version.
bool VersionMatches(RegistryAccess& reg, const std::string& key, uint32_t version) {
  uint32_t v = 0;
  return reg.ReadDword(key, "Version", v, true) && (v & 0xFFFF) == version;
}

}  // namespace

bool RegistryAccess::ReadIOPointConfig(std::string_view prefix, std::string_view name,
                                       IBSIGNALCONFIG& record) {
  const std::string key = Join(prefix, name);
  if (!VersionMatches(*this, key, static_cast<uint32_t>(record.version))) return false;
  record.name.assign(name);
  if (!ReadField(*this, key, "Type", record.type) || !ReadField(*this, key, "Node", record.node) ||
      !ReadField(*this, key, "ModuleByteCnt", record.moduleByteCount) ||
      !ReadField(*this, key, "IsActive", record.isActive) || !ReadField(*this, key, "Bit", record.bit) ||
      !ReadField(*this, key, "Invert", record.invert) || !ReadFloat(key, "Base", record.base) ||
      !ReadFloat(key, "Scale", record.scale) || !ReadField(*this, key, "cutBottomBits", record.cutBottomBits))
    return false;
  record.logging = false;
  ReadField(*this, key, "Logging", record.logging);  // optional
  return true;
}

bool RegistryAccess::ReadMotorConfig(std::string_view prefix, std::string_view name,
                                     MOTORCONFIG& record) {
  const std::string key = Join(prefix, name);
  if (!VersionMatches(*this, key, static_cast<uint32_t>(record.version))) return false;
  record.name.assign(name);
  if (!ReadField(*this, key, "CalibrationDirection", record.calibrationDirection) ||
      !ReadField(*this, key, "NodeIn", record.nodeIn) || !ReadField(*this, key, "NodeOut", record.nodeOut) ||
      !ReadField(*this, key, "Scale", record.scale) || !ReadField(*this, key, "IsActive", record.isActive) ||
      !ReadField(*this, key, "Gantry", record.gantry) || !ReadLong(key, "Offset", record.offset))
    return false;
  if (record.version == 1) return ReadField(*this, key, "MotorModule", record.motorModule);
  record.motorModule = -1;
  return true;
}

bool RegistryAccess::ReadMotorConfig(std::string_view prefix, std::string_view name,
                                     MOTORCONFIG& record, int32_t& node) {
  const std::string key = Join(prefix, name);
  if (!VersionMatches(*this, key, static_cast<uint32_t>(record.version))) return false;
  record.name.assign(name);
  if (!ReadField(*this, key, "CalibrationDirection", record.calibrationDirection) ||
      !ReadField(*this, key, "Scale", record.scale) || !ReadField(*this, key, "IsActive", record.isActive) ||
      !ReadField(*this, key, "Gantry", record.gantry) || !ReadLong(key, "Offset", record.offset))
    return false;
  if (record.version == 3 || record.version == 4)
    return ReadField(*this, key, "MotorModule", record.motorModule) && ReadField(*this, key, "Node", node);
  record.motorModule = -1;  // the node stays as it was
  return true;
}

bool RegistryAccess::SaveKey(std::string_view key, std::string_view file, std::string_view comment) {
  Error(2029, Join("RegistryAccess::SaveKey Comment:", comment), Error::DEBUG);
  std::string fullKey = Join("HKEY_LOCAL_MACHINE\\", key);
  while (!fullKey.empty() && fullKey.back() == '\\') fullKey.pop_back();
  return RunEditor({"/e", platform::ToLinuxPath(file), fullKey}, "save", file);
}

bool RegistryAccess::RestoreKey(std::string_view /*key*/, std::string_view file) {
  Error(2029, Join("RegistryAccess::RestoreKey Savefile:", file), Error::DEBUG);
  return RunEditor({"/s", "/i", platform::ToLinuxPath(file)}, "restore", file);
}

// Every way the editor can fail is reported: a restore that did not finish restored nothing,
// and the GUI, which only sees an acknowledgement, learns it from the error list.
bool RegistryAccess::RunEditor(const std::vector<std::string>& arguments, const char* what, std::string_view file) {
  const std::string name(file);
  std::vector<std::string> argv = EditorCommand();
  if (argv.empty()) {
    Error(Error::WARNING, 2029, -1, "Registry %s of \"%s\" failed: no registry editor is configured", what,
          name.c_str());
    return false;
  }
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  platform::ProcessOptions options;
  options.priority = platform::Priority::Idle;
  std::unique_ptr<platform::Process> editor = platform::Process::Start(argv, options);
  if (!editor) {
    Error(Error::WARNING, 2029, -1, "Registry %s of \"%s\" failed: the editor \"%s\" cannot be started", what,
          name.c_str(), argv[0].c_str());
    return false;
  }
  int exitCode = -1;
  // An editor still running after the bound is killed when the Process is destroyed.
  if (!editor->Wait(editorTimeoutMs_, &exitCode)) {
    Error(Error::WARNING, 2029, -1, "Registry %s of \"%s\" failed: the editor did not finish within %lld ms", what,
          name.c_str(), static_cast<long long>(editorTimeoutMs_));
    return false;
  }
  if (exitCode != 0) {
    Error(Error::WARNING, 2029, -1, "Registry %s of \"%s\" failed: the editor ended with exit code %d", what,
          name.c_str(), exitCode);
    return false;
  }
  return true;
}

std::vector<std::string> RegistryAccess::EditorCommand() {
  {
    std::lock_guard lock(g_editorMutex);
    if (!g_editorCommand.empty()) return g_editorCommand;
  }
  std::vector<std::string> argv = platform::ProgramTable::Instance().Map("regedit");
  if (argv.empty() || argv[0].find('/') != std::string::npos) return argv;
  const std::string dir = platform::ProgramDirectory();
  if (!dir.empty()) {
    if (std::string found = FindEditor(dir, argv[0]); !found.empty()) argv[0] = std::move(found);
  }
  return argv;
}

std::string RegistryAccess::FindEditor(const std::string& programDir, const std::string& name) {
  if (programDir.empty() || !platform::IsPlainFileName(name)) return {};
  std::vector<std::string> candidates = {programDir + "/" + name};
  // orvix sits in the build tree's program/, orvix-sim in sim/world/: the tree's root is
  // the folder of its cache.
  std::string up = programDir;
  for (int level = 0; level < 4; ++level) {
    up += "/..";
    if (platform::FileExists(up + "/CMakeCache.txt")) {
      candidates.push_back(up + "/tools/regedit/" + name);
      break;
    }
  }
  candidates.push_back(programDir + "/../bin/" + name);
  for (const std::string& candidate : candidates)
    if (platform::IsExecutableFile(candidate)) return candidate;
  return {};
}

void RegistryAccess::SetEditorCommand(std::vector<std::string> argv) {
  std::lock_guard lock(g_editorMutex);
  g_editorCommand = std::move(argv);
}

