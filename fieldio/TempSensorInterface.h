// TempSensorInterface: a temperature sensor as the machine, heads and automations use it
// (Interbus PT 100, 1-Wire thermometer through its proxy, formatter sensor).
//
// Owners delete a sensor through its concrete class (or a shared_ptr made from it), so
// the destructor is protected here: deleting through this interface does not compile.
#pragma once
#include <string>

class TempSensorInterface {
 public:
  // Degrees Celsius. An active sensor that cannot deliver a reading returns -99; an
  // inactive one its configured default (1-Wire) or 0 (PT 100).
  virtual float GetValue() = 0;
  virtual bool GetIsActive() = 0;
  virtual std::string GetName() = 0;
  // +1 above the upper level, -1 below the lower level (both strict), else 0; always 0
  // for an inactive sensor.
  virtual int CheckLevel() = 0;
  // The error level with which the owner reports a level violation ("MessageLevel").
  virtual int GetMessageLevel() = 0;

 protected:
  TempSensorInterface() = default;
  ~TempSensorInterface() = default;
  TempSensorInterface(const TempSensorInterface&) = default;
  TempSensorInterface& operator=(const TempSensorInterface&) = default;
};
