// TemperatureSensor: an observable holder of a temperature sensor. Owners attach their
// observers to it and notify through it; its own Update does nothing.
#pragma once
#include "app/Observable.h"
#include "app/Observer.h"

class TempSensorInterface;

class TemperatureSensor : public Observer, public Observable {
 public:
  // sensor is not owned and must outlive this object.
  TemperatureSensor(TempSensorInterface* sensor, int value) : sensor_(sensor), value_(value) {}
  ~TemperatureSensor() override = default;

  void Update() override {}

  TempSensorInterface* GetSensor() const { return sensor_; }
  int GetValue() const { return value_; }

 private:
  TempSensorInterface* sensor_;
  int value_;
};
