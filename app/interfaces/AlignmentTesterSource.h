// AlignmentTesterSource: where the heads and their XY drives find the machine's alignment
// tester. The machine may make or replace its tester after its heads exist, so a part
// asks each time rather than keeping the tester. Handed through a MachinePort; any thread.
#pragma once
#include "app/interfaces/IAlignmentTester.h"

class AlignmentTesterSource {
 public:
  // The tester, null when the machine has none.
  virtual IAlignmentTester* GetAlignmentTester() = 0;

 protected:
  ~AlignmentTesterSource() = default;
};
