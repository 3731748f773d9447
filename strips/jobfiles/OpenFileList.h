// OpenFileList: the process-wide list of job files in use. Each file that a handler holds
// has one entry, with a count of shared locks or the exclusive mark; readers share a
// file, a move or delete takes it alone. Names match whole, without regard to ASCII case
// (so "a.tif" and "a.tiff" are two entries, and "A.TIF" is the same as "a.tif").
//
// Threads: any thread; one mutex guards the list and is held for one search and update,
// never while a caller waits.
#pragma once
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

struct FileListEntry {
  std::string path;  // the name as the first locking handler gave it
  bool exclusive = false;
  uint16_t fileCounter = 0;
};

class OpenFileList {
 public:
  // The list of the process, made on first use.
  static OpenFileList& Instance();

  OpenFileList() = default;
  OpenFileList(const OpenFileList&) = delete;
  OpenFileList& operator=(const OpenFileList&) = delete;

  // Enters one lock on name. True for a new entry (inserted at the head) or one more
  // shared lock; false, with nothing changed, when either side is exclusive (or the
  // counter is full).
  bool Lock(const std::string& name, bool exclusive);
  // Releases one lock; the entry goes with its last. The new count, 0 when no entry matched.
  uint16_t UnLock(const std::string& name);
  std::vector<FileListEntry> Snapshot() const;
  // Removes every entry (at program end).
  void Clear();

 private:
  std::list<FileListEntry>::iterator Find(const std::string& name);

  mutable std::mutex mutex_;
  std::list<FileListEntry> entries_;
};
