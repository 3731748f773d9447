// DynamicLibrary: the one seam for libraries loaded at run time (the camera assistant, the
// class factories of in-process components).
//
// Only a library given by an absolute path is loaded, and only when it can be trusted:
// the file and the folder holding it (after symbolic links are resolved) must be owned by
// root or by the user running the process and be writable by nobody else. A bare name
// would let a library planted on the search path run inside the process.
//
// One object is used by one thread at a time; different objects may be used from any
// thread. The loader's reference counting (dlopen of one path twice) keeps a library
// mapped while any object holds it.
#pragma once
#include <string>

namespace platform {

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  // Unloads the library when one is loaded.
  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // Loads the library at path (RTLD_NOW | RTLD_LOCAL). False, with ErrorText() telling
  // why, when one is already loaded, the path is not absolute, the library or its folder
  // is not trusted (see above), or the loader fails (its dlerror text).
  bool Open(const std::string& path);
  // Unloads the library; nothing when none is loaded. Addresses looked up become invalid.
  void Close();
  bool IsOpen() const { return handle_ != nullptr; }
  // The address of an exported symbol, or null (ErrorText() tells why; also when no
  // library is loaded). Every call counts, found or not.
  void* Lookup(const char* symbol);
  int LookupCount() const { return lookups_; }
  // The reason of the last failed Open or Lookup.
  const std::string& ErrorText() const { return error_; }
  // The resolved path of the loaded library (empty when none).
  const std::string& Path() const { return path_; }

 private:
  void* handle_ = nullptr;
  int lookups_ = 0;
  std::string error_;
  std::string path_;
};

// Empty when the file at path may be loaded into the process: an absolute path to a
// regular file that, like its folder, is owned by root or the effective user and is not
// writable by group or others. Otherwise the reason. resolved receives the path with
// symbolic links resolved.
std::string CheckTrustedLibrary(const std::string& path, std::string& resolved);

}  // namespace platform
