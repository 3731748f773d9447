// OWSensorPoint: the part the 1-Wire sensor points (OWTempSensor, OWADConverter) share:
// the settings every point has, the device lookup by ROM id when the point is configured
// active, and the level check. Interface is the sensor interface the point implements.
//
// Threads: built on the machine's building thread; read from any thread (a reading takes
// only the controller's data lock).
#pragma once
#include <array>
#include <string>
#include "fieldio/onewire/OWLANController.h"
#include "fieldio/onewire/OneWireKit.h"

class OWPointReader;

template <class Interface>
class OWSensorPoint : public Interface {
 public:
  bool GetIsActive() override { return active_; }
  std::string GetName() override { return name_; }
  int GetMessageLevel() override { return messageLevel_; }

  int GetHandle() const { return handle_; }
  const OneWireRom& GetRom() const { return rom_; }
  const std::string& GetKey() const { return key_; }
  float GetDefaultValue() const { return defaultValue_; }

 protected:
  using Finder = void (OWLANController::*)(const OneWireRom&, int&);

  explicit OWSensorPoint(OWLANController* controller) : controller_(controller) {}
  ~OWSensorPoint() = default;

  // The key, "IsActive[bool]" and "MessageLevel", in that order; true when configured
  // active.
  bool ReadHead(OWPointReader& point);
  // "Name", "ID", then the upper level, the lower level and the default under the names
  // given, in that order.
  void ReadIdentity(OWPointReader& point, const char* upper, const char* lower, const char* fallback);
  // Configured active with a controller: finds the device; a lookup that throws is
  // reported as 3201 FATAL "Failed to install <what> ..." (trailer after the ROM id) and
  // passed on. Active afterwards when the device was found.
  void Install(bool configuredActive, Finder find, const char* what, const char* trailer);
  // The device's values of the last complete cycle; false (values untouched) when there
  // are none. REQUIRES: active.
  bool ReadValues(std::array<float, OWLANController::kValueCount>& values) const;
  // +1 above the upper level, -1 below the lower level (both strict), else 0.
  int LevelOf(float value) const;

 private:
  OWLANController* controller_;
  int handle_ = -1;
  OneWireRom rom_{};
  std::string key_;
  std::string name_;
  bool active_ = false;
  float defaultValue_ = 0.0f;
  float lowerLevel_ = 0.0f;
  float upperLevel_ = 0.0f;
  int messageLevel_ = 0;
};
