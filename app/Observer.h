// Observer: the listening side of the plain observer pattern (see Observable.h).
// Update is called on the thread that changed the observed object, often while that
// object holds a lock: it must be short and must not call back into the observable.
#pragma once

class Observer {
 public:
  virtual ~Observer() = default;
  virtual void Update() = 0;
};
