// Machine6663F9: the two-head machine with a motorised cover. With the automatic cover on
// the machine closes an open cover itself before the exposure and opens it after; the
// setting lives in the registry across machine re-creations. Machine68XXF9 derives from it.
#pragma once
#include "machine/AutoCoverMachine.h"
#include "machine/Machine564F9.h"

class Machine6663F9 : public AutoCoverMachine<Machine564F9> {
 public:
  // Machine564F9, the cover drive, the automatic-cover setting (missing: 702 FATAL, off)
  // and 710 "Typ 66X9".
  Machine6663F9(bool firstInitialisation, JobQueue& queue, MachineOptions options = {});
  ~Machine6663F9() noexcept(false) override;
};
