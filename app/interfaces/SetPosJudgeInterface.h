// SetPosJudgeInterface: the process-wide collision judge of head, pin and automation
// moves (heads/ implements it). The core resets it before a new machine is built; the
// XY drives of the heads meet in WaitForAllHeads.
#pragma once
#include <cstdint>

class SetPosJudgeInterface {
 public:
  virtual ~SetPosJudgeInterface() = default;
  // Clears the exposer mode and the three registration lists, resets the events.
  virtual void Reset() = 0;
  // False when an automation object is not in a safe condition for a head move.
  virtual bool CheckAutomationObjects(int32_t mode) = 0;
  // False when the external pre-bump could collide with the head.
  virtual bool CheckPinMove(int32_t head, int32_t mode) = 0;
  // Blocks until every registered head has called it; fails after 30000 ms with 1303.
  virtual void WaitForAllHeads() = 0;
};
