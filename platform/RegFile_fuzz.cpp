// Fuzz entry: registry save files, parsed and imported into a store that holds a key inside
// the import root and one outside it. An accepted import changes nothing outside the root, a
// refused one changes nothing at all, and what an import left exports, imports back and
// exports again to the same bytes.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/RegFile.h"
#include "tests/support/FuzzCheck.h"

using namespace platform;

namespace {

constexpr const char* kRoot = "Software\\Corvane\\Halvane";
constexpr const char* kFullRoot = "HKEY_LOCAL_MACHINE\\Software\\Corvane\\Halvane";

RegistryStore& Store() {
  static std::shared_ptr<RegistryStore> store = [] {
    const auto dir = std::filesystem::temp_directory_path() / ("orvix-regfuzz-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto s = RegistryStore::Open((dir / "registry.db").string());
    ORVIX_FUZZ_CHECK(s != nullptr);
    return s;
  }();
  return *store;
}

bool EqualsRootIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The hive as text: every key and value (outsideRootOnly: those outside the root only).
std::string Dump(RegistryStore& store, bool outsideRootOnly) {
  std::vector<RegistryStore::KeySnapshot> keys;
  ORVIX_FUZZ_CHECK(store.Snapshot(Hive::LocalMachine, "", keys));
  std::string out;
  const std::string root = std::string(kRoot);
  for (const auto& k : keys) {
    const bool inside = k.path.size() >= root.size() &&
                        (k.path.size() == root.size() || k.path[root.size()] == '\\') &&
                        EqualsRootIgnoringCase(k.path.substr(0, root.size()), root);
    if (outsideRootOnly && inside) continue;
    out += "[" + k.path + "]\n";
    for (const auto& v : k.values)
      out += v.name + "=" + std::to_string(v.type) + ":" + std::to_string(v.data.size()) + ":" + v.data + "\n";
  }
  return out;
}

}  // namespace


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RegistryStore& store = Store();
  const auto lm = Hive::LocalMachine;
  store.DeleteKey(lm, "Software");
  ORVIX_FUZZ_CHECK(store.SetValue(lm, std::string(kRoot) + "\\Heads", "Kept", REG_DWORD, std::string("\1\0\0\0", 4)));
  ORVIX_FUZZ_CHECK(store.SetValue(lm, "Software\\Other", "Outside", REG_SZ, "untouched"));
  const std::string before = Dump(store, false);
  const std::string outsideBefore = Dump(store, true);

  const std::string file(reinterpret_cast<const char*>(data), size);
  std::string error;
  if (!ImportRegFile(store, file, kRegistryImportRoot, &error)) {
    ORVIX_FUZZ_CHECK(!error.empty());
    ORVIX_FUZZ_CHECK(Dump(store, false) == before);
    return 0;
  }
  ORVIX_FUZZ_CHECK(Dump(store, true) == outsideBefore);
  if (!store.KeyExists(lm, kRoot)) return 0;

  std::string first, second;
  ORVIX_FUZZ_CHECK(ExportRegFile(store, kFullRoot, first, &error));
  const std::string imported = Dump(store, false);
  ORVIX_FUZZ_CHECK(store.DeleteKey(lm, kRoot));
  ORVIX_FUZZ_CHECK(ImportRegFile(store, first, kRegistryImportRoot, &error));
  ORVIX_FUZZ_CHECK(Dump(store, false) == imported);
  ORVIX_FUZZ_CHECK(ExportRegFile(store, kFullRoot, second, &error));
  ORVIX_FUZZ_CHECK(first == second);
  return 0;
}
