// The registry store over SQLite.
//
// Schema: a keys table with one row per key (the hive roots included, with an empty path),
// each holding its own name, its full path as spelled and its full path folded; a unique
// index on (hive, folded path) makes every lookup one indexed query. Values hang off their
// key's id; their row id gives the insertion order, and an upsert keeps it on rewrite.
// Names are BLOBs so bytes such as 0xB0 stay as written and compare by bytes.
//
// Folding maps a-z to A-Z and leaves every other byte alone. Upper case (not lower) because
// that is the order in which the old machines' registry enumerated sub-keys: "_" sorts
// after the letters, so exports list keys in the same order on both systems.
//
// One connection per store and thread, taken on the thread's first use (from the store's
// pool of ended threads' connections, else opened) and handed back to that pool when the
// thread ends; all close with the store. So readers never queue behind each other or a writer;
// SQLite's own locking (WAL, busy timeout) makes several threads and processes safe. Every write runs in BEGIN IMMEDIATE, so the write lock is
// taken up front and two writers never deadlock upgrading a read lock.
#include "platform/Registry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/Deadline.h"

namespace platform {

namespace {

thread_local std::string tLastError;

constexpr int kBusyTimeoutMs = 10000;
constexpr int kSchemaVersion = 1;

char FoldByte(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string Fold(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = FoldByte(c);
  return r;
}

// Normalises and folds in one pass (the hot path of every lookup).
std::string NormFold(std::string_view key) {
  std::string r;
  r.reserve(key.size());
  for (char c : key) {
    if (c == '\\') {
      if (!r.empty() && r.back() != '\\') r.push_back('\\');
    } else {
      r.push_back(FoldByte(c));
    }
  }
  if (!r.empty() && r.back() == '\\') r.pop_back();
  return r;
}

// The lookup text of a value: the hive, the folded key's length (4 bytes), the normalised
// folded key, the folded name. The length comes first so that no key and name pair spells
// another one. Written into out (whose capacity is reused); returns the key's length.
uint32_t ValueLookup(std::string& out, Hive hive, std::string_view key, std::string_view name) {
  out.clear();
  out.reserve(5 + key.size() + name.size());
  out.push_back(static_cast<char>(hive));
  out.append(4, '\0');
  constexpr size_t kKeyStart = 5;
  for (char c : key) {
    if (c == '\\') {
      if (out.size() > kKeyStart && out.back() != '\\') out.push_back('\\');
    } else {
      out.push_back(FoldByte(c));
    }
  }
  if (out.size() > kKeyStart && out.back() == '\\') out.pop_back();
  const uint32_t keyLength = static_cast<uint32_t>(out.size() - kKeyStart);
  std::memcpy(&out[1], &keyLength, sizeof keyLength);
  for (char c : name) out.push_back(FoldByte(c));
  return keyLength;
}

std::vector<std::string_view> Components(std::string_view normKey) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start < normKey.size()) {
    size_t end = normKey.find('\\', start);
    if (end == std::string_view::npos) end = normKey.size();
    parts.push_back(normKey.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool MakeDirs(const std::string& dir, std::string& error) {
  if (dir.empty()) return true;
  std::string cur;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    cur = dir.substr(0, next);
    if (!cur.empty() && mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
      error = "cannot create directory " + cur + ": " + std::strerror(errno);
      return false;
    }
    pos = next + 1;
  }
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "not a directory: " + dir;
    return false;
  }
  return true;
}

bool Fail(const std::string& message) {
  tLastError = message;
  return false;
}

std::string ColumnBlob(sqlite3_stmt* s, int col) {
  const void* p = sqlite3_column_blob(s, col);
  int n = sqlite3_column_bytes(s, col);
  if (!p || n <= 0) return {};
  return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

// Resets a cached statement when it goes out of scope, which also ends the statement's
// implicit read transaction.
// Parameters are bound without copying (SQLITE_STATIC), so the bindings are cleared here
// too, before the caller's strings go away.
struct StmtUse {
  sqlite3_stmt* s;
  explicit StmtUse(sqlite3_stmt* st) : s(st) {}
  ~StmtUse() {
    if (s == nullptr) return;  // never prepared
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
  StmtUse(const StmtUse&) = delete;
  StmtUse& operator=(const StmtUse&) = delete;
};

std::mutex gDefaultMutex;
std::shared_ptr<RegistryStore> gDefault;
// Raised under gDefaultMutex whenever gDefault is set, so that a thread's own reference
// to it can tell without the mutex that it is still the process's store.
std::atomic<uint64_t> gDefaultVersion{1};

}  // namespace

// The change table: a small file beside the database ("<db>-changes"), mapped shared by
// every process of the store, that lets each thread keep the values it read. Each value
// hashes to one of kSlots counters; a write of the value raises its counter's writer count
// before its transaction and, once the transaction has ended, lowers it and counts one
// change. A write that touches many values (a key deleted, an import) does the same on the
// global counter. A cached value is current while both counters read as when it was read
// from the database; none is kept while a counter shows a writer at work, so a writer that
// dies mid-write leaves its counter to the database instead of leaving stale copies.
// Writes of other processes are seen on the next read after they return.
//
// A writer holds a shared lock on its counter's byte of the file (an open-file-description
// lock, which the kernel drops with the process) for as long as it counts there. A store
// that opens takes each raised counter's byte exclusively for a moment: when it gets it, no
// live process is writing there, so the writer count is a dead writer's and is cleared
// (with one change counted, as the dead write may have committed). Writers wait for that
// moment before they count, so a live writer's count is never cleared.
class ChangeTable {
 public:
  static constexpr size_t kSlots = 1024;

  // Null when the file cannot be made or mapped (values are then never cached).
  static std::unique_ptr<ChangeTable> Open(const std::string& dbPath) {
    const std::string path = dbPath + "-changes";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    // Only ever grown: another process may be mapping it at the same moment.
    if (ok && static_cast<size_t>(st.st_size) < kBytes) ok = ::ftruncate(fd, static_cast<off_t>(kBytes)) == 0;
    void* map = ok ? ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (map == MAP_FAILED) {
      ::close(fd);
      return nullptr;
    }
    std::unique_ptr<ChangeTable> table(new ChangeTable(static_cast<Line*>(map), fd));
    table->ClearDeadWriters();
    return table;
  }
  ~ChangeTable() {
    ::munmap(lines_, kBytes);
    ::close(fd_);
  }
  ChangeTable(const ChangeTable&) = delete;
  ChangeTable& operator=(const ChangeTable&) = delete;

  // The counter of a value by its lookup text (ValueLookup); slot 0 is the global counter,
  // values use 1 .. kSlots. The hash is the same in every process and build.
  static size_t SlotOf(std::string_view lookup) {
    uint64_t h = 0x243F6A8885A308D3ull;
    auto mix = [&h](uint64_t word) {
      h = (h ^ word) * 0x9E3779B97F4A7C15ull;
      h ^= h >> 29;
    };
    size_t i = 0;
    for (; i + 8 <= lookup.size(); i += 8) {
      uint64_t word;
      std::memcpy(&word, lookup.data() + i, sizeof word);
      mix(word);
    }
    uint64_t tail = lookup.size() - i;  // the length in the last word keeps "a" and "a\0" apart
    for (size_t shift = 8; i < lookup.size(); ++i, shift += 8)
      tail |= static_cast<uint64_t>(static_cast<unsigned char>(lookup[i])) << shift;
    mix(tail);
    return 1 + static_cast<size_t>(h % kSlots);
  }
  static size_t SlotOf(Hive hive, std::string_view key, std::string_view name) {
    std::string lookup;
    ValueLookup(lookup, hive, key, name);
    return SlotOf(lookup);
  }
  static constexpr size_t kGlobal = 0;

  uint64_t Load(size_t slot) const {
    return std::atomic_ref<uint64_t>(lines_[slot].counter).load(std::memory_order_acquire);
  }
  static bool WriterAtWork(uint64_t counter) { return (counter >> 32) != 0; }
  // The byte's lock is taken by the first writer of this store and dropped by the last one
  // (locks of one open file are not counted by the kernel).
  void BeginWrite(size_t slot) {
    std::lock_guard<std::mutex> lock(holdMutex_);
    if (holds_[slot]++ == 0) LockByte(slot, F_RDLCK, true);
    std::atomic_ref<uint64_t>(lines_[slot].counter).fetch_add(kWriter);
  }
  void EndWrite(size_t slot) {
    std::lock_guard<std::mutex> lock(holdMutex_);
    std::atomic_ref<uint64_t>(lines_[slot].counter).fetch_add(1 - kWriter);
    if (--holds_[slot] == 0) LockByte(slot, F_UNLCK, false);
  }

  // Marks a write of one slot for its whole scope (also when it fails: a change more is harmless).
  class Scope {
   public:
    Scope(ChangeTable* table, size_t slot) : table_(table), slot_(slot) {
      if (table_) table_->BeginWrite(slot_);
    }
    ~Scope() {
      if (table_) table_->EndWrite(slot_);
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    ChangeTable* table_;
    size_t slot_;
  };

 private:
  // One counter per cache line, so a writer's counter does not slow readers of others.
  struct alignas(64) Line {
    uint64_t counter;
  };
  static constexpr size_t kBytes = sizeof(Line) * (kSlots + 1);
  static constexpr uint64_t kWriter = uint64_t{1} << 32;
  ChangeTable(Line* lines, int fd) : lines_(lines), fd_(fd), holds_(kSlots + 1, 0) {}

  // Locks (type F_RDLCK, F_WRLCK) or unlocks (F_UNLCK) the slot's byte; wait: until it is
  // free. False when it is not free or the file system keeps no such locks.
  bool LockByte(size_t slot, short type, bool wait) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(slot);
    range.l_len = 1;
    int rc;
    do {
      rc = ::fcntl(fd_, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
  }

  void ClearDeadWriters() {
    for (size_t slot = 0; slot <= kSlots; ++slot) {
      if (!WriterAtWork(Load(slot)) || !LockByte(slot, F_WRLCK, false)) continue;
      std::atomic_ref<uint64_t> counter(lines_[slot].counter);
      uint64_t seen = counter.load(std::memory_order_acquire);
      while (WriterAtWork(seen) && !counter.compare_exchange_weak(seen, ((seen & 0xFFFFFFFFu) + 1) & 0xFFFFFFFFu)) {
      }
      LockByte(slot, F_UNLCK, false);
    }
  }

  Line* lines_;
  const int fd_;  // kept open: the writers' locks are on it
  std::mutex holdMutex_;
  std::vector<uint32_t> holds_;  // this store's writers per slot
};

struct RegistryStore::Connection {
  sqlite3* db = nullptr;
  int64_t rootId[2] = {0, 0};
  std::atomic<bool> closed{false};

  enum StmtId {
    FindKey,
    InsertKey,
    GetValue,
    UpsertValue,
    DeleteValue,
    SubKeys,
    Values,
    DeleteTreeValues,
    DeleteTreeKeys,
    TreeKeys,
    TreeValues,
    Begin,
    BeginImmediate,
    Commit,
    Rollback,
    DataVersion,
    StmtCount
  };
  sqlite3_stmt* stmts[StmtCount] = {};  // each prepared at its first use: see Stmt

  // Values this thread read, with the change counters they were read under.
  struct Cached {
    std::optional<RegValue> value;  // nullopt: the value did not exist
    uint64_t slot = 0;
    uint64_t global = 0;
  };
  static constexpr size_t kCacheEntries = 4096;  // then it starts afresh
  std::unordered_map<std::string, Cached> cache;  // by ValueLookup text
  std::string lookup;                             // the lookup text of the current read

  ~Connection() { Close(); }
  // Only by the thread that uses the connection, or by the store's end (when no thread may
  // use it any more).
  void Close() {
    for (auto*& s : stmts) {
      if (s) sqlite3_finalize(s);
      s = nullptr;
    }
    if (db) sqlite3_close_v2(db);
    db = nullptr;
    cache.clear();
    closed = true;
  }
  // Opens the file with the busy bound; then Prepare: the sync level (statements come at their first use).
  bool OpenFile(const std::string& path, std::string& error);
  bool Prepare(std::string& error);

  std::string DbError(const char* what) const { return std::string(what) + ": " + sqlite3_errmsg(db); }

  bool Exec(const char* sql, std::string& error) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
      error = std::string(sql) + ": " + (msg ? msg : sqlite3_errstr(rc));
      sqlite3_free(msg);
      return false;
    }
    return true;
  }

  // REQUIRES: blob stays valid until the statement's StmtUse ends.
  static void Bind(sqlite3_stmt* s, int idx, std::string_view blob) {
    // A null pointer would bind NULL; an empty name must stay an empty BLOB.
    sqlite3_bind_blob(s, idx, blob.empty() ? "" : blob.data(), static_cast<int>(blob.size()),
                      SQLITE_STATIC);
  }
  static void Bind(sqlite3_stmt* s, int idx, int64_t v) { sqlite3_bind_int64(s, idx, v); }

  // The statement, prepared at its first use on this connection: a thread that only
  // reads a few values never compiles the others. Null (reported) when it cannot be.
  sqlite3_stmt* Stmt(StmtId id);

  // Runs a statement that returns no rows.
  bool Run(StmtId id) {
    sqlite3_stmt* s = Stmt(id);
    if (s == nullptr) return false;
    StmtUse use(s);
    int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE) return Fail(DbError("registry write"));
    return true;
  }

  // A transaction that rolls back unless committed.
  class Txn {
   public:
    explicit Txn(Connection& impl) : impl_(impl) {}
    ~Txn() {
      if (active_) {
        sqlite3_stmt* s = impl_.Stmt(Rollback);
        StmtUse use(s);
        if (s != nullptr) sqlite3_step(s);
      }
    }
    Txn(const Txn&) = delete;
    Txn& operator=(const Txn&) = delete;
    bool Begin(bool write) {
      sqlite3_stmt* s = impl_.Stmt(write ? BeginImmediate : Connection::Begin);
      if (s == nullptr) return false;
      StmtUse use(s);
      if (sqlite3_step(s) != SQLITE_DONE) return Fail(impl_.DbError("registry begin"));
      active_ = true;
      return true;
    }
    bool Commit() {
      sqlite3_stmt* s = impl_.Stmt(Connection::Commit);
      if (s == nullptr) return false;
      StmtUse use(s);
      if (sqlite3_step(s) != SQLITE_DONE)
        return Fail(impl_.DbError("registry commit"));
      active_ = false;
      return true;
    }

   private:
    Connection& impl_;
    bool active_ = false;
  };

  enum class Found { Yes, No, Error };

  // Id and spelled path of a key by folded normalised path.
  Found Lookup(Hive hive, std::string_view folded, int64_t* id, std::string* spelled) {
    sqlite3_stmt* s = Stmt(FindKey);
    if (s == nullptr) return Found::Error;
    StmtUse use(s);
    Bind(s, 1, static_cast<int64_t>(hive));
    Bind(s, 2, folded);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      if (id) *id = sqlite3_column_int64(s, 0);
      if (spelled) *spelled = ColumnBlob(s, 1);
      return Found::Yes;
    }
    if (rc != SQLITE_DONE) {
      Fail(DbError("registry read"));
      return Found::Error;
    }
    Fail("key does not exist");
    return Found::No;
  }
  bool Find(Hive hive, std::string_view folded, int64_t* id, std::string* spelled) {
    return Lookup(hive, folded, id, spelled) == Found::Yes;
  }

  // Creates the key and its missing parents inside the caller's transaction.
  bool Ensure(Hive hive, std::string_view key, int64_t* outId) {
    std::string norm = NormaliseKey(key);
    Found f = Lookup(hive, Fold(norm), outId, nullptr);
    if (f == Found::Yes) return true;
    if (f == Found::Error) return false;
    int64_t& root = rootId[static_cast<int>(hive)];
    if (root == 0 && !Find(hive, "", &root, nullptr)) return false;  // looked up at the first write
    int64_t parent = root;
    std::string parentPath;
    std::string prefix;
    for (std::string_view comp : Components(norm)) {
      if (!prefix.empty()) prefix.push_back('\\');
      prefix += Fold(comp);
      int64_t id = 0;
      std::string spelled;
      f = Lookup(hive, prefix, &id, &spelled);
      if (f == Found::Error) return false;
      if (f == Found::No) {
        spelled = parentPath.empty() ? std::string(comp) : parentPath + "\\" + std::string(comp);
        sqlite3_stmt* s = Stmt(InsertKey);
        if (s == nullptr) return false;
        {
          StmtUse use(s);
          Bind(s, 1, static_cast<int64_t>(hive));
          Bind(s, 2, parent);
          Bind(s, 3, comp);
          Bind(s, 4, spelled);
          Bind(s, 5, prefix);
          if (sqlite3_step(s) != SQLITE_DONE) return Fail(DbError("registry create key"));
        }
        id = sqlite3_last_insert_rowid(db);
      }
      parent = id;
      parentPath = spelled;
    }
    if (outId) *outId = parent;
    return true;
  }

  // The sub-tree range of a folded key: the key itself (?2) and everything in
  // [key "\", key "]") (?3, ?4) — ']' is the byte after '\'.
  struct TreeRange {
    std::string key, lo, hi;
    explicit TreeRange(const std::string& folded) : key(folded), lo(folded + "\\"), hi(folded + "]") {}
    // REQUIRES: this outlives the statement's use.
    void Bind(sqlite3_stmt* s, Hive hive) const {
      Connection::Bind(s, 1, static_cast<int64_t>(hive));
      Connection::Bind(s, 2, key);
      Connection::Bind(s, 3, lo);
      Connection::Bind(s, 4, hi);
    }
  };

  bool DoDeleteKey(Hive hive, std::string_view key, bool missingIsError) {
    std::string folded = NormFold(key);
    if (folded.empty()) return Fail("the root of a hive cannot be deleted");
    Found f = Lookup(hive, folded, nullptr, nullptr);
    if (f == Found::Error) return false;
    if (f == Found::No) return !missingIsError;
    const TreeRange range(folded);
    sqlite3_stmt* values = Stmt(DeleteTreeValues);
    sqlite3_stmt* keys = Stmt(DeleteTreeKeys);
    if (values == nullptr || keys == nullptr) return false;
    range.Bind(values, hive);
    if (!Run(DeleteTreeValues)) return false;
    range.Bind(keys, hive);
    return Run(DeleteTreeKeys);
  }

  bool DoSetValue(Hive hive, std::string_view key, std::string_view name, uint32_t type,
                  std::string_view data, bool createKey) {
    int64_t id = 0;
    if (createKey) {
      if (!Ensure(hive, key, &id)) return false;
    } else if (!Find(hive, NormFold(key), &id, nullptr)) {
      return false;
    }
    sqlite3_stmt* s = Stmt(UpsertValue);
    if (s == nullptr) return false;
    const std::string foldedName = Fold(name);
    Bind(s, 1, id);
    Bind(s, 2, name);
    Bind(s, 3, foldedName);
    Bind(s, 4, static_cast<int64_t>(type));
    Bind(s, 5, data);
    return Run(UpsertValue);
  }

  // Deletes a value; *deleted tells whether there was one.
  bool DoDeleteValue(Hive hive, std::string_view key, std::string_view name, bool* deleted) {
    sqlite3_stmt* s = Stmt(DeleteValue);
    if (s == nullptr) return false;
    const std::string foldedKey = NormFold(key);
    const std::string foldedName = Fold(name);
    Bind(s, 1, static_cast<int64_t>(hive));
    Bind(s, 2, foldedKey);
    Bind(s, 3, foldedName);
    if (!Run(DeleteValue)) return false;
    *deleted = sqlite3_changes(db) > 0;
    return true;
  }
};

namespace {

std::atomic<uint64_t> gNextStoreId{1};


}  // namespace

bool RegistryStore::Connection::OpenFile(const std::string& path, std::string& error) {
  // NOMUTEX: a connection belongs to one thread at a time.
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return false;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return true;
}

bool RegistryStore::Connection::Prepare(std::string& error) {
  // The statements are compiled at their first use (Stmt) and the hive roots looked up at
  // the first write (Ensure): a connection costs only what its thread does with it.
  return Exec("PRAGMA synchronous=NORMAL", error);
}

sqlite3_stmt* RegistryStore::Connection::Stmt(StmtId id) {
  if (stmts[id] != nullptr) return stmts[id];
  static const char* const kStatementText[StmtCount] = {
      "SELECT id, path FROM keys WHERE hive=?1 AND folded=?2",
      "INSERT INTO keys(hive, parent, name, path, folded) VALUES(?1, ?2, ?3, ?4, ?5)",
      "SELECT v.name, v.type, v.data FROM keys k JOIN vals v ON v.key=k.id"
      " WHERE k.hive=?1 AND k.folded=?2 AND v.folded=?3",
      "INSERT INTO vals(key, name, folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
      " ON CONFLICT(key, folded) DO UPDATE SET type=excluded.type, data=excluded.data",
      "DELETE FROM vals WHERE key=(SELECT id FROM keys WHERE hive=?1 AND folded=?2) AND folded=?3",
      "SELECT c.name FROM keys p JOIN keys c ON c.parent=p.id WHERE p.hive=?1 AND p.folded=?2"
      " ORDER BY c.folded",
      "SELECT v.name, v.type, v.data FROM keys k JOIN vals v ON v.key=k.id"
      " WHERE k.hive=?1 AND k.folded=?2 ORDER BY v.id",
      "DELETE FROM vals WHERE key IN (SELECT id FROM keys WHERE hive=?1 AND"
      " (folded=?2 OR (folded>=?3 AND folded<?4)))",
      "DELETE FROM keys WHERE hive=?1 AND (folded=?2 OR (folded>=?3 AND folded<?4))",
      "SELECT id, parent, name, path, folded FROM keys WHERE hive=?1 AND"
      " (?5 OR folded=?2 OR (folded>=?3 AND folded<?4))",
      "SELECT v.key, v.name, v.type, v.data FROM keys k JOIN vals v ON v.key=k.id"
      " WHERE k.hive=?1 AND (?5 OR k.folded=?2 OR (k.folded>=?3 AND k.folded<?4)) ORDER BY v.id",
      "BEGIN",
      "BEGIN IMMEDIATE",
      "COMMIT",
      "ROLLBACK",
      "PRAGMA data_version",
  };
  if (sqlite3_prepare_v3(db, kStatementText[id], -1, SQLITE_PREPARE_PERSISTENT, &stmts[id], nullptr) != SQLITE_OK) {
    Fail(DbError("prepare"));
    sqlite3_finalize(stmts[id]);
    stmts[id] = nullptr;
  }
  return stmts[id];
}

// The connections of a store's threads. A thread's connection comes back here when the
// thread ends, and the next new thread takes it instead of opening and preparing one anew
// (its value cache goes with it: every cached value is checked against the change table
// on each read). At most kPooledConnections wait here; all close with the store. Shared with
// the threads' slots, which may end after the store.
struct RegistryStore::Pool {
  std::mutex mutex;  // guards all below
  bool closed = false;
  std::vector<std::weak_ptr<Connection>> opened;  // every connection of the store, in use or idle
  std::vector<std::shared_ptr<Connection>> idle;  // owned by no live thread

  std::shared_ptr<Connection> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    while (!idle.empty()) {
      std::shared_ptr<Connection> c = std::move(idle.back());
      idle.pop_back();
      if (!c->closed) return c;
    }
    return nullptr;
  }
  void Opened(const std::shared_ptr<Connection>& c) {
    std::lock_guard<std::mutex> lock(mutex);
    opened.erase(std::remove_if(opened.begin(), opened.end(), [](const auto& w) { return w.expired(); }),
                 opened.end());
    opened.push_back(c);
  }
  // From the ending thread: kept while there is room, else closed by the caller's drop.
  void HandBack(std::shared_ptr<Connection> c) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!closed && !c->closed && idle.size() < kPooledConnections) idle.push_back(std::move(c));
  }
  void CloseAll() {
    std::vector<std::shared_ptr<Connection>> dropped;
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
    for (auto& weak : opened)
      if (std::shared_ptr<Connection> c = weak.lock()) c->Close();
    dropped.swap(idle);  // already closed; freed after the lock
  }
};

// The store: its file, its connections (closed when the store goes), and a connection of
// its own that only reads the data version.
struct RegistryStore::Impl {
  std::string path;
  uint64_t id = gNextStoreId.fetch_add(1);
  std::shared_ptr<Pool> pool = std::make_shared<Pool>();
  std::mutex mutex;  // guards watch
  Connection watch;  // never writes, so its data version moves with every commit
  std::unique_ptr<ChangeTable> changes;  // null: values are not cached

  ~Impl() { pool->CloseAll(); }
};

RegistryStore::RegistryStore() : impl_(std::make_unique<Impl>()) {}
RegistryStore::~RegistryStore() = default;

RegistryStore::Connection* RegistryStore::ThisThread() {
  // A thread's connection to one store; handed back to the store's pool when the thread ends.
  struct Slot {
    uint64_t store = 0;
    std::weak_ptr<Pool> pool;
    std::shared_ptr<Connection> connection;
    Slot(uint64_t s, std::weak_ptr<Pool> p, std::shared_ptr<Connection> c)
        : store(s), pool(std::move(p)), connection(std::move(c)) {}
    Slot(Slot&&) = default;
    Slot& operator=(Slot&&) = default;
    ~Slot() {
      if (!connection) return;
      if (std::shared_ptr<Pool> p = pool.lock()) p->HandBack(std::move(connection));
    }
  };
  thread_local std::vector<Slot> slots;
  thread_local uint64_t lastStore = 0;
  thread_local Connection* last = nullptr;
  if (lastStore == impl_->id && last && !last->closed) return last;
  Connection* found = nullptr;
  for (const Slot& slot : slots)
    if (slot.store == impl_->id) found = slot.connection.get();
  if (!found || found->closed) {
    // Connections of stores that have gone are dropped here, before another is taken.
    slots.erase(std::remove_if(slots.begin(), slots.end(), [](const Slot& s) { return s.connection->closed.load(); }),
                slots.end());
    std::shared_ptr<Connection> connection = impl_->pool->Take();
    if (!connection) {
      connection = std::make_shared<Connection>();
      std::string error;
      if (!connection->OpenFile(impl_->path, error) || !connection->Prepare(error)) {
        Fail("registry " + impl_->path + ": " + error);
        return nullptr;
      }
      impl_->pool->Opened(connection);
    }
    found = connection.get();
    slots.emplace_back(impl_->id, impl_->pool, std::move(connection));
  }
  lastStore = impl_->id;
  last = found;
  return found;
}

std::shared_ptr<RegistryStore> RegistryStore::Open(const std::string& path, std::string* error) {
  std::string err;
  auto fail = [&](const std::string& m) -> std::shared_ptr<RegistryStore> {
    tLastError = "registry " + path + ": " + m;
    if (error) *error = tLastError;
    return nullptr;
  };
  if (path.empty()) return fail("empty path");
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !MakeDirs(path.substr(0, slash), err)) return fail(err);

  std::shared_ptr<RegistryStore> store(new RegistryStore());
  store->impl_->path = path;
  // The store's own connection makes the file: journal mode and schema, once.
  Connection& im = store->impl_->watch;
  if (!im.OpenFile(path, err)) return fail(err);
  int rc = SQLITE_OK;

  // Switching a new file to WAL needs a moment of exclusive access; another process opening
  // the same new file at the same time can make it busy, so retry within the busy bound.
  const Deadline deadline(kBusyTimeoutMs);
  for (;;) {
    sqlite3_stmt* s = nullptr;
    rc = sqlite3_prepare_v2(im.db, "PRAGMA journal_mode=WAL", -1, &s, nullptr);
    std::string mode;
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(s);
      if (rc == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(s, 0);
        mode = t ? reinterpret_cast<const char*>(t) : "";
        rc = SQLITE_OK;
      }
    }
    sqlite3_finalize(s);
    if (rc == SQLITE_OK && mode == "wal") break;
    if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED || (rc == SQLITE_OK && mode != "wal")) {
      if (!deadline.Expired()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
    }
    return fail(rc == SQLITE_OK ? "cannot switch to WAL journal (mode " + mode + ")"
                                : im.DbError("journal mode"));
  }
  auto schemaVersion = [&im] {
    sqlite3_stmt* s = nullptr;
    int version = 0;
    if (sqlite3_prepare_v2(im.db, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      version = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    return version;
  };
  // A file already in this format is opened without a write, so an open never waits for
  // another process's write (a long import) to end.
  if (schemaVersion() != kSchemaVersion) {
    if (!im.Exec("BEGIN IMMEDIATE", err)) return fail(err);
    const int version = schemaVersion();
    if (version > kSchemaVersion) {
      im.Exec("ROLLBACK", err);
      return fail("database format " + std::to_string(version) + " is newer than this program knows");
    }
    const char* schema =
        "CREATE TABLE IF NOT EXISTS keys("
        " id INTEGER PRIMARY KEY, hive INTEGER NOT NULL, parent INTEGER,"
        " name BLOB NOT NULL, path BLOB NOT NULL, folded BLOB NOT NULL);"
        "CREATE UNIQUE INDEX IF NOT EXISTS keys_path ON keys(hive, folded);"
        "CREATE INDEX IF NOT EXISTS keys_parent ON keys(parent);"
        "CREATE TABLE IF NOT EXISTS vals("
        " id INTEGER PRIMARY KEY, key INTEGER NOT NULL, name BLOB NOT NULL, folded BLOB NOT NULL,"
        " type INTEGER NOT NULL, data BLOB NOT NULL);"
        "CREATE UNIQUE INDEX IF NOT EXISTS vals_name ON vals(key, folded);"
        "INSERT OR IGNORE INTO keys(hive, parent, name, path, folded) VALUES"
        " (0, NULL, x'', x'', x''), (1, NULL, x'', x'', x'');"
        "PRAGMA user_version=1;";
    if (!im.Exec(schema, err) || !im.Exec("COMMIT", err)) {
      std::string ignored;
      im.Exec("ROLLBACK", ignored);
      return fail(err);
    }
  }
  if (!im.Prepare(err)) return fail(err);
  store->impl_->changes = ChangeTable::Open(path);
  return store;
}

std::shared_ptr<RegistryStore> RegistryStore::Default() {
  // Every report asks for the store: threads take it from their own weak reference, so
  // they do not queue on the mutex. The weak reference never keeps a replaced store alive.
  struct Seen {
    uint64_t version = 0;
    std::weak_ptr<RegistryStore> store;
  };
  thread_local Seen seen;
  if (seen.version == gDefaultVersion.load(std::memory_order_acquire))
    if (std::shared_ptr<RegistryStore> store = seen.store.lock()) return store;
  std::lock_guard<std::mutex> lock(gDefaultMutex);
  if (!gDefault) {
    const char* env = std::getenv("ORVIX_REGISTRY");
    std::string path = (env && *env) ? env : "/var/lib/orvix/registry.db";
    gDefault = Open(path);
    gDefaultVersion.fetch_add(1, std::memory_order_release);
  }
  seen.version = gDefaultVersion.load(std::memory_order_relaxed);
  seen.store = gDefault;
  return gDefault;
}

void RegistryStore::SetDefault(std::shared_ptr<RegistryStore> store) {
  std::lock_guard<std::mutex> lock(gDefaultMutex);
  gDefault = std::move(store);
  gDefaultVersion.fetch_add(1, std::memory_order_release);
}

uint64_t RegistryStore::ChangeCount() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Connection& watch = impl_->watch;
  sqlite3_stmt* s = watch.Stmt(Connection::DataVersion);
  StmtUse use(s);
  if (s == nullptr || sqlite3_step(s) != SQLITE_ROW) {
    Fail(watch.DbError("registry data version"));
    return 0;
  }
  // The watch connection never commits, so every commit of any connection moves it.
  return static_cast<uint64_t>(sqlite3_column_int64(s, 0));
}

bool RegistryStore::CachesValues() const {
  const ChangeTable* changes = impl_->changes.get();
  return changes && !ChangeTable::WriterAtWork(changes->Load(ChangeTable::kGlobal));
}

std::string RegistryStore::LastError() { return tLastError; }

const std::string& RegistryStore::Path() const { return impl_->path; }

std::string RegistryStore::NormaliseKey(std::string_view key) {
  std::string r;
  r.reserve(key.size());
  for (char c : key) {
    if (c == '\\' && (r.empty() || r.back() == '\\')) continue;
    r.push_back(c);
  }
  if (!r.empty() && r.back() == '\\') r.pop_back();
  return r;
}

bool RegistryStore::KeyExists(Hive hive, std::string_view key) {
  Connection* c = ThisThread();
  if (!c) return false;
  return c->Find(hive, NormFold(key), nullptr, nullptr);
}

bool RegistryStore::IsStorableName(std::string_view name) {
  return name.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

namespace {
bool RefuseUnstorable(std::string_view key, std::string_view name) {
  if (RegistryStore::IsStorableName(key) && RegistryStore::IsStorableName(name)) return true;
  return Fail("a key or value name holding CR, LF or NUL cannot be stored");
}
}  // namespace

bool RegistryStore::CreateKey(Hive hive, std::string_view key) {
  if (!RefuseUnstorable(key, {})) return false;
  Connection* c = ThisThread();
  if (!c) return false;
  if (c->Find(hive, NormFold(key), nullptr, nullptr)) return true;
  Connection::Txn txn(*c);
  return txn.Begin(true) && c->Ensure(hive, key, nullptr) && txn.Commit();
}

bool RegistryStore::DeleteKey(Hive hive, std::string_view key) {
  Connection* c = ThisThread();
  if (!c) return false;
  ChangeTable::Scope change(impl_->changes.get(), ChangeTable::kGlobal);
  Connection::Txn txn(*c);
  return txn.Begin(true) && c->DoDeleteKey(hive, key, true) && txn.Commit();
}

bool RegistryStore::SetValue(Hive hive, std::string_view key, std::string_view name, uint32_t type,
                             std::string_view data, bool createKey) {
  if (!RefuseUnstorable(key, name)) return false;
  Connection* c = ThisThread();
  if (!c) return false;
  ChangeTable::Scope change(impl_->changes.get(), ChangeTable::SlotOf(hive, key, name));
  Connection::Txn txn(*c);
  return txn.Begin(true) && c->DoSetValue(hive, key, name, type, data, createKey) && txn.Commit();
}

std::optional<RegValue> RegistryStore::GetValue(Hive hive, std::string_view key, std::string_view name) {
  Connection* c = ThisThread();
  if (!c) return std::nullopt;
  std::string& lookup = c->lookup;
  const uint32_t keyLength = ValueLookup(lookup, hive, key, name);
  const std::string_view foldedKey = std::string_view(lookup).substr(5, keyLength);
  const std::string_view foldedName = std::string_view(lookup).substr(5 + keyLength);

  // The thread's copy while the value's counters say nobody wrote it since; the counters
  // are read before the database, so a write meanwhile only makes the next read go there.
  ChangeTable* changes = impl_->changes.get();
  uint64_t slotCount = 0;
  uint64_t globalCount = 0;
  bool cacheable = false;
  if (changes) {
    slotCount = changes->Load(ChangeTable::SlotOf(lookup));
    globalCount = changes->Load(ChangeTable::kGlobal);
    cacheable = !ChangeTable::WriterAtWork(slotCount) && !ChangeTable::WriterAtWork(globalCount);
  }
  if (cacheable) {
    const auto it = c->cache.find(lookup);
    if (it != c->cache.end() && it->second.slot == slotCount && it->second.global == globalCount) {
      if (!it->second.value) Fail("value does not exist");
      return it->second.value;
    }
  }

  std::optional<RegValue> result;
  {
    sqlite3_stmt* s = c->Stmt(Connection::GetValue);
    if (s == nullptr) return std::nullopt;
    StmtUse use(s);
    Connection::Bind(s, 1, static_cast<int64_t>(hive));
    Connection::Bind(s, 2, foldedKey);
    Connection::Bind(s, 3, foldedName);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      RegValue v;
      v.name = ColumnBlob(s, 0);
      v.type = static_cast<uint32_t>(sqlite3_column_int64(s, 1));
      v.data = ColumnBlob(s, 2);
      result = std::move(v);
    } else if (rc == SQLITE_DONE) {
      Fail("value does not exist");
    } else {
      Fail(c->DbError("registry read"));
      return std::nullopt;  // a failed read is not remembered
    }
  }
  if (cacheable) {
    if (c->cache.size() >= Connection::kCacheEntries) c->cache.clear();
    c->cache.insert_or_assign(lookup, Connection::Cached{result, slotCount, globalCount});
  }
  return result;
}

bool RegistryStore::DeleteValue(Hive hive, std::string_view key, std::string_view name) {
  Connection* c = ThisThread();
  if (!c) return false;
  ChangeTable::Scope change(impl_->changes.get(), ChangeTable::SlotOf(hive, key, name));
  Connection::Txn txn(*c);
  bool deleted = false;
  if (!txn.Begin(true) || !c->DoDeleteValue(hive, key, name, &deleted)) return false;
  if (!deleted) return Fail("value does not exist");
  return txn.Commit();
}

std::vector<std::string> RegistryStore::SubKeys(Hive hive, std::string_view key) {
  Connection* c = ThisThread();
  if (!c) return {};
  std::vector<std::string> out;
  sqlite3_stmt* s = c->Stmt(Connection::SubKeys);
  if (s == nullptr) return {};
  const std::string foldedKey = NormFold(key);
  StmtUse use(s);
  Connection::Bind(s, 1, static_cast<int64_t>(hive));
  Connection::Bind(s, 2, foldedKey);
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) out.push_back(ColumnBlob(s, 0));
  if (rc != SQLITE_DONE) {
    Fail(c->DbError("registry read"));
    out.clear();
  }
  return out;
}

std::vector<RegValue> RegistryStore::Values(Hive hive, std::string_view key) {
  Connection* c = ThisThread();
  if (!c) return {};
  std::vector<RegValue> out;
  sqlite3_stmt* s = c->Stmt(Connection::Values);
  if (s == nullptr) return {};
  const std::string foldedKey = NormFold(key);
  StmtUse use(s);
  Connection::Bind(s, 1, static_cast<int64_t>(hive));
  Connection::Bind(s, 2, foldedKey);
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    RegValue v;
    v.name = ColumnBlob(s, 0);
    v.type = static_cast<uint32_t>(sqlite3_column_int64(s, 1));
    v.data = ColumnBlob(s, 2);
    out.push_back(std::move(v));
  }
  if (rc != SQLITE_DONE) {
    Fail(c->DbError("registry read"));
    out.clear();
  }
  return out;
}

std::optional<std::string> RegistryStore::KeySpelling(Hive hive, std::string_view key) {
  Connection* c = ThisThread();
  if (!c) return std::nullopt;
  std::string spelled;
  if (!c->Find(hive, NormFold(key), nullptr, &spelled)) return std::nullopt;
  return spelled;
}

bool RegistryStore::Snapshot(Hive hive, std::string_view key, std::vector<KeySnapshot>& out) {
  out.clear();
  Connection* c = ThisThread();
  if (!c) return false;
  Connection& im = *c;
  std::string folded = NormFold(key);
  Connection::Txn txn(im);
  if (!txn.Begin(false)) return false;
  int64_t topId = 0;
  if (!im.Find(hive, folded, &topId, nullptr)) return false;

  struct Node {
    std::string path;
    std::string foldedName;
    std::vector<int64_t> children;
    std::vector<RegValue> values;
  };
  std::map<int64_t, Node> nodes;
  const int64_t whole = folded.empty() ? 1 : 0;
  const Connection::TreeRange range(folded);
  {
    sqlite3_stmt* s = im.Stmt(Connection::TreeKeys);
    if (s == nullptr) return false;
    StmtUse use(s);
    range.Bind(s, hive);
    Connection::Bind(s, 5, whole);
    std::vector<std::pair<int64_t, int64_t>> links;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      int64_t id = sqlite3_column_int64(s, 0);
      Node& n = nodes[id];
      n.path = ColumnBlob(s, 3);
      n.foldedName = Fold(ColumnBlob(s, 2));
      if (id != topId && sqlite3_column_type(s, 1) != SQLITE_NULL)
        links.emplace_back(sqlite3_column_int64(s, 1), id);
    }
    if (rc != SQLITE_DONE) return Fail(im.DbError("registry read"));
    for (auto& [parent, child] : links) {
      auto it = nodes.find(parent);
      if (it != nodes.end()) it->second.children.push_back(child);
    }
  }
  {
    sqlite3_stmt* s = im.Stmt(Connection::TreeValues);
    if (s == nullptr) return false;
    StmtUse use(s);
    range.Bind(s, hive);
    Connection::Bind(s, 5, whole);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      auto it = nodes.find(sqlite3_column_int64(s, 0));
      if (it == nodes.end()) continue;
      RegValue v;
      v.name = ColumnBlob(s, 1);
      v.type = static_cast<uint32_t>(sqlite3_column_int64(s, 2));
      v.data = ColumnBlob(s, 3);
      it->second.values.push_back(std::move(v));
    }
    if (rc != SQLITE_DONE) return Fail(im.DbError("registry read"));
  }
  if (!txn.Commit()) return false;

  // Depth-first, siblings in folded-name order (as SubKeys lists them).
  std::vector<int64_t> stack{topId};
  while (!stack.empty()) {
    int64_t id = stack.back();
    stack.pop_back();
    Node& n = nodes[id];
    out.push_back(KeySnapshot{std::move(n.path), std::move(n.values)});
    std::sort(n.children.begin(), n.children.end(),
              [&](int64_t a, int64_t b) { return nodes[a].foldedName < nodes[b].foldedName; });
    for (auto it = n.children.rbegin(); it != n.children.rend(); ++it) stack.push_back(*it);
  }
  return true;
}

bool RegistryStore::Apply(const std::vector<Change>& changes, std::string* error) {
  Connection* c = ThisThread();
  if (!c) return false;
  Connection& im = *c;
  auto fail = [&](size_t i) {
    std::string m = "change " + std::to_string(i + 1) + ": " + tLastError;
    tLastError = m;
    if (error) *error = m;
    return false;
  };
  ChangeTable::Scope change(impl_->changes.get(), ChangeTable::kGlobal);
  Connection::Txn txn(im);
  if (!txn.Begin(true)) {
    if (error) *error = tLastError;
    return false;
  }
  for (size_t i = 0; i < changes.size(); ++i) {
    const Change& c = changes[i];
    bool ok = false;
    switch (c.kind) {
      case Change::CreateKey:
        ok = RefuseUnstorable(c.key, {}) && im.Ensure(c.hive, c.key, nullptr);
        break;
      case Change::DeleteKey:
        ok = im.DoDeleteKey(c.hive, c.key, false);
        break;
      case Change::SetValue:
        ok = RefuseUnstorable(c.key, c.value.name) &&
             im.DoSetValue(c.hive, c.key, c.value.name, c.value.type, c.value.data, true);
        break;
      case Change::DeleteValue: {
        bool deleted = false;
        ok = im.DoDeleteValue(c.hive, c.key, c.value.name, &deleted);
        break;
      }
      default:
        tLastError = "unknown change";
        break;
    }
    if (!ok) return fail(i);
  }
  if (!txn.Commit()) {
    if (error) *error = tLastError;
    return false;
  }
  return true;
}

std::string DwordBytes(uint32_t v) {
  std::string b(4, '\0');
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return b;
}

std::optional<uint32_t> BytesToDword(std::string_view bytes) {
  if (bytes.size() != 4) return std::nullopt;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return v;
}

}  // namespace platform
