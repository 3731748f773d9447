/*
 * Imitates the drive with a target profile and an end time. StartProfile only stores these; the
 * queries for position, busy state and active profile run Advance, which steps the position or, at
 * the end time, makes the target the current profile. The position during a move thus depends on
 * how often it is asked for.
 */
#include "fieldio/can/LenzeSimModule.h"

#include "platform/Clock.h"

int64_t LenzeSimModule::RunTimeMs(int n) const {
  if (n == profile_) return 0;
  switch (n) {
    case 1: return 10001;
    case 2: return 30002;
    case 3: return 30003;
    case 4: return 5004;
    case 5: return 5005;
    case 6: return 3006;
    default: return 0;
  }
}

bool LenzeSimModule::StartProfile(int n) {
  endTime_ = platform::GetClock().NowMs() + RunTimeMs(n);
  targetProfile_ = n;
  moving_ = true;
  return true;
}

void LenzeSimModule::Advance() {
  if (moving_) {
    if (platform::GetClock().NowMs() >= endTime_) {
      moving_ = false;
      profile_ = targetProfile_;
    } else {
      switch (targetProfile_) {
        case 0:
        case 1: position_ = 0; break;
        case 2: position_ -= 200; break;
        case 3: position_ += 200; break;
        case 4: position_ -= 1000; break;
        case 5: position_ += 1000; break;
        case 6: position_ -= 1000; break;
        default: break;
      }
    }
  }
  // Also runs in the call that ended the move, so that query already sees the resting position.
  if (!moving_) {
    if (profile_ == 3 || profile_ == 5)
      position_ = 35000;
    else if (profile_ == 6)
      position_ = 20000;
    else if (profile_ <= 6)
      position_ = 0;
  }
}

float LenzeSimModule::GetActualPosition() {
  Advance();
  return static_cast<float>(position_);
}

bool LenzeSimModule::IsBusy() {
  Advance();
  return moving_;
}

int LenzeSimModule::GetActiveProfile() {
  Advance();
  return profile_;
}
