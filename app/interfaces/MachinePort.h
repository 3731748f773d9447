// MachinePort<T>: how a part below machine/ holds what it needs of the machine: the narrow
// interface T, handed at construction, that answers null while there is no machine. A
// default port is "no machine" for good; the machine's ports (machine/MachinePorts) are
// gated by the machine, which opens them once it is whole and closes them when its end
// begins, so a part of a machine still being built or taken apart finds none, as before.
//
// Lifetime: the interface and the gate belong to the machine (or the test) that handed
// the port and outlive the part holding it. Get reads the gate without a lock; a caller
// reads it once per operation and tests the result before use.
#pragma once
#include <atomic>

template <class T>
class MachinePort {
 public:
  // No machine.
  MachinePort() = default;
  // port: the machine's side, null for none; open: the machine's gate, null for always open.
  explicit MachinePort(T* port, const std::atomic<bool>* open = nullptr) : port_(port), open_(open) {}

  // The interface while the machine is there, else null.
  T* Get() const { return open_ == nullptr || open_->load() ? port_ : nullptr; }

 private:
  T* port_ = nullptr;
  const std::atomic<bool>* open_ = nullptr;
};
