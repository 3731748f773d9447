// AlignObservable: tells its observers (the vacuum automation) which alignment sensors
// are in use whenever pins go up or down on a dock.
//
// Attach and notify come from different threads (the vacuum automation's start and the
// pin moves of the exposure, GUI and automation threads): the array is locked, and the
// observers are called outside the lock on a copy of it, so an observer may attach.
#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

class AlignObserver {
 public:
  virtual ~AlignObserver() = default;
  virtual void OnAlignmentSensor(uint32_t sensorId, bool inUse) = 0;
};

class AlignObservable {
 public:
  virtual ~AlignObservable() = default;
  // Appends observer (null is kept but never called).
  virtual void AttachObserver(AlignObserver* observer);
  // Removes every entry of observer.
  virtual void DetachObserver(AlignObserver* observer);
  // Calls every observer in the order attached.
  virtual void NotifyAlignmentSensor(uint32_t sensorId, bool inUse);

 private:
  std::mutex mutex_;
  std::vector<AlignObserver*> observers_;
};
