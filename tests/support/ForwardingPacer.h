// ForwardingPacer: a platform::DrivePacer that hands every call to another pacer, for a
// test that overrides one call (counts a sleep, acts at a time) and keeps the rest
// (header-only). The inner pacer outlives it.
#pragma once
#include <cstdint>

#include "platform/DrivePacer.h"
#include "platform/Waitable.h"

class ForwardingPacer : public platform::DrivePacer {
 public:
  explicit ForwardingPacer(platform::DrivePacer& inner) : inner_(inner) {}
  int64_t NowMs() override { return inner_.NowMs(); }
  int64_t NowUs() override { return inner_.NowUs(); }
  void SleepMs(int64_t ms) override { inner_.SleepMs(ms); }
  bool WaitMs(platform::Waitable& object, int64_t ms) override { return inner_.WaitMs(object, ms); }

 private:
  platform::DrivePacer& inner_;
};
