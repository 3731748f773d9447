// The parts of a scrolling head under test: its X and Y drives, the pacer of its waits, an
// idle CAN bus, the judges it registers with and short hardware bounds.
#pragma once
#include <string>

#include "fieldio/can/CanBusManager.h"
#include "heads/ScrollingExposureHead.h"
#include "platform/DrivePacer.h"

namespace headtest {

inline ScrollingHeadParts TestHeadParts(platform::DrivePacer& pacer, CanBusManager& can, MotorXYInterface* x,
                                        MotorXYInterface* y, SetPosJudge* setPosJudge, ImageJudge* imageJudge) {
  ScrollingHeadParts parts;
  parts.seams.pacer = &pacer;
  parts.seams.can = &can;
  parts.seams.threadEndMs = 2000;
  parts.seams.installMotor = [x, y](const std::string& axis, const std::string&) -> MotorXYInterface* {
    return axis == "MotorX" ? x : y;
  };
  parts.setPosJudge = setPosJudge;
  parts.imageJudge = imageJudge;
  parts.hwBounds.projectorCancelMs = 200;
  parts.hwBounds.otherCancelMs = 200;
  parts.hwBounds.threadEndMs = 2000;
  return parts;
}

}  // namespace headtest
