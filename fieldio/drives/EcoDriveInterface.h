// EcoDriveInterface: a positioning drive of the EcoDrive 03 family whose positioning
// parameters (current position, the target position table, travel limits) are read and
// written over the Interbus PCP channel. Positions are in the machine's length unit.
// EcoDrive03 talks to the drive; EcoDriveSimulate stands in without Interbus.
#pragma once
#include <string>

class EcoDriveInterface {
 public:
  EcoDriveInterface() = default;
  virtual ~EcoDriveInterface() = default;
  EcoDriveInterface(const EcoDriveInterface&) = delete;
  EcoDriveInterface& operator=(const EcoDriveInterface&) = delete;

  // The drive's firmware version; empty when it cannot be read.
  virtual std::string GetVersionText() = 0;
  virtual float GetCurrentPosition() = 0;
  virtual bool SetCurrentPosition(float position) = 0;
  // Entry index (0 to 63) of the drive's target position table.
  virtual float GetTargetPosition(int index) = 0;
  virtual bool SetTargetPosition(int index, float position) = 0;
  virtual float GetMaximumPosition() = 0;
  virtual bool SetMaximumPosition(float position) = 0;
  virtual float GetMinimumPosition() = 0;
  virtual bool SetMinimumPosition(float position) = 0;
};
