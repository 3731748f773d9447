// The single-instance lock: an OFD lock (F_OFD_SETLK) on "<name>.lock" in the run
// directory (ORVIX_RUN_DIR, default /run/orvix). Another process can test it with
// IsHeld (F_OFD_GETLK) without taking it.
#pragma once
#include <memory>
#include <string>

namespace platform {

std::string RunDirectory();

class SingleInstanceLock {
 public:
  // Tries to take the lock. alreadyExists is set when another holder has it (then the
  // returned object holds nothing). Null only when the lock file cannot be created.
  static std::unique_ptr<SingleInstanceLock> Create(const std::string& name, bool& alreadyExists);
  // Whether any process holds the lock now.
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
