// CoverAutomationInterface: the automatic (motorised) cover of the machine types that
// have one; the command words and the command mask of the GUI use it. The machine
// derives from it.
#pragma once

class CoverAutomationInterface {
 public:
  // May throw: the machine's deletion reports what escapes it (see MachineInterface).
  virtual ~CoverAutomationInterface() noexcept(false) = default;

  virtual bool IsAutoCover() = 0;
  virtual void SetAutoCover(bool on) = 0;
  virtual bool CloseCover() = 0;
  virtual bool OpenCover() = 0;
};
