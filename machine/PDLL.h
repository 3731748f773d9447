// PDLL: a dynamic library with a use count. The library is loaded by the first Load and
// unloaded when the last Load is matched by Free. Refusals and failures of the load are
// reported (2029 FATAL with the path and the reason); the library then stays unloaded and
// is not tried again until the count has gone back to 0.
//
// Not locked: built, used and destroyed on one thread at a time.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include "platform/DynamicLibrary.h"

class PDLL {
 public:
  PDLL() = default;
  // Unloads the library when loaded.
  virtual ~PDLL();
  PDLL(const PDLL&) = delete;
  PDLL& operator=(const PDLL&) = delete;

  // While loaded: false and nothing changes. Otherwise keeps a copy of name (none for
  // null) and answers true.
  bool SetName(const char* name);
  // Counts the use; only the first (count was 0, a name set) loads the library, and
  // answers whether it loaded. Every other call answers false. The argument is not used.
  virtual bool Load(int32_t unused = 0);
  // Matches one Load; the last one unloads the library and drops the name. Nothing at 0.
  virtual void Free();

  bool IsLoaded() const { return library_.IsOpen(); }
  int32_t UseCount() const { return useCount_; }
  const std::optional<std::string>& Name() const { return name_; }
  // The symbol look-ups made in the library so far.
  int LookupCount() const { return library_.LookupCount(); }

 protected:
  platform::DynamicLibrary& Library() { return library_; }

 private:
  platform::DynamicLibrary library_;
  std::optional<std::string> name_;
  int32_t useCount_ = 0;
};
