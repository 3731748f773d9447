// IBTempSensor: a PT 100 temperature input on an Interbus analog module: the input word
// (big-endian) with the bits below "cutBottomBits" dropped, divided by "Scale" (0 taken
// as 1) plus "Base". It keeps a copy of its point's signal record for the name, the
// activity, the alarm levels and the message level.
#pragma once
#include "app/IOConfigRecords.h"
#include "fieldio/interbus/IBConversion.h"
#include "fieldio/TempSensorInterface.h"

class IBTempSensor final : public IBConversion, public TempSensorInterface {
 public:
  IBTempSensor(InterbusRef master, const IBSIGNALCONFIG& signal);

  // 0 while inactive; -99 when active but bound to no word. Error 3 of the input
  // refresh passes on.
  float GetValue() override;
  bool GetIsActive() override { return signal_.isActive; }
  std::string GetName() override { return signal_.name; }
  int CheckLevel() override;
  int GetMessageLevel() override { return signal_.messageLevel; }

  // The conversion of a raw word by this sensor's settings.
  float Convert(uint16_t raw) const;

 private:
  IBSIGNALCONFIG signal_;
};
