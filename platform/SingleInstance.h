// The single-instance lock: an OFD lock (F_OFD_SETLK) on "<name>.lock" in the run
// directory (ORVIX_RUN_DIR, default /run/orvix). Another process can test it with
// IsHeld (F_OFD_GETLK) without taking it.
//
// The lock belongs to the open file description, so a second Create in the same process
// conflicts too, and the kernel drops it when the holder ends, however it ends. The lock
// file (mode 0644, so other accounts can test it) is never removed. Names containing '/'
// or "." / ".." are refused (EINVAL). Thread-safe: every call uses its own descriptor.
#pragma once
#include <memory>
#include <string>

namespace platform {

// The run directory, created (mode 0755, with its parents) when missing; a creation
// failure sets the last error and the path is still returned.
std::string RunDirectory();

class SingleInstanceLock {
 public:
  // Tries to take the lock. alreadyExists is set when another holder has it (then the
  // returned object holds nothing). Null only when the lock file cannot be created.
  static std::unique_ptr<SingleInstanceLock> Create(const std::string& name, bool& alreadyExists);
  // Whether any process (this one included) holds the lock now. False when the lock file
  // does not exist; never creates it.
  static bool IsHeld(const std::string& name);
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;
  bool Owned() const { return owned_; }

 private:
  SingleInstanceLock(int fd, bool owned) : fd_(fd), owned_(owned) {}
  int fd_;
  bool owned_;
};

}  // namespace platform
