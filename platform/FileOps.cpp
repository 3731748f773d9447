#include "platform/FileOps.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <sys/file.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/Directory.h"
#include "platform/LastError.h"
#include "platform/Path.h"

namespace platform {

namespace {

std::atomic<FileOps*> gOps{nullptr};

// A temporary copy is made and locked under this mutex, and leftovers are looked for under
// it, so a copy of this process is never taken for a leftover before its lock is on.
std::mutex gMoveCopies;
constexpr size_t kMaxName = 255;
constexpr size_t kTemplateTail = 7;  // ".XXXXXX"

FileOps& SystemOps() {
  static FileOps ops;
  return ops;
}

bool Fail() {
  SetLastErrorFromErrno(errno);
  return false;
}

FileStatus StatusOf(const struct stat& st) {
  FileStatus status;
  status.isDirectory = S_ISDIR(st.st_mode);
  status.mode = st.st_mode;
  status.device = static_cast<uint64_t>(st.st_dev);
  status.size = static_cast<uint64_t>(st.st_size);
  return status;
}

std::string BaseNameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Opens path (a file, or with O_DIRECTORY a folder) and syncs it to the disk.
bool SyncPath(FileOps& ops, const std::string& path, int flags) {
  const int fd = ops.Open(path, O_RDONLY | flags, 0);
  if (fd < 0) return false;
  const bool synced = ops.Fsync(fd);
  const uint32_t err = GetLastError();
  ops.Close(fd);
  if (!synced) SetLastError(err);
  return synced;
}

// The folder of path, so that a rename into it is on the disk.
bool SyncFolderOf(FileOps& ops, const std::string& path) { return SyncPath(ops, FolderOf(path), O_DIRECTORY); }

// Writes all bytes, taking short writes as they come.
bool WriteAll(FileOps& ops, int fd, const char* data, size_t bytes) {
  while (bytes > 0) {
    const ssize_t n = ops.Write(fd, data, bytes);
    if (n < 0) return false;
    if (n == 0) {
      SetLastErrorFromErrno(EIO);
      return false;
    }
    data += n;
    bytes -= static_cast<size_t>(n);
  }
  return true;
}

// The copy into a synced temporary beside the target; returns its name or "" (last
// error set, nothing left behind).
std::string CopyToTemporary(FileOps& ops, const std::string& from, const std::string& to, uint32_t mode) {
  const int in = ops.Open(from, O_RDONLY, 0);
  if (in < 0) return {};
  // The target's name, cut so that the temporary's name still fits a folder entry.
  const std::string base = BaseNameOf(to).substr(0, kMaxName - kMoveCopyPrefix.size() - kTemplateTail);
  std::string temporary = FolderOf(to) + "/" + std::string(kMoveCopyPrefix) + base + ".XXXXXX";
  int out;
  {
    std::lock_guard<std::mutex> lock(gMoveCopies);
    out = ops.CreateTemp(temporary);
    // Held until the copy is placed or removed; without locks on this file system the
    // copy is only never taken for a leftover.
    if (out >= 0) ops.TryLockExclusive(out);
  }
  if (out < 0) {
    const uint32_t err = GetLastError();
    ops.Close(in);
    SetLastError(err);
    return {};
  }
  std::vector<char> buffer(1 << 16);
  bool ok = true;
  for (;;) {
    const ssize_t n = ops.Read(in, buffer.data(), buffer.size());
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!WriteAll(ops, out, buffer.data(), static_cast<size_t>(n))) {
      ok = false;
      break;
    }
  }
  ok = ok && ops.SetMode(out, mode & 07777) && ops.Fsync(out);
  uint32_t err = GetLastError();
  ops.Close(in);
  if (!ops.Close(out) && ok) {  // a failed close may be a failed write-back
    ok = false;
    err = GetLastError();
  }
  if (!ok) {
    ops.Unlink(temporary);
    SetLastError(err);
    return {};
  }
  return temporary;
}

bool MoveAcross(FileOps& ops, const std::string& from, const std::string& to, uint32_t flags) {
  FileStatus source;
  if (!ops.Stat(from, source)) return false;
  if (source.isDirectory) {  // only files are copied
    SetLastErrorFromErrno(EXDEV);
    return false;
  }
  const std::string temporary = CopyToTemporary(ops, from, to, source.mode);
  if (temporary.empty()) return false;
  const bool placed = (flags & MOVEFILE_REPLACE_EXISTING) != 0 ? ops.Rename(temporary, to)
                                                                : ops.MoveNoReplace(temporary, to);
  if (!placed) {
    const uint32_t err = GetLastError();
    ops.Unlink(temporary);
    SetLastError(err);
    return false;
  }
  if ((flags & MOVEFILE_WRITE_THROUGH) != 0 && !SyncFolderOf(ops, to)) {
    // The copy is in place but not known to be on the disk: keep the source and take
    // the copy back, so the caller sees the move as not done.
    const uint32_t err = GetLastError();
    ops.Unlink(to);
    SetLastError(err);
    return false;
  }
  if (!ops.Unlink(from)) {
    // The source stays; so that the file is not in two places, the copy goes again.
    const uint32_t err = GetLastError();
    ops.Unlink(to);
    SetLastError(err);
    return false;
  }
  return true;
}

}  // namespace

int FileOps::Open(const std::string& path, int flags, uint32_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) SetLastErrorFromErrno(errno);
  return fd;
}

int FileOps::CreateTemp(std::string& pathTemplate) {
  const int fd = ::mkostemp(pathTemplate.data(), O_CLOEXEC);
  if (fd < 0) SetLastErrorFromErrno(errno);
  return fd;
}

ssize_t FileOps::Read(int fd, void* buffer, size_t bytes) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, bytes);
  } while (n < 0 && errno == EINTR);
  if (n < 0) SetLastErrorFromErrno(errno);
  return n;
}

ssize_t FileOps::Write(int fd, const void* buffer, size_t bytes) {
  ssize_t n;
  do {
    n = ::write(fd, buffer, bytes);
  } while (n < 0 && errno == EINTR);
  if (n < 0) SetLastErrorFromErrno(errno);
  return n;
}

ssize_t FileOps::ReadAt(int fd, void* buffer, size_t bytes, uint64_t offset) {
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    SetLastErrorFromErrno(EINVAL);
    return -1;
  }
  ssize_t n;
  do {
    n = ::pread(fd, buffer, bytes, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) SetLastErrorFromErrno(errno);
  return n;
}

bool FileOps::SizeOf(int fd, uint64_t& size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail();
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool FileOps::Fsync(int fd) { return ::fsync(fd) == 0 || Fail(); }

bool FileOps::SetMode(int fd, uint32_t mode) { return ::fchmod(fd, static_cast<mode_t>(mode)) == 0 || Fail(); }

bool FileOps::Close(int fd) {
  // Linux releases the descriptor even when close reports EINTR; never retry.
  return ::close(fd) == 0 || Fail();
}

bool FileOps::AdviseSequential(int fd) {
  const int err = ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (err == 0) return true;
  SetLastErrorFromErrno(err);
  return false;
}

bool FileOps::Rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 || Fail();
}

bool FileOps::MoveNoReplace(const std::string& from, const std::string& to) {
  return platform::MoveNoReplace(from, to);
}

bool FileOps::Unlink(const std::string& path) { return ::unlink(path.c_str()) == 0 || Fail(); }

bool FileOps::Stat(const std::string& path, FileStatus& status) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail();
  status = StatusOf(st);
  return true;
}

bool FileOps::TryLockExclusive(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0 || Fail(); }

bool FileOps::StatOpen(int fd, FileStatus& status) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail();
  status = StatusOf(st);
  return true;
}

FileOps& GetFileOps() {
  FileOps* ops = gOps.load(std::memory_order_acquire);
  return ops != nullptr ? *ops : SystemOps();
}

void SetFileOps(FileOps* ops) { gOps.store(ops, std::memory_order_release); }

bool MoveFileEx(const std::string& from, const std::string& to, uint32_t flags) {
  FileOps& ops = GetFileOps();
  const bool moved = (flags & MOVEFILE_REPLACE_EXISTING) != 0 ? ops.Rename(from, to) : ops.MoveNoReplace(from, to);
  if (!moved) {
    if (GetLastError() == EXDEV && (flags & MOVEFILE_COPY_ALLOWED) != 0) return MoveAcross(ops, from, to, flags);
    return false;
  }
  if ((flags & MOVEFILE_WRITE_THROUGH) != 0) return SyncPath(ops, to, 0) && SyncFolderOf(ops, to);
  return true;
}

bool IsMoveCopyName(std::string_view name) {
  return name.size() > kMoveCopyPrefix.size() + kTemplateTail && name.substr(0, kMoveCopyPrefix.size()) == kMoveCopyPrefix &&
         name[name.size() - kTemplateTail] == '.';
}

bool RemoveLeftoverMoveCopies(const std::string& folder, std::vector<std::string>& removed,
                              std::vector<std::string>* kept) {
  std::vector<DirectoryEntry> entries;
  if (!ListDirectory(folder, entries)) return false;
  FileOps& ops = GetFileOps();
  std::lock_guard<std::mutex> lock(gMoveCopies);
  for (const DirectoryEntry& entry : entries) {
    if (entry.kind != DirectoryEntry::Kind::File || !IsMoveCopyName(entry.name)) continue;
    const std::string path = JoinPath(folder, entry.name);
    const int fd = ops.Open(path, O_RDONLY | O_NOFOLLOW, 0);
    if (fd < 0) continue;  // gone meanwhile, or not ours to open
    // The lock is free only when the move that made the copy has ended without removing it.
    const bool dead = ops.TryLockExclusive(fd);
    const bool gone = dead && ops.Unlink(path);
    ops.Close(fd);
    if (gone) removed.push_back(path);
    else if (dead && kept != nullptr) kept->push_back(path);
  }
  return true;
}

bool DeleteFile(const std::string& path) { return GetFileOps().Unlink(path); }

int OpenForSequentialRead(const std::string& path) {
  FileOps& ops = GetFileOps();
  const int fd = ops.Open(path, O_RDONLY, 0);
  if (fd >= 0) ops.AdviseSequential(fd);  // only a hint: a refusal changes nothing
  return fd;
}

namespace {

template <class ReadOnce>
ssize_t ReadUntilFullOrEnd(void* buffer, size_t bytes, ReadOnce readOnce) {
  auto* p = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < bytes) {
    const ssize_t n = readOnce(p + done, bytes - done, done);
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

ssize_t ReadFully(int fd, void* buffer, size_t bytes) {
  FileOps& ops = GetFileOps();
  return ReadUntilFullOrEnd(buffer, bytes, [&](char* at, size_t n, size_t) { return ops.Read(fd, at, n); });
}

ssize_t ReadFullyAt(int fd, void* buffer, size_t bytes, uint64_t offset) {
  FileOps& ops = GetFileOps();
  return ReadUntilFullOrEnd(buffer, bytes,
                            [&](char* at, size_t n, size_t done) { return ops.ReadAt(fd, at, n, offset + done); });
}

bool WriteFully(int fd, const void* data, size_t bytes) {
  return WriteAll(GetFileOps(), fd, static_cast<const char*>(data), bytes);
}

bool WriteAllToStandardOutput(std::string_view text) {
  return WriteAll(SystemOps(), STDOUT_FILENO, text.data(), text.size());
}

bool WriteAllToStandardError(std::string_view text) {
  return WriteAll(SystemOps(), STDERR_FILENO, text.data(), text.size());
}

uint32_t ModeUnderUmask(uint32_t mode) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mode & ~static_cast<uint32_t>(mask);
}

bool GetOpenFileSize(int fd, uint64_t& size) { return GetFileOps().SizeOf(fd, size); }

bool GetOpenFileStatus(int fd, FileStatus& status) { return GetFileOps().StatOpen(fd, status); }

bool CloseFile(int fd) { return GetFileOps().Close(fd); }

bool GetFileStatus(const std::string& path, FileStatus& status) { return GetFileOps().Stat(path, status); }

bool IsDirectory(const std::string& path) {
  FileStatus status;
  return GetFileOps().Stat(path, status) && status.isDirectory;
}

bool GetFileBirthTime(const std::string& path, int64_t& seconds) {
#ifdef STATX_BTIME
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) == 0) {
    seconds = (sx.stx_mask & STATX_BTIME) != 0 ? static_cast<int64_t>(sx.stx_btime.tv_sec)
                                               : static_cast<int64_t>(sx.stx_mtime.tv_sec);
    return true;
  }
#endif
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  seconds = static_cast<int64_t>(st.st_mtime);
  return true;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool GetDiskSpace(const std::string& path, uint64_t& available, uint64_t& total) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  const uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
  available = static_cast<uint64_t>(fs.f_bavail) * unit;
  total = static_cast<uint64_t>(fs.f_blocks) * unit;
  return true;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace platform
