// EcoDriveSimulate: the EcoDrive of an IO engine without Interbus. Every position reads
// -10000.0, every write returns false without effect.
#pragma once
#include "fieldio/drives/EcoDriveInterface.h"

class EcoDriveSimulate final : public EcoDriveInterface {
 public:
  static constexpr float kPosition = -10000.0f;

  std::string GetVersionText() override { return "EcoDriveSimulationObject"; }
  float GetCurrentPosition() override { return kPosition; }
  bool SetCurrentPosition(float) override { return false; }
  float GetTargetPosition(int) override { return kPosition; }
  bool SetTargetPosition(int, float) override { return false; }
  float GetMaximumPosition() override { return kPosition; }
  bool SetMaximumPosition(float) override { return false; }
  float GetMinimumPosition() override { return kPosition; }
  bool SetMinimumPosition(float) override { return false; }
};
