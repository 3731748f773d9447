// OWADConverter: one channel (0 to 3) of a 1-Wire A/D converter (DS2450) configured as an
// I/O point (type 6). It reads its point's settings, finds its device in the sensor
// network by ROM id and delivers the channel's latest voltage, scaled: volts x "Scale" +
// "Base". IOEngine hands it out wrapped in an ADConverterProxy.
//
// Settings at "Software\Corvane\Halvane\IO-Config\" + the point key, in this order:
// "IsActive[bool]", "MessageLevel" (one of the bits 1, 2, 4), "Channel" (0..3), "Name",
// "ID" (8 bytes), "UpperLevel", "LowerLevel", "DefaultVal", "Base", "Scale" (float
// texts). Missing: Error 3200 FATAL naming the key and the value; wrong: the key and
// "<value>: wrong value".
//
// Threads: as OWTempSensor.
#pragma once
#include <string>
#include "fieldio/ADConverterInterface.h"
#include "fieldio/onewire/OWSensorPoint.h"

class OWADConverter final : public OWSensorPoint<ADConverterInterface> {
 public:
  // As OWTempSensor; a failed lookup is reported as 3201 FATAL "Failed to install
  // A/D-Converter ..." and passed on. REQUIRES: controller outlives the converter.
  OWADConverter(const std::string& pointKey, OWLANController* controller);
  ~OWADConverter() = default;

  // Inactive: the default (not scaled). Otherwise the channel's volts x scale + base;
  // a failed read counts as -99 volts (so gives -99 x scale + base). While the network
  // is inactive the reading is the default, scaled.
  float GetValue() override;
  // Inactive: 0; the value from GetValue above the upper level +1, below the lower -1.
  int CheckLevel() override;

  int GetChannel() const { return channel_; }

 private:
  float base_ = 0.0f;
  float scale_ = 1.0f;
  int channel_ = 0;
};
