/*
 * Passes each command for one head's XY drive on unchanged to the XYDriverHw held inside the
 * object, so locking, collision checks and waits all happen there.
 */
#include "exposure_hw/XYDriverCommands.h"

XYDriverCommands::XYDriverCommands(int head, LinearMotor* axisX, LinearMotor* axisY, PosConvertInterface* converter,
                                   SetPosJudgeInterface* judge, XYDriverHw::WaitBounds bounds)
    : head_(head), hw_(head, axisX, axisY, converter, judge, bounds) {}

XYDriverCommands::~XYDriverCommands() = default;

void XYDriverCommands::SetHeadPosition(POSITIONSTRUCT& pos, bool manual, bool wait) {
  // An Error thrown by the hardware layer reaches the caller from here, while the two exposure
  // moves below report it as false.
  hw_.SetHeadPosition(pos, manual, wait);
}

bool XYDriverCommands::LogStartExposure() { return hw_.LogStartExposure(); }

bool XYDriverCommands::SetPosition(double yStart, double yEnd, double x, int32_t speed, int32_t direction,
                                   int32_t type, bool wait) {
  return hw_.SetPosition(yStart, yEnd, x, speed, direction, type, wait);
}

bool XYDriverCommands::SetPositionY(double yStart, double yEnd, double x, int32_t speed, int32_t direction,
                                    int32_t type, bool wait) {
  return hw_.SetPositionY(yStart, yEnd, x, speed, direction, type, wait);
}
