#include "machine/AlignObservable.h"

#include <algorithm>

void AlignObservable::AttachObserver(AlignObserver* observer) {
  std::lock_guard lock(mutex_);
  observers_.push_back(observer);
}

void AlignObservable::DetachObserver(AlignObserver* observer) {
  std::lock_guard lock(mutex_);
  std::erase(observers_, observer);
}

void AlignObservable::NotifyAlignmentSensor(uint32_t sensorId, bool inUse) {
  std::vector<AlignObserver*> copy;
  {
    std::lock_guard lock(mutex_);
    copy = observers_;
  }
  for (AlignObserver* observer : copy)
    if (observer != nullptr) observer->OnAlignmentSensor(sensorId, inUse);
}
