// JudgingInterface: the hooks through which the collision judge may ask a moving object
// about a move. No object of the system overrides them: the first three do nothing and
// the last two answer true, so every object takes part in the checks unchanged.
#pragma once

class JudgingInterface {
 public:
  virtual ~JudgingInterface() = default;
  virtual void JudgingHook0(int) {}
  virtual void JudgingHook1(int) {}
  virtual void JudgingHook2(int) {}
  virtual bool JudgingHook3(int) { return true; }
  virtual bool JudgingHook4(int) { return true; }
};
