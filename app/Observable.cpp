#include "app/Observable.h"

#include <algorithm>

void Observable::Attach(Observer* observer) {
  if (observer == nullptr) return;
  if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end())
    observers_.push_back(observer);
}

void Observable::Detach(Observer* observer) {
  std::erase(observers_, observer);
}

bool Observable::Notify() {
  bool called = false;
  for (Observer* observer : observers_) {
    if (observer == nullptr) continue;
    observer->Update();
    called = true;
  }
  return called;
}
