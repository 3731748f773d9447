#include "platform/Directory.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "platform/LastError.h"
#include "platform/Path.h"

namespace platform {

namespace {

DirectoryEntry::Kind KindOf(int dirFd, const struct dirent* entry) {
  switch (entry->d_type) {
    case DT_REG: return DirectoryEntry::Kind::File;
    case DT_DIR: return DirectoryEntry::Kind::Directory;
    case DT_LNK: return DirectoryEntry::Kind::Link;
    case DT_UNKNOWN: break;
    default: return DirectoryEntry::Kind::Other;
  }
  // File systems without types in their entries.
  struct stat st {};
  if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DirectoryEntry::Kind::Other;
  if (S_ISREG(st.st_mode)) return DirectoryEntry::Kind::File;
  if (S_ISDIR(st.st_mode)) return DirectoryEntry::Kind::Directory;
  if (S_ISLNK(st.st_mode)) return DirectoryEntry::Kind::Link;
  return DirectoryEntry::Kind::Other;
}

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

}  // namespace

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string ToLocalPath(const std::string& path) {
  return path.find('\\') != std::string::npos ? ToLinuxPath(path) : path;
}

bool ListDirectory(const std::string& path, std::vector<DirectoryEntry>& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    SetLastErrorFromErrno(errno);
    ::close(fd);
    return false;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, &::closedir);
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        SetLastErrorFromErrno(errno);
        return false;
      }
      return true;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(DirectoryEntry{name, KindOf(::dirfd(dir), entry)});
  }
}

bool CanonicalPath(const std::string& path, std::string& out) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  out = resolved;
  ::free(resolved);
  return true;
}

bool IsRealDirectory(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return S_ISDIR(st.st_mode);
}

bool TryExclusiveFileLock(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (!locked) SetLastErrorFromErrno(errno);
  ::close(fd);  // closing the descriptor releases the lock
  return locked;
}

DirectoryWatch::DirectoryWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (fd_ < 0) SetLastErrorFromErrno(errno);
}

DirectoryWatch::~DirectoryWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool DirectoryWatch::AddTree(const std::string& root) {
  if (fd_ < 0) return false;
  const int wd = ::inotify_add_watch(fd_, root.c_str(), kWatchMask);
  if (wd < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  folders_[wd] = root;
  std::vector<DirectoryEntry> entries;
  ListDirectory(root, entries);
  for (const DirectoryEntry& e : entries) {
    if (e.kind == DirectoryEntry::Kind::Directory) AddOne(JoinPath(root, e.name), true);
  }
  return true;
}

void DirectoryWatch::AddOne(const std::string& folder, bool recursive) {
  const int wd = ::inotify_add_watch(fd_, folder.c_str(), kWatchMask);
  if (wd < 0) return;
  const bool known = folders_.count(wd) != 0;
  folders_[wd] = folder;
  if (known || !recursive) return;  // the same folder again (a move): its tree is watched
  std::vector<DirectoryEntry> entries;
  ListDirectory(folder, entries);
  for (const DirectoryEntry& e : entries) {
    if (e.kind == DirectoryEntry::Kind::Directory) AddOne(JoinPath(folder, e.name), true);
  }
}

bool DirectoryWatch::TryConsume() {
  if (fd_ < 0) return false;
  bool any = false;
  alignas(struct inotify_event) char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    any = true;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      if (event->mask & IN_IGNORED) {
        folders_.erase(event->wd);
        continue;
      }
      if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO)) && event->len > 0) {
        auto it = folders_.find(event->wd);
        if (it != folders_.end()) AddOne(JoinPath(it->second, event->name), true);
      }
    }
  }
  return any;
}

}  // namespace platform
