// FdWaitable: a descriptor the library polls (a socket) as a platform::Waitable. It is
// signalled while the descriptor is readable; taking the data is the reader's business,
// so TryConsume takes nothing. Does not own the descriptor.
#pragma once
#include "platform/Waitable.h"

class FdWaitable final : public platform::Waitable {
 public:
  explicit FdWaitable(int fd = -1) : fd_(fd) {}
  void Reset(int fd) { fd_ = fd; }
  int Fd() const override { return fd_; }
  bool TryConsume() override { return true; }

 private:
  int fd_;
};
