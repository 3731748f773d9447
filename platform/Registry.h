// The registry store: hives HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT in one SQLite
// database (WAL), shared by Orvix, the service tools and orvix-regedit. Keys are
// backslash paths without leading or trailing backslash after normalisation
// ("Software\Corvane\Halvane\Heads"); key and value names compare ASCII-case-
// insensitively and keep their bytes and spelling. Values are a type and bytes.
// Sub-keys enumerate sorted case-insensitively, values in insertion order.
// Each operation is one transaction. Thread-safe; several processes may share a file.
// Names fold only a-z/A-Z; other bytes (0xB0, umlauts) must match exactly. Sub-keys sort by
// their upper-case-folded bytes, so '_' comes after the letters as on the old machines.
// Operations that fail return false or nullopt; LastError() then tells why.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace platform {

enum class Hive { LocalMachine = 0, ClassesRoot = 1 };

constexpr uint32_t REG_NONE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_EXPAND_SZ = 2;
constexpr uint32_t REG_BINARY = 3;
constexpr uint32_t REG_DWORD = 4;
constexpr uint32_t REG_MULTI_SZ = 7;
constexpr uint32_t REG_QWORD = 11;

struct RegValue {
  std::string name;
  uint32_t type = REG_NONE;
  std::string data;  // raw bytes (a DWORD is 4 little-endian bytes)
};

class RegistryStore {
 public:
  // Opens (creating) the database at path, and its folder when missing. Null on failure
  // (message in error).
  static std::shared_ptr<RegistryStore> Open(const std::string& path, std::string* error = nullptr);
  // The process's store at ORVIX_REGISTRY (default /var/lib/orvix/registry.db), opened on
  // first use. Null when it cannot be opened (tried again on the next call).
  static std::shared_ptr<RegistryStore> Default();
  // Replaces the process's store (tests); null reopens from ORVIX_REGISTRY on next use.
  static void SetDefault(std::shared_ptr<RegistryStore> store);
  ~RegistryStore();
  // Connections of ended threads the store keeps for its next new threads (closed with it).
  static constexpr size_t kPooledConnections = 4;
  RegistryStore(const RegistryStore&) = delete;
  RegistryStore& operator=(const RegistryStore&) = delete;

  // Normalises a key path: '/' is not a separator; leading/trailing and doubled '\' removed.
  static std::string NormaliseKey(std::string_view key);

  // False for a key or value name holding CR, LF or NUL: no save file can hold one, so
  // the store takes none (a save of it could never be restored).
  static bool IsStorableName(std::string_view name);

  bool KeyExists(Hive hive, std::string_view key);
  // Creates the key and its missing parents. True also when it existed. False for a key
  // that is not IsStorableName.
  bool CreateKey(Hive hive, std::string_view key);
  // Deletes the key with all sub-keys and values. False when missing, and for a hive root.
  bool DeleteKey(Hive hive, std::string_view key);
  // Writes a value; the key is created when createKey, else must exist. False for a key
  // or name that is not IsStorableName.
  bool SetValue(Hive hive, std::string_view key, std::string_view name, uint32_t type,
                std::string_view data, bool createKey = true);
  // The value with the name's stored spelling, type and bytes; nullopt when missing.
  std::optional<RegValue> GetValue(Hive hive, std::string_view key, std::string_view name);
  // False when the value (or its key) is missing.
  bool DeleteValue(Hive hive, std::string_view key, std::string_view name);
  // Names of the direct sub-keys, sorted case-insensitively. Empty when missing.
  std::vector<std::string> SubKeys(Hive hive, std::string_view key);
  // The key's values in insertion order (a rewrite keeps its place). Empty when missing.
  std::vector<RegValue> Values(Hive hive, std::string_view key);
  // The key's full path spelled as stored (each part as first created), or nullopt.
  std::optional<std::string> KeySpelling(Hive hive, std::string_view key);

  // One key of a sub-tree read by Snapshot: its full path as spelled in the store and its
  // values in insertion order.
  struct KeySnapshot {
    std::string path;
    std::vector<RegValue> values;
  };
  // Reads the key and all its sub-keys in one read transaction (a consistent view even while
  // other processes write), depth-first with sub-keys in SubKeys order. False when the key
  // does not exist or the read failed (LastError tells which).
  bool Snapshot(Hive hive, std::string_view key, std::vector<KeySnapshot>& out);

  // A number that grows whenever a commit changed the store, in this process or in another
  // one sharing the file (SQLite's data version of a connection that never writes); caches
  // of values compare it to know they are still current. 0 when the store cannot be read.
  //
  // Threads: every operation runs on the calling thread's own connection (opened on its
  // first use, closed when the thread ends or the store goes), so threads never wait on
  // each other but for SQLite's write lock. GetValue answers from the thread's own copies
  // while the store's change table ("<path>-changes", shared by every process) shows no
  // write of that value since; a write of any process is seen on the next read after it
  // returns. The change table must stay beside the database while any process uses it.
  uint64_t ChangeCount();

  // True while reads may be answered from the threads' own copies: the change table is
  // mapped and no write of many values (a key deleted, an import) is at work. A writer
  // that died mid-write is no longer counted once a store of the file opens again.
  bool CachesValues() const;

  // The message of the calling thread's last failed operation on any store.
  static std::string LastError();
  const std::string& Path() const;

  // One change of an import, applied all or nothing by Apply: CreateKey and SetValue create
  // missing keys; DeleteKey and DeleteValue of something missing are no error (as an import
  // of "[-key]" or "name"=- of nothing). value is used by SetValue (name, type, data) and
  // DeleteValue (name).
  struct Change {
    enum Kind { CreateKey, DeleteKey, SetValue, DeleteValue } kind;
    Hive hive;
    std::string key;
    RegValue value;
  };
  // False with a message naming the failing change; then nothing was changed.
  bool Apply(const std::vector<Change>& changes, std::string* error = nullptr);

 private:
  RegistryStore();
  struct Impl;
  struct Pool;
  struct Connection;
  // The calling thread's connection to this store, opened on first use; null (last error
  // set) when it cannot be opened.
  Connection* ThisThread();
  std::unique_ptr<Impl> impl_;
};

// Little-endian helpers for DWORD and QWORD bytes.
std::string DwordBytes(uint32_t v);
std::optional<uint32_t> BytesToDword(std::string_view bytes);

}  // namespace platform
