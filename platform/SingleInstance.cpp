#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/LastError.h"

namespace platform {
namespace {

// mkdir -p; true when the directory exists afterwards.
bool MakeDirectories(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeDirectories(path.substr(0, slash))) return false;
  // World-readable, so the tray manager under another account can test the lock.
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
  return false;
}

// The lock names are fixed by the programs; still, a name must not leave the directory.
bool ValidName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string LockPath(const std::string& name) { return RunDirectory() + "/" + name + ".lock"; }

flock WholeFileWriteLock() {
  flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  fl.l_pid = 0;  // must be 0 for OFD locks
  return fl;
}

// Whether another open file description holds a conflicting lock; -1 on error.
int Conflicts(int fd) {
  flock fl = WholeFileWriteLock();
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return -1;
  return fl.l_type != F_UNLCK ? 1 : 0;
}

}  // namespace

std::string RunDirectory() {
  const char* env = std::getenv("ORVIX_RUN_DIR");
  std::string dir = (env && *env) ? env : "/run/orvix";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (!MakeDirectories(dir)) SetLastErrorFromErrno(errno);
  return dir;
}

std::unique_ptr<SingleInstanceLock> SingleInstanceLock::Create(const std::string& name, bool& alreadyExists) {
  alreadyExists = false;
  if (!ValidName(name)) {
    SetLastErrorFromErrno(EINVAL);
    return nullptr;
  }
  const std::string path = LockPath(name);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    int err = errno;
    // A lock file of another account that we may not write: we can still see whether
    // its owner runs.
    if (err == EACCES || err == EPERM) {
      int ro = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (ro >= 0) {
        int held = Conflicts(ro);
        ::close(ro);
        if (held == 1) {
          alreadyExists = true;
          return std::unique_ptr<SingleInstanceLock>(new SingleInstanceLock(-1, false));
        }
      }
    }
    SetLastErrorFromErrno(err);
    return nullptr;
  }
  flock fl = WholeFileWriteLock();
  if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) {
    return std::unique_ptr<SingleInstanceLock>(new SingleInstanceLock(fd, true));
  }
  int err = errno;
  ::close(fd);
  if (err == EAGAIN || err == EACCES) {
    alreadyExists = true;
    return std::unique_ptr<SingleInstanceLock>(new SingleInstanceLock(-1, false));
  }
  SetLastErrorFromErrno(err);
  return nullptr;
}

bool SingleInstanceLock::IsHeld(const std::string& name) {
  if (!ValidName(name)) {
    SetLastErrorFromErrno(EINVAL);
    return false;
  }
  // Read-only and without O_CREAT: testing must neither create the file nor be able to lock.
  int fd = ::open(LockPath(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno != ENOENT) SetLastErrorFromErrno(errno);
    return false;  // no file: nobody ever locked it here
  }
  int held = Conflicts(fd);
  if (held < 0) SetLastErrorFromErrno(errno);
  ::close(fd);
  return held == 1;
}

SingleInstanceLock::~SingleInstanceLock() {
  // Closing the only descriptor of the open file description releases the lock. The file
  // stays: removing it would let a newcomer lock a fresh file while another holds the old one.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform
