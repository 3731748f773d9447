// Directory: listing a folder, canonical paths, an exclusive advisory lock test and a
// change watch over a folder tree (inotify), for code that watches folders for files.
//
// Listing never follows symbolic links: an entry that is a link is reported as a link,
// so a walk over a tree cannot loop. Failures return false and set the thread's last
// error from errno.
//
// Threads: the free functions on any thread; one DirectoryWatch is used by one thread.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>
#include "platform/Waitable.h"

namespace platform {

struct DirectoryEntry {
  enum class Kind { File, Directory, Link, Other };
  std::string name;  // the entry's own name, never "." or ".."
  Kind kind = Kind::Other;
};

// folder + "/" + name, with no second "/" when folder ends with one.
std::string JoinPath(const std::string& folder, const std::string& name);
// A path in the program's Windows form (with a backslash) as a Linux path; a Linux path as
// it is.
std::string ToLocalPath(const std::string& path);

// The entries of a folder in the order the system gives them. False when the folder
// cannot be opened or read (entries read so far stay in out).
bool ListDirectory(const std::string& path, std::vector<DirectoryEntry>& out);
// The absolute path with every link and "." / ".." resolved; false when nothing is there.
bool CanonicalPath(const std::string& path, std::string& out);
// True when path is a folder itself, not a link to one.
bool IsRealDirectory(const std::string& path);
// Opens path read-only and tries a non-blocking exclusive flock on it: true when nobody
// else holds a lock on the file. The file is closed again either way.
bool TryExclusiveFileLock(const std::string& path);

// Signalled while changes below the watched folders wait to be taken: names created,
// deleted or moved, sizes and write times changed. Every folder added is watched with all
// its sub-folders; sub-folders made later are watched as their creation is taken
// (TryConsume). Links to folders are not followed.
class DirectoryWatch final : public Waitable {
 public:
  DirectoryWatch();
  ~DirectoryWatch() override;
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  // False (last error set) when the watch itself could not be made.
  bool Valid() const { return fd_ >= 0; }
  // Watches root and every folder below it. False when root itself cannot be watched;
  // sub-folders that cannot be are skipped.
  bool AddTree(const std::string& root);
  // Folders watched now.
  size_t WatchCount() const { return folders_.size(); }

  int Fd() const override { return fd_; }
  // Takes every waiting change and watches new sub-folders. True when any was waiting.
  bool TryConsume() override;

 private:
  void AddOne(const std::string& folder, bool recursive);

  int fd_;
  std::map<int, std::string> folders_;  // watch descriptor -> folder
};

}  // namespace platform
