// Cover: the lid over the exposure area: its switch (set = closed) and lock, and up to
// ten side covers with a switch and a lock each ("SideCoverSwitch0".."9",
// "SideCoverLock0".."9" under "IO-Config\Cover\", each optional). Side covers count only
// when at least one configured side-cover point lies on an active module; their locks
// are switched on by Lock and Unlock alike, so they stay on while the machine lives and
// only the cover lock follows Lock and Unlock.
//
// One per machine, built on the machine's thread. No lock of its own: it is called from
// GUI command, exposure and automation threads, and each call only reads inputs or
// writes idempotent output levels (the last writer's level stays).
#pragma once
#include <array>
#include <memory>

#include "app/Error.h"
#include "app/interfaces/CoverInterface.h"
#include "fieldio/DigitalIn.h"
#include "fieldio/DigitalOut.h"

class IOEngine;

class Cover : public CoverInterface {
 public:
  static constexpr int kSideCovers = 10;

  // Installs the points, reads "LogActivity[bool]" under "Cover" (missing: 0 written
  // back, 510 INFO) and unlocks. A missing cover point throws from the I/O engine.
  explicit Cover(IOEngine& engine);
  // Switches nothing.
  ~Cover() override = default;
  Cover(const Cover&) = delete;
  Cover& operator=(const Cover&) = delete;

  // The side-cover switches in slot order (stopping at the first open one), then the
  // cover switch; without side covers the cover switch alone.
  bool IsClosed() override;
  // True without side covers; else whether every configured side-cover switch is set.
  bool AreSideCoversClosed();
  virtual bool IsOpen() { return !IsClosed(); }
  // Side-cover locks on, then the cover lock on; "Cover locked." (2029 DEBUG) when logging.
  void Lock() override;
  // Side-cover locks on, then the cover lock off; "Cover unlocked." when logging.
  void Unlock() override;

  bool HasSideCovers() const { return sideCovers_; }

 private:
  void LockSideCovers();
  bool ReadSwitch(DigitalIn& in);

  IOEngine& engine_;
  DigitalIn switch_;
  DigitalOut lock_;
  std::array<std::unique_ptr<DigitalIn>, kSideCovers> sideSwitches_;
  std::array<std::unique_ptr<DigitalOut>, kSideCovers> sideLocks_;
  bool sideCovers_ = false;
  bool logActivity_ = false;
};

// Holds the cover locked for a scope (a head move, a calibration): locks on
// construction and unlocks when the scope is left, also by an exception. A null cover
// (a machine without one) does nothing.
class CoverLockScope {
 public:
  explicit CoverLockScope(CoverInterface* cover) : cover_(cover) {
    if (cover_ != nullptr) cover_->Lock();
  }
  ~CoverLockScope() {
    if (cover_ == nullptr) return;
    // An unlock that fails while an exception unwinds must not end the program; the
    // failure has been reported by the I/O layer.
    try {
      cover_->Unlock();
    } catch (const Error&) {
    }
  }
  CoverLockScope(const CoverLockScope&) = delete;
  CoverLockScope& operator=(const CoverLockScope&) = delete;

 private:
  CoverInterface* cover_;
};
