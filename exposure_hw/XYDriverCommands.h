// XYDriverCommands: the command layer of a head's XY drive. The XY drive API moves the
// head through it strip by strip; the head uses it for its own positioning moves. It
// holds the head id and the head's XYDriverHw, to which every operation goes; the
// hardware manager and the head reach the XYDriverHw itself for WaitPosition and
// GetPosition. Thread rules are those of XYDriverHw.
#pragma once
#include <cstdint>
#include "app/MachineRecords.h"
#include "app/interfaces/SetPosJudgeInterface.h"
#include "exposure_hw/LinearMotor.h"
#include "exposure_hw/PosConvertInterface.h"
#include "exposure_hw/XYDriverHw.h"

class XYDriverCommands {
 public:
  // REQUIRES: as XYDriverHw's constructor.
  XYDriverCommands(int head, LinearMotor* axisX, LinearMotor* axisY, PosConvertInterface* converter,
                   SetPosJudgeInterface* judge, XYDriverHw::WaitBounds bounds = {});
  virtual ~XYDriverCommands();
  XYDriverCommands(const XYDriverCommands&) = delete;
  XYDriverCommands& operator=(const XYDriverCommands&) = delete;

  // A positioning move of the head (see XYDriverHw::SetHeadPosition); throws.
  virtual void SetHeadPosition(POSITIONSTRUCT& pos, bool manual, bool wait);
  // A "Start exposure" line in the activity log. True.
  virtual bool LogStartExposure();

  // The exposure moves of a strip; true on success, false with a report.
  bool SetPosition(double yStart, double yEnd, double x, int32_t speed, int32_t direction, int32_t type, bool wait);
  bool SetPositionY(double yStart, double yEnd, double x, int32_t speed, int32_t direction, int32_t type, bool wait);

  int GetHead() const { return head_; }
  XYDriverHw& Hw() { return hw_; }
  const XYDriverHw& Hw() const { return hw_; }

 private:
  const int head_;
  XYDriverHw hw_;
};
