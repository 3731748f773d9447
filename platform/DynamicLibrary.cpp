/*
 * Loads a shared library only after its file and folder pass owner and mode checks, then hands out
 * symbol addresses until it is closed. Open takes the text of CheckTrustedLibrary as its error, or
 * goes on when that text is empty, and gives dlopen the resolved path. The handle decides what the
 * calls do: Open refuses while it is set, Lookup fails while it is null, and Close then does
 * nothing.
 */
#include "platform/DynamicLibrary.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/LastError.h"

namespace platform {

namespace {

// Empty when st may be trusted; what is wrong otherwise.
std::string CheckOwnerAndMode(const struct stat& st, const char* what) {
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    return std::string(what) + " is owned by another user (uid " + std::to_string(st.st_uid) + ")";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::string(what) + " is writable by group or others";
  return {};
}

}  // namespace

std::string CheckTrustedLibrary(const std::string& path, std::string& resolved) {
  resolved.clear();
  if (path.empty() || path.front() != '/') return "the path is not absolute";
  char buffer[PATH_MAX];
  if (realpath(path.c_str(), buffer) == nullptr) {
    // errno is saved first, as the next call may change it before strerror needs it.
    const int err = errno;
    SetLastErrorFromErrno(err);
    return std::string("the path cannot be resolved: ") + std::strerror(err);
  }
  resolved = buffer;
  struct stat st {};
  if (stat(resolved.c_str(), &st) != 0) {
    const int err = errno;
    SetLastErrorFromErrno(err);
    return std::string("the library cannot be read: ") + std::strerror(err);
  }
  if (!S_ISREG(st.st_mode)) return "the library is not a regular file";
  if (std::string reason = CheckOwnerAndMode(st, "the library"); !reason.empty()) return reason;

  // /opt/x/a.so gives /opt/x. For /a.so the last slash is at 0, and the minimum length of 1 keeps
  // "/" instead of an empty name.
  const std::string folder = resolved.substr(0, std::max<size_t>(resolved.rfind('/'), 1));
  struct stat dir {};
  if (stat(folder.c_str(), &dir) != 0) {
    const int err = errno;
    SetLastErrorFromErrno(err);
    return std::string("its folder cannot be read: ") + std::strerror(err);
  }
  return CheckOwnerAndMode(dir, "its folder");
}

DynamicLibrary::~DynamicLibrary() { Close(); }

bool DynamicLibrary::Open(const std::string& path) {
  if (handle_ != nullptr) {
    error_ = "a library is already loaded";
    return false;
  }
  std::string resolved;
  if (std::string reason = CheckTrustedLibrary(path, resolved); !reason.empty()) {
    error_ = std::move(reason);
    return false;
  }
  dlerror();
  // RTLD_NOW makes an unresolved function fail here and not at its first call; RTLD_LOCAL keeps
  // the library's exports out of the symbol search of libraries loaded later.
  handle_ = dlopen(resolved.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* text = dlerror();
    error_ = text != nullptr ? text : "the library could not be loaded";
    return false;
  }
  path_ = resolved;
  error_.clear();
  return true;
}

void DynamicLibrary::Close() {
  if (handle_ == nullptr) return;
  dlclose(handle_);
  handle_ = nullptr;
  path_.clear();
}

void* DynamicLibrary::Lookup(const char* symbol) {
  ++lookups_;
  if (handle_ == nullptr) {
    error_ = "no library is loaded";
    return nullptr;
  }
  dlerror();
  void* address = dlsym(handle_, symbol);
  if (address == nullptr) {
    // dlsym can give null without an error, when the symbol's own value is null; dlerror then has
    // no text.
    const char* text = dlerror();
    error_ = text != nullptr ? text : std::string("the symbol ") + symbol + " is null";
  }
  return address;
}

}  // namespace platform
