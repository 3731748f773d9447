// TempSensorProxy: the guard through which the machine, heads and automations hold a
// 1-Wire thermometer. IOEngine makes one per installed 1-Wire temperature point and owns
// it with the sensor; the proxy does not own what it wraps.
//
// GetValue, GetIsActive, GetName and GetMessageLevel forward; CheckLevel is 0 while the
// wrapped sensor is not active and forwards otherwise. No state, no lock.
#pragma once
#include <string>
#include "fieldio/TempSensorInterface.h"

class TempSensorProxy final : public TempSensorInterface {
 public:
  // REQUIRES: sensor is not null and outlives the proxy.
  explicit TempSensorProxy(TempSensorInterface* sensor) : sensor_(sensor) {}
  ~TempSensorProxy() = default;

  float GetValue() override { return sensor_->GetValue(); }
  bool GetIsActive() override { return sensor_->GetIsActive(); }
  std::string GetName() override { return sensor_->GetName(); }
  int CheckLevel() override { return sensor_->GetIsActive() ? sensor_->CheckLevel() : 0; }
  int GetMessageLevel() override { return sensor_->GetMessageLevel(); }

  TempSensorInterface* GetSensor() const { return sensor_; }

 private:
  TempSensorInterface* sensor_;
};
