// LenzeSimModule: a Lenze ECS drive imitated without a bus, for simulation or a machine
// without CAN. A profile started takes a fixed run time (10001 ms for profile 1, 30002
// for 2, 30003 for 3, 5004 for 4, 5005 for 5, 3006 for 6, none for others or for the
// profile it is at); while it runs the position moves with every query, at rest it is
// fixed per profile (35000 at 3 and 5, 20000 at 6, kept above 6, 0 otherwise). Time is
// the process clock (platform::GetClock), so tests step it.
#pragma once
#include <cstdint>
#include "fieldio/can/LenzeECSInterface.h"

class LenzeSimModule : public LenzeECSInterface {
 public:
  LenzeSimModule() = default;

  int ReadDriveError() override { return 0; }
  bool ResetError() override { return true; }
  std::string GetDriveInfo() override { return "Lenze ECS simulation."; }
  float GetActualPosition() override;
  bool QueryReady() override { return true; }
  bool IsBusy() override;
  float GetProfilePosition(int) override { return 0.0f; }
  bool SetProfilePosition(int, float) override { return true; }
  float GetProfileVelocity(int) override { return 0.0f; }
  bool SetProfileVelocity(int, float) override { return true; }
  float SpareFloat1() override { return 35000.0f; }
  bool SpareBool1() override { return true; }
  float SpareFloat2() override { return 0.0f; }
  bool SpareBool2() override { return true; }
  bool SpareBool3() override { return true; }
  const LenzeProfile* GetProfileRecord(int) override { return nullptr; }
  bool ReadAllProfiles() override { return true; }
  bool WriteAllProfiles() override { return true; }
  bool SaveParameters() override { return true; }
  int GetActiveProfile() override;
  bool StartProfile(int n) override;
  bool SetStartBit(bool) override { return true; }
  bool SetOperatingMode(int) override { return true; }
  bool StartJog(bool) override { return true; }
  bool StopJog() override { return true; }

  // The run time of a start of profile n from the current profile.
  int64_t RunTimeMs(int n) const;

 private:
  void Advance();

  bool moving_ = false;
  int targetProfile_ = 0;
  int profile_ = 0;
  int64_t endTime_ = 0;
  int32_t position_ = 0;
};
