// DigitalIn: an input signal as the machine, automations and heads hold it: installed
// through IOEngine at construction and read through it by handle. It is an Observer
// (installed as the point's observer when a callback is given) and an Observable for
// its own listeners.
//
// Built by the thread that builds the machine; Update may then be called from any
// thread (the callback runs on the calling thread).
#pragma once
#include <functional>
#include <string_view>
#include "app/Observable.h"
#include "app/Observer.h"

class IOEngine;

class DigitalIn : public Observer, public Observable {
 public:
  using Callback = std::function<void(int level)>;

  // Installs the signal (IOEngine::InstallIOModule, with this object as observer only
  // when a callback is given) and reads it once, so that a point that cannot be read
  // fails here. Errors of the engine reach the caller unchanged.
  DigitalIn(IOEngine& engine, std::string_view name, std::string_view path, Callback callback = {});
  ~DigitalIn() override = default;

  // With a callback: reads the level and calls the callback with it. Then notifies this
  // object's own observers.
  void Update() override;

  int GetHandle() const { return handle_; }
  IOEngine& GetEngine() const { return *engine_; }

 private:
  IOEngine* engine_;
  Callback callback_;
  int handle_;
};
