// Machine85: the plate machine with one exposure head on which the operator puts the
// plates by hand. Its exposure locks the cover, sucks the jobs' plates on, lowers the
// pins, and switches cooler and head motors on; afterwards it releases the flatbed, nests
// the head and unlocks the cover. Machine564F derives from it.
//
// DoPreCondition and DoPostCondition run on the exposure thread; no lock of its own.
#pragma once
#include "machine/Machine.h"

class Machine85 : public Machine {
 public:
  // The base, then automation type, one head (calibrated at start when calibrate) and
  // the alignment tester; reports 710 "Typ 826". Errors pass out; nothing is left.
  Machine85(bool firstInitialisation, JobQueue& queue, MachineOptions options = {}, bool calibrate = true);
  ~Machine85() noexcept(false) override;

  // Head start, then cover closed (713 without job ids), locked, vacuum for the current
  // jobs, pins down (715), cooler (747; both with the job ids), motors on, pre-bump.
  void DoPreCondition() override;
  // Vacuum off, the head to its nest, pre-bump released, motors off, cover unlocked.
  void DoPostCondition() override;
};
