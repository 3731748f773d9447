// FormatterTempSensor: one temperature sensor of a head's formatter board, presented as
// a TempSensorInterface so that the machine watches it like any other temperature point
// (I/O point type 20). It reads through the head's projector, reached through the
// machine's FormatterTemperatureSource; the projector is looked up at the first reading
// after a machine exists, and again after a failed lookup or a new machine.
//
// Settings at the point key (I/O configuration key, path, name); each missing value is
// written back with its default: "ID" (binary, 1 byte: the board's sensor number, 0),
// "IsActive[bool]" (0), "MessageLevel" (1; one of the bits 1, 2, 4), "UpperLevel[°C]"
// (0.0), "LowerLevel[°C]" (99.9), "DefaultVal[°C]" (25.0), the levels as float texts.
//
// Threads: built on the machine's building thread; GetValue from any thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include "fieldio/TempSensorInterface.h"

class FormatterTempSensor final : public TempSensorInterface {
 public:
  // key: the I/O configuration key plus the point's path ("\" appended when missing);
  // the head is 0 when it contains "First", else 1 when it contains "Second"; neither
  // throws Error 3200 FATAL "Head couldn't be recognised, when a FormatterTempSensor
  // should be constructed!". A "MessageLevel" without any of the bits 1, 2, 4 throws
  // 3200 with the key, the name and "MessageLevel: wrong value".
  FormatterTempSensor(const std::string& key, const std::string& name);
  virtual ~FormatterTempSensor() = default;

  // Inactive: the default. Active: the projector's temperature (-99 when the board
  // cannot deliver); the default without a machine or projector, when the lookup throws,
  // or when the reading throws (reported as 2029 DEBUG).
  float GetValue() override;
  bool GetIsActive() override { return isActive_; }
  std::string GetName() override { return name_; }
  // Inactive 0; exactly -99 gives 0; above the upper level +1; below the lower level -1.
  int CheckLevel() override;
  int GetMessageLevel() override { return messageLevel_; }

  int GetHead() const { return head_; }
  uint8_t GetSensorId() const { return sensorId_; }
  float GetDefaultValue() const { return defaultValue_; }
  float GetLowerLevel() const { return lowerLevel_; }
  float GetUpperLevel() const { return upperLevel_; }

 private:
  bool isActive_ = false;
  float defaultValue_ = 25.0f;
  float lowerLevel_ = 99.9f;
  float upperLevel_ = 0.0f;
  int messageLevel_ = 1;
  std::string name_;
  // The source generation whose projector was found; 0 while none is.
  std::atomic<uint64_t> projectorGeneration_{0};
  uint8_t sensorId_ = 0;
  int head_ = 0;
};
