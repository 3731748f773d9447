// Machine66X6: the one-head machine with a motorised cover: Machine564F with the
// automatic cover of Machine6663F9; its single head goes to its nest directly.
#pragma once
#include "machine/AutoCoverMachine.h"
#include "machine/Machine564F.h"

class Machine66X6 : public AutoCoverMachine<Machine564F> {
 public:
  // Machine564F, the cover drive, the automatic-cover setting and 710 "Typ 66X6".
  Machine66X6(bool firstInitialisation, JobQueue& queue, MachineOptions options = {});
  ~Machine66X6() noexcept(false) override;
};
