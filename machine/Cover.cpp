/*
 * Reads the cover's switches and drives its locks through the I/O engine. The constructor looks
 * for the optional side-cover points and decides once whether they count; the closed test and the
 * lock calls rely on that flag from then on. Lock and Unlock write levels without reading a
 * switch, so the cover can be locked while it is open.
 */
#include "machine/Cover.h"

#include <string>

#include "app/RegistryAccess.h"
#include "fieldio/IOEngine.h"

namespace {

constexpr char kGroup[] = "Cover";

}  // namespace

Cover::Cover(IOEngine& engine)
    : engine_(engine), switch_(engine, "CoverSwitch", kGroup), lock_(engine, "CoverLock", kGroup) {
  RegistryAccess registry;
  const std::string pointKey = std::string(IOEngine::kIOConfigKey) + kGroup + "\\";
  for (int i = 0; i < kSideCovers; ++i) {
    const std::string switchName = "SideCoverSwitch" + std::to_string(i);
    // A slot without a key stays null, and the later loops skip it.
    if (registry.KeyExists(pointKey + switchName)) {
      sideSwitches_[i] = std::make_unique<DigitalIn>(engine_, switchName, kGroup);
      // One active point turns on the whole group: with switch 3 active and switch 5 on an
      // inactive module, the closed test reads both.
      if (engine_.GetIsActive(sideSwitches_[i]->GetHandle())) sideCovers_ = true;
    }
    const std::string lockName = "SideCoverLock" + std::to_string(i);
    if (registry.KeyExists(pointKey + lockName)) {
      sideLocks_[i] = std::make_unique<DigitalOut>(engine_, lockName, kGroup);
      if (engine_.GetIsActive(sideLocks_[i]->GetHandle())) sideCovers_ = true;
    }
  }

  const std::string key = std::string(kRegistryRootKey) + "Cover";
  uint32_t log = 0;
  if (!registry.ReadDword(key, "LogActivity[bool]", log, true)) {
    registry.WriteDword(key, "LogActivity[bool]", 0);
    Error(510, key + "\\LogActivity[bool]", Error::INFO);
  }
  logActivity_ = log != 0;
  // Has to follow the scan, since the side-cover locks are switched on here only when sideCovers_
  // is already set.
  Unlock();
}

bool Cover::ReadSwitch(DigitalIn& in) { return engine_.GetDigital(in.GetHandle()); }

bool Cover::AreSideCoversClosed() {
  if (!sideCovers_) return true;
  for (const std::unique_ptr<DigitalIn>& side : sideSwitches_)
    if (side && !ReadSwitch(*side)) return false;
  return true;
}

bool Cover::IsClosed() {
  if (!AreSideCoversClosed()) return false;
  return ReadSwitch(switch_);
}

void Cover::LockSideCovers() {
  if (!sideCovers_) return;
  for (const std::unique_ptr<DigitalOut>& side : sideLocks_)
    if (side) side->Set(true);
}

void Cover::Lock() {
  LockSideCovers();
  lock_.Set(true);
  if (logActivity_) Error(2029, "Cover locked.", Error::DEBUG);
}

void Cover::Unlock() {
  LockSideCovers();
  lock_.Set(false);
  if (logActivity_) Error(2029, "Cover unlocked.", Error::DEBUG);
}
