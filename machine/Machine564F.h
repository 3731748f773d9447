// Machine564F: the one-head machine of the 564 family loaded by hand; the sequences of
// Machine85 with its own type number.
#pragma once
#include "machine/Machine85.h"

class Machine564F : public Machine85 {
 public:
  // Machine85 with calibration at start; reports 710 "Typ 526".
  Machine564F(bool firstInitialisation, JobQueue& queue, MachineOptions options = {});
  ~Machine564F() noexcept(false) override;
};
