/*
 * Moves the cover by setting a direction and polling the limit inputs until a deadline. Both moves
 * unlock first, set the direction, let CheckPower pulse a drive without power, and then watch the
 * power through PowerLost. A successful close ends with the lock, while opening leaves the cover
 * unlocked. The times come from the registry in the constructor, which closes the cover as its
 * last step.
 */
#include "machine/CoverDrive.h"

#include <string>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "fieldio/IOEngine.h"
#include "machine/Cover.h"
#include "platform/DrivePacer.h"

namespace {

constexpr char kGroup[] = "Cover";
constexpr uint32_t kSettleMin = 200;
constexpr uint32_t kSettleMax = 5000;
constexpr uint32_t kSettleDefault = 400;

std::string AutoCoverKey() { return std::string(kRegistryRootKey) + "Automation\\AutoCover\\"; }

}  // namespace

CoverDrive::CoverDrive(IOEngine& engine, Cover& cover, platform::DrivePacer& pacer)
    : cover_(cover),
      pacer_(pacer),
      engine_(engine),
      openLimit_(engine, "LimitCoverOpen", kGroup),
      closeLimit_(engine, "LimitCoverClose", kGroup),
      onPower_(engine, "CoverIsOnPower", kGroup),
      direction_(engine, "CoverDirection", kGroup),
      power_(engine, "CoverPower", kGroup) {
  RegistryAccess registry;
  const std::string key = AutoCoverKey();
  uint32_t seconds = 0;
  if (!registry.ReadDword(key, "CoverTimeOut[sec]", seconds, true)) {
    Error(510, "CoverTimeOut[sec]", Error::FATAL);
  } else if (seconds >= 10 && seconds <= 60) {
    timeoutMs_ = static_cast<int64_t>(seconds) * 1000;
  }
  uint32_t settle = kSettleDefault;
  if (!registry.ReadDwordBounded(key, "WaitAfterCoverMove[ms]", settle, kSettleMin, kSettleMax)) {
    settle = kSettleDefault;
    registry.WriteDword(key, "WaitAfterCoverMove[ms]", settle);
    Error(510, "WaitAfterCoverMove[ms]", Error::DEBUG);
  }
  settleMs_ = settle;
  // Comes last, since the move uses the time-out and the settle time read above; the constructor
  // blocks until it ends.
  Close(true);
}

bool CoverDrive::Read(DigitalIn& in) { return engine_.GetDigital(in.GetHandle()); }

bool CoverDrive::IsOnPower() { return Read(onPower_); }

bool CoverDrive::IsOpen() { return Read(openLimit_); }

bool CoverDrive::CheckPower(uint32_t level) {
  if (Read(onPower_)) return true;
  Error(741, "", level);
  power_.Set(false);
  pacer_.SleepMs(kPowerPulseMs);
  power_.Set(true);
  return false;
}

bool CoverDrive::PowerLost(bool& hadPower) {
  const bool powered = Read(onPower_);
  // A drive that starts without power has not lost it: readings of off, on, off report 742 at the
  // third, while off, off runs on to the time-out.
  if (hadPower && !powered) {
    Error(742, "", Error::FATAL);
    return true;
  }
  hadPower = powered;
  return false;
}

bool CoverDrive::Close(bool fatal) {
  // Taken before the power check, so a pulse of 500 ms uses up part of the time.
  const int64_t deadline = pacer_.NowMs() + timeoutMs_;
  cover_.Unlock();
  // Set before CheckPower, whose pulse may bring the motor to life: it then starts in the wanted
  // direction.
  direction_.Set(!openLevel_);
  bool hadPower = CheckPower(fatal ? Error::FATAL : Error::WARNING);
  while (pacer_.NowMs() < deadline) {
    if (Read(closeLimit_)) {
      // Without fatal, a set limit with an open switch keeps the loop polling, since the switch
      // may follow later.
      if (cover_.IsClosed()) {
        cover_.Lock();
        pacer_.SleepMs(settleMs_);
        return true;
      }
      if (fatal) {
        // The limit says closed while the switch does not: lock anyway, so that a
        // machine starts with its cover held.
        pacer_.SleepMs(settleMs_);
        cover_.Lock();
        pacer_.SleepMs(settleMs_);
        return true;
      }
    }
    if (PowerLost(hadPower)) return false;
    pacer_.SleepMs(kPollMs);
  }
  return false;
}

bool CoverDrive::Open() {
  const int64_t deadline = pacer_.NowMs() + timeoutMs_;
  cover_.Unlock();
  direction_.Set(openLevel_);
  bool hadPower = CheckPower(Error::WARNING);
  while (pacer_.NowMs() < deadline) {
    if (Read(openLimit_)) return true;
    if (PowerLost(hadPower)) return false;
    pacer_.SleepMs(kPollMs);
  }
  return false;
}
