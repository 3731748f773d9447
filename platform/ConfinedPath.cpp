#include "platform/ConfinedPath.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/LastError.h"

namespace platform {
namespace {

// Owns one descriptor of a walk.
class ConfinedFd {
 public:
  explicit ConfinedFd(int fd) : fd_(fd) {}
  ~ConfinedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ConfinedFd(const ConfinedFd&) = delete;
  ConfinedFd& operator=(const ConfinedFd&) = delete;
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int Get() const { return fd_; }

 private:
  int fd_;
};

constexpr uint64_t kResolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

int OpenBeneath(int dirFd, const std::string& relative, uint64_t flags) {
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = flags | O_CLOEXEC;
  how.resolve = kResolve;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dirFd, relative.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

Confinement FromErrno(int error) {
  switch (error) {
    case ELOOP:
      return Confinement::Link;
    case EXDEV:
      return Confinement::Outside;
    case ENOENT:
    case ENOTDIR:
      return Confinement::Missing;
    default:
      return Confinement::Failed;
  }
}

std::vector<std::string> Parts(const std::string& relative) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= relative.size()) {
    const size_t slash = relative.find('/', start);
    const size_t end = slash == std::string::npos ? relative.size() : slash;
    if (end > start) parts.push_back(relative.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The root as a descriptor for the walks; -1 with the last error set.
int OpenRoot(const std::string& root) {
  const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) SetLastErrorFromErrno(errno);
  return fd;
}

}  // namespace

const char* ConfinementText(Confinement c) {
  switch (c) {
    case Confinement::Inside:
      return "inside";
    case Confinement::Outside:
      return "outside its root";
    case Confinement::Link:
      return "a symbolic link on the way";
    case Confinement::NotRegular:
      return "not a regular file or folder";
    case Confinement::Missing:
      return "missing";
    case Confinement::Failed:
      return "not checkable";
  }
  return "not checkable";
}

bool SplitBeneath(const std::string& root, const std::string& path, std::string& relative) {
  if (root.empty() || root[0] != '/' || path.empty() || path[0] != '/') return false;
  std::string base = root;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (path.compare(0, base.size(), base) != 0) return false;
  std::string rest = path.substr(base.size());
  if (base != "/" && !rest.empty() && rest[0] != '/') return false;  // "/jobs2" is not below "/jobs"
  relative.clear();
  for (const std::string& part : Parts(rest)) {
    if (part == "." || part == "..") return false;
    if (!relative.empty()) relative += '/';
    relative += part;
  }
  return true;
}

Confinement CheckFileBeneath(const std::string& root, const std::string& path) {
  std::string relative;
  if (!SplitBeneath(root, path, relative) || relative.empty()) return Confinement::Outside;
  ConfinedFd rootFd(OpenRoot(root));
  if (rootFd.Get() < 0) return Confinement::Failed;
  ConfinedFd fd(OpenBeneath(rootFd.Get(), relative, O_PATH | O_NOFOLLOW));
  if (fd.Get() < 0) {
    const int error = errno;
    SetLastErrorFromErrno(error);
    return FromErrno(error);
  }
  struct stat st;
  if (::fstatat(fd.Get(), "", &st, AT_EMPTY_PATH) != 0) {
    SetLastErrorFromErrno(errno);
    return Confinement::Failed;
  }
  if (S_ISLNK(st.st_mode)) return Confinement::Link;
  return S_ISREG(st.st_mode) ? Confinement::Inside : Confinement::NotRegular;
}

Confinement CheckFolderBeneath(const std::string& root, const std::string& path, bool create, bool* created) {
  if (created != nullptr) *created = false;
  std::string relative;
  if (!SplitBeneath(root, path, relative)) return Confinement::Outside;
  ConfinedFd current(OpenRoot(root));
  if (current.Get() < 0) return Confinement::Failed;
  for (const std::string& part : Parts(relative)) {
    int next = OpenBeneath(current.Get(), part, O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(current.Get(), part.c_str(), 0775) != 0 && errno != EEXIST) {
        SetLastErrorFromErrno(errno);
        return Confinement::Failed;
      }
      if (created != nullptr) *created = true;
      next = OpenBeneath(current.Get(), part, O_PATH | O_DIRECTORY | O_NOFOLLOW);
    }
    if (next < 0) {
      const int error = errno;
      SetLastErrorFromErrno(error);
      return error == ENOTDIR ? Confinement::NotRegular : FromErrno(error);
    }
    current.Reset(next);
  }
  return Confinement::Inside;
}

}  // namespace platform
