// PaperGripper564Interface: the interleaf removal of the 564 paper gripper as the
// magazine starts and watches it.
#pragma once
#include "app/JobRecords.h"

class PaperGripper564Interface {
 public:
  static constexpr int kRemovePaperCommand = 4481;  // command word while the removal runs

  virtual ~PaperGripper564Interface() = default;
  virtual bool StartRemovePaper(const EXPOSUREJOBSTRUCT& job) = 0;
  // kRemovePaperCommand while the removal runs, 4128 when idle.
  virtual int GetCommand() = 0;
  virtual bool IsPaperRemoved() = 0;
  // The gripper's step program was aborted.
  virtual bool IsAborted() = 0;
};
