// HeadSource: the machine's heads by index, for a part of one head that needs what only
// the head above it knows (the trigger list checks its positions against the head's
// driving area). Handed through a MachinePort; any thread, the machine locks its heads.
#pragma once
#include "app/interfaces/ExposureHeadInterface.h"

class HeadSource {
 public:
  // Null for an index other than 0 .. head count - 1.
  virtual ExposureHeadInterface* GetHead(int index) = 0;

 protected:
  ~HeadSource() = default;
};
