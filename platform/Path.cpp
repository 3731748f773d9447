/*
 * Converts Windows-style paths to Linux ones and wraps the file system calls that create, move and
 * inspect files. The conversion is purely textual; the other functions take the path as given and
 * do not convert it themselves. The creating and moving functions save errno before any further
 * call and report it through the last error.
 */
#include "platform/Path.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/LastError.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace platform {

namespace {

// The kernel checks the target and renames in one step, so no other process can create the target
// in between. Older glibc has no wrapper, hence the direct system call.
int RenameNoReplace(const char* from, const char* to) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 28))
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
#else
  return static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
#endif
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Backslashes are converted before the prefix is stripped, so ".\.\x" becomes "././x" and then
// "x". A "./" further inside the path is kept.
std::string ToLinuxPath(std::string_view windowsPath) {
  std::string_view p = windowsPath;
  // A drive ("C:") means nothing here; what follows it stays absolute or relative.
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    p.remove_prefix(2);
  }
  std::string out(p);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  // ".\x" and "./x" are x below the working directory.
  size_t start = 0;
  while (out.compare(start, 2, "./") == 0) {
    start += 2;
    while (start < out.size() && out[start] == '/') ++start;
  }
  out.erase(0, start);
  // Input such as ".\" has been stripped to nothing but names the working directory; an empty
  // input stays empty.
  if (out.empty() && start > 0) return ".";
  return out;
}

bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // A NUL would cut the name short once it is passed on as a C string.
  return name.find_first_of("/\\:") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool MakeDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0777) == 0) return true;
  int err = errno;
  // EEXIST is also reported for a plain file, so success needs a directory there.
  if (err == EEXIST && IsDirectory(path)) return true;
  SetLastErrorFromErrno(err);
  return false;
}

bool MakeDirectories(const std::string& path) {
  if (path.empty()) {
    SetLastErrorFromErrno(ENOENT);
    return false;
  }
  // Creates each parent in turn: "/a/b" makes "/a" here and "/a/b" at the end. The search starts
  // at 1 so that a leading slash does not yield an empty name.
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    if (path[pos - 1] == '/') continue;
    if (!MakeDirectory(path.substr(0, pos))) return false;
  }
  // With a trailing slash the loop has already created the last directory.
  return path.back() == '/' || MakeDirectory(path);
}

bool MoveNoReplace(const std::string& from, const std::string& to) {
  if (RenameNoReplace(from.c_str(), to.c_str()) == 0) return true;
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without RENAME_NOREPLACE: link() refuses an existing target as
    // atomically; only files can move this way.
    if (link(from.c_str(), to.c_str()) == 0) {
      if (unlink(from.c_str()) == 0) return true;
      err = errno;
      // The source could not be removed, so the new link is taken back rather than leaving the
      // file under two names.
      unlink(to.c_str());
    } else if (errno == EEXIST) {
      err = EEXIST;
    }
  }
  SetLastErrorFromErrno(err);
  return false;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

int64_t FileWriteTimeMs(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

FileId FileIdOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {};
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::string ProgramDirectory() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  // readlink() does not terminate the text, so the length comes from n.
  std::string exe(path, static_cast<size_t>(n));
  const size_t slash = exe.rfind('/');
  return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

}  // namespace platform
