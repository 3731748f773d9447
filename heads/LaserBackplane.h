// LaserBackplane: the laser modules of the light sources as they sit on the digital
// backplane of the CAN bus (CDigitalBackplane of one node): the laser enable bit and the
// power word of each head, and the power limit and power increment of each module.
//
// Addresses: laser modules 0 to 11; heads 13 (head 0), 14 (head 1), 15 (both, head id
// 9999). Parameters: module parameter 0 bit 0 (set: the module belongs to the second
// head, clear: to the first), module word 12 (power limit), module word 13 (power
// increment), head parameter 14 bit 0 (laser enable), head word 15 (power word).
//
// Each request waits for the node's answer within the backplane's answer time-out, so a
// silent node makes each request fail within its bound and nothing hangs; requests are
// spaced by kSpacingMs through the pacer. Without a backplane object (no PDOs) every
// call returns at once and GetMaxPowerSteps answers 255.
//
// The process has at most one, shared by both heads' light sources (Instance). Threads:
// any; one lock runs one operation (a refresh and what it reads) at a time.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>
#include "platform/DrivePacer.h"

class CDigitalBackplane;

class LaserBackplane {
 public:
  static constexpr int kModules = 12;
  static constexpr int kBothHeads = 9999;
  static constexpr int kMaxPowerSteps = 255;
  static constexpr int64_t kSpacingMs = 10;

  // REQUIRES: backplane (may be null) and the pacer outlive the object.
  explicit LaserBackplane(CDigitalBackplane* backplane, platform::DrivePacer* pacer = nullptr);
  LaserBackplane(const LaserBackplane&) = delete;
  LaserBackplane& operator=(const LaserBackplane&) = delete;

  // The process's backplane, null while none was made (or after Clear).
  static std::shared_ptr<LaserBackplane> Instance();
  static void SetInstance(std::shared_ptr<LaserBackplane> backplane);

  // Laser enable bit of head 0, 1 or 9999; other heads: nothing.
  void SendEnableBit(bool on, int head);
  // Power word of head 0, 1 or 9999 (value clamped to 0..65535); the node's answer.
  // Other heads: false.
  bool SendPowerWord(int value, int head);
  // Refreshes, then writes each of the head's modules with a non-zero power limit its
  // increment: limit / steps rounded half up, at most 255; each write followed by the
  // spacing. steps below 1: reported (2029 WARNING), nothing sent.
  void SetPowerSteps(int steps, int head);
  // Refreshes, then the smallest non-zero power limit of the head's modules, at most
  // 255; 255 when none or for another head id.
  int GetMaxPowerSteps(int head);

  bool HasBackplane() const { return backplane_ != nullptr; }

 private:
  // Requests parameter 0 and word 12 of every module, spaced.
  void Refresh();
  // The modules of head 0, 1 or 9999 by their parameter 0 bit 0, as last reported.
  std::vector<int> ModulesOf(int head) const;
  static int HeadAddress(int head);

  CDigitalBackplane* const backplane_;
  platform::DrivePacer& pacer_;
  std::mutex mutex_;
};
