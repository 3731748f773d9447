// Observable: keeps the observers (not owned) in the order they were attached, without
// duplicates, and calls their Update. The error list, digital inputs, temperature
// sensors and strip producers are observables.
//
// Not locked: observers are attached and detached while the objects are built and torn
// down, not while others notify. A derived class that is notified from several threads
// (ErrorList) overrides all three operations to take its own lock.
// Observers must be detached before they are destroyed; the observable never deletes them.
#pragma once
#include <vector>
#include "app/Observer.h"

class Observable {
 public:
  Observable() = default;
  virtual ~Observable() = default;
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  // Appends the observer unless it is already attached (null is ignored).
  virtual void Attach(Observer* observer);
  // Removes the observer; the others keep their order.
  virtual void Detach(Observer* observer);
  // Calls Update of every observer in attachment order; true when at least one was called.
  virtual bool Notify();

 private:
  std::vector<Observer*> observers_;
};
