// What the tests and the benchmark of the trigger API share: the first head's card
// settings and a job of a given file kind. For tests only (header-only).
#pragma once
#include <cstdint>
#include <string>

#include "app/JobRecords.h"
#include "app/RegistryAccess.h"

namespace trigtest {

inline const std::string kTriggerKey = std::string(kRegistryRootKey) + "Heads\\FirstHead\\Trigger\\";

enum class Card { Tr8, Fpga };

// The first head's card: its type, active or in simulation mode, found by the index
// input on pin 15 (as the simulated world wires it).
inline void WriteCardSettings(Card card, bool active) {
  RegistryAccess r;
  r.WriteDword(kTriggerKey, "Type", card == Card::Fpga ? 1 : 0);
  r.WriteDword(kTriggerKey, "HardwareType", card == Card::Fpga ? 1 : 0);
  r.WriteDword(kTriggerKey, "IsActive[bool]", active ? 1 : 0);
  r.WriteDword(kTriggerKey, "IndexOnPin15[bool]", 1);
}

// A job of the first head alone at its index.
inline EXPOSUREJOBSTRUCT JobOf(int32_t fileKind, const char* plateType = "") {
  EXPOSUREJOBSTRUCT job;
  job.jobID = 77;
  job.isSbx = fileKind;
  job.splitMode = EXPOSUREJOBSTRUCT::kOneHeadAtIndex;
  job.headSelection = EXPOSUREJOBSTRUCT::kFirstHead;
  SetText(job.plateTypeName, plateType);
  return job;
}

}  // namespace trigtest
