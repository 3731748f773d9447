// Machine564F9: the two-head machine of the 564 family loaded by hand. Its exposure runs
// only in automation mode 0; it takes the jobs the job judge gave the heads, and after
// the exposure it nests both heads in the order that keeps them clear of each other.
// Machine6663F9 derives from it.
//
// DoPreCondition, DoPostCondition and OffInCaseOfChaos run on the exposure thread.
#pragma once
#include "machine/Machine.h"

class Machine564F9 : public Machine {
 public:
  // The base, then automation type, two heads (calibrated at start when calibrate) and
  // the alignment tester; reports 710 "Typ 829/529".
  Machine564F9(bool firstInitialisation, JobQueue& queue, MachineOptions options = {}, bool calibrate = true);
  ~Machine564F9() noexcept(false) override;

  // Head start; mode other than 0: 10000 "DoPreCondition"; then the preparation with the
  // judged jobs, the job ids on 713, 715 and 747.
  void DoPreCondition() override;
  // The alignment tester's remaining tests; mode other than 0: 10000 "DoPostCondition";
  // vacuum off, both heads nested, pre-bump released, motors off, cover unlocked.
  void DoPostCondition() override;
  // Each step guarded: vacuum off, every head's motors reset and off, cover unlocked;
  // the shutters stay as they are.
  void OffInCaseOfChaos() override;
};
