// FaultyFileOps: a platform::FileOps that counts calls and fails the ones a test picks
// (EXDEV for a rename of one source, ENOSPC once a copy has written a number of bytes,
// EACCES for an unlink, ...), forwarding everything else to the system. An optional hook
// runs before each rename, while the caller holds whatever it holds. Installs itself for
// its lifetime. Set the choices before other threads use the file layer. Header-only.
#pragma once
#include <errno.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/FileOps.h"
#include "platform/LastError.h"

class FaultyFileOps : public platform::FileOps {
 public:
  FaultyFileOps() { platform::SetFileOps(this); }
  ~FaultyFileOps() override { platform::SetFileOps(nullptr); }
  FaultyFileOps(const FaultyFileOps&) = delete;
  FaultyFileOps& operator=(const FaultyFileOps&) = delete;

  std::string exdevFrom;          // renames of this source fail with EXDEV
  int64_t writeLimit = -1;        // writes beyond this many bytes in total fail with ENOSPC
  std::map<std::string, int> unlinkErrno;  // path -> errno for every unlink of it
  std::function<void()> beforeRename;      // runs before every rename (both kinds)
  // Calls are counted by kind ("rename", "fsync", ...) and by kind and path ("open P",
  // "rename FROM", "movenoreplace FROM", "unlink P").

  int Open(const std::string& path, int flags, uint32_t mode) override {
    Count("open " + path);
    return FileOps::Open(path, flags, mode);
  }
  ssize_t Write(int fd, const void* buffer, size_t bytes) override {
    if (writeLimit >= 0 && written_.load() + static_cast<int64_t>(bytes) > writeLimit) {
      platform::SetLastErrorFromErrno(ENOSPC);
      return -1;
    }
    const ssize_t n = FileOps::Write(fd, buffer, bytes);
    if (n > 0) written_ += n;
    return n;
  }
  bool Fsync(int fd) override {
    Count("fsync");
    return FileOps::Fsync(fd);
  }
  bool Rename(const std::string& from, const std::string& to) override {
    Count("rename");
    Count("rename " + from);
    if (beforeRename) beforeRename();
    if (from == exdevFrom) return Refuse(EXDEV);
    return FileOps::Rename(from, to);
  }
  bool MoveNoReplace(const std::string& from, const std::string& to) override {
    Count("movenoreplace");
    Count("movenoreplace " + from);
    if (beforeRename) beforeRename();
    if (from == exdevFrom) return Refuse(EXDEV);
    return FileOps::MoveNoReplace(from, to);
  }
  bool Unlink(const std::string& path) override {
    Count("unlink " + path);
    if (const auto it = unlinkErrno.find(path); it != unlinkErrno.end()) return Refuse(it->second);
    return FileOps::Unlink(path);
  }

  int Calls(const std::string& what) {
    std::lock_guard lock(mutex_);
    const auto it = calls_.find(what);
    return it == calls_.end() ? 0 : it->second;
  }
  void ResetWritten() { written_ = 0; }

 private:
  void Count(const std::string& what) {
    std::lock_guard lock(mutex_);
    ++calls_[what];
  }
  static bool Refuse(int err) {
    platform::SetLastErrorFromErrno(err);
    return false;
  }

  std::mutex mutex_;
  std::map<std::string, int> calls_;
  std::atomic<int64_t> written_{0};
};
