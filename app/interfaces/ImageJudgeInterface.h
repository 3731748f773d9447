// ImageJudgeInterface: the process-wide image judge of the heads (heads/ implements
// it), which checks and, on two-head machines, synchronises every strip move. The
// core only resets it before a new machine is built (Kommunikator::Init).
#pragma once

class ImageJudgeInterface {
 public:
  virtual ~ImageJudgeInterface() = default;
  // Empties the list of registered heads and recreates the rendezvous events.
  virtual void Reset() = 0;
};
