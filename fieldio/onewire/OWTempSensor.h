// OWTempSensor: a 1-Wire thermometer (DS1822) configured as an I/O point (type 7). It
// reads its point's settings, finds its device in the sensor network by ROM id and
// delivers the controller's latest temperature. IOEngine hands it out wrapped in a
// TempSensorProxy and deletes it through this class.
//
// Settings at "Software\Corvane\Halvane\IO-Config\" + the point key: "IsActive[bool]",
// "MessageLevel" (one of the bits 1, 2, 4), "Name", "ID" (8 bytes), "UpperLevel[°C]",
// "LowerLevel[°C]", "DefaultVal[°C]" (float texts), read in that order. A missing value
// throws Error 3200 FATAL naming the key and the value; a wrong one names the key and
// "<value>: wrong value".
//
// Threads: built on the machine's building thread; read from any thread (the reads take
// only the controller's data lock).
#pragma once
#include <string>
#include "fieldio/TempSensorInterface.h"
#include "fieldio/onewire/OWSensorPoint.h"

class OWTempSensor final : public OWSensorPoint<TempSensorInterface> {
 public:
  // pointKey: the point's key below "IO-Config\" (path and name). When the point is
  // active the device is looked up; a lookup that throws is reported as 3201 FATAL
  // "Failed to install Temperature Sensor ..." and passed on. An inactive point, or one
  // whose device was not found, is inactive. REQUIRES: controller outlives the sensor.
  OWTempSensor(const std::string& pointKey, OWLANController* controller);
  ~OWTempSensor() = default;

  // Inactive: the default. Otherwise the last complete cycle's temperature, -99 when
  // there is none (no cycle yet, bus closed, device broken).
  float GetValue() override;
  // Inactive or -99: 0; above the upper level +1; below the lower level -1; else 0.
  int CheckLevel() override;
};
