// LenzeECSInterface: the Lenze ECS servo drive with position firmware that moves the
// external pre-bump unit. The drive stores up to 15 position profiles (1 to 15) of ten
// parameters each. LenzeCANModule reaches a real drive over CAN; LenzeSimModule
// imitates one in simulation or when no CAN bus runs. The pre-bump unit owns one.
//
// No operation throws: failures are reported and answered as each operation says.
// Threads: the owner's thread.
#pragma once
#include <cstdint>
#include <string>

// One position profile: the ten parameter values (in drive units) and which of them
// changed since the drive last had them.
struct LenzeProfile {
  static constexpr int kParameters = 10;
  static constexpr const char* kNames[kParameters] = {"Mode",     "Func1",        "FuncPar1",     "FuncPar2",
                                                      "Position", "Velocity",     "Acceleration", "Deceleration",
                                                      "FinalVelocity", "JerkTime"};
  static constexpr int kPosition = 4;
  static constexpr int kVelocity = 5;

  float values[kParameters] = {-9999.99f, -9999.99f, -9999.99f, -9999.99f, -9999.99f,
                               -9999.99f, -9999.99f, -9999.99f, -9999.99f, -9999.99f};
  bool changed[kParameters] = {};
};

class LenzeECSInterface {
 public:
  static constexpr int kMaxProfile = 15;

  LenzeECSInterface() = default;
  virtual ~LenzeECSInterface() = default;
  LenzeECSInterface(const LenzeECSInterface&) = delete;
  LenzeECSInterface& operator=(const LenzeECSInterface&) = delete;

  virtual int ReadDriveError() = 0;
  virtual bool ResetError() = 0;
  virtual std::string GetDriveInfo() = 0;
  virtual float GetActualPosition() = 0;
  virtual bool QueryReady() = 0;
  virtual bool IsBusy() = 0;
  virtual float GetProfilePosition(int index) = 0;
  virtual bool SetProfilePosition(int index, float value) = 0;
  virtual float GetProfileVelocity(int index) = 0;
  virtual bool SetProfileVelocity(int index, float value) = 0;
  virtual float SpareFloat1() = 0;
  virtual bool SpareBool1() = 0;
  virtual float SpareFloat2() = 0;
  virtual bool SpareBool2() = 0;
  virtual bool SpareBool3() = 0;
  // The profile's record, or null (no such profile, or a drive without records).
  virtual const LenzeProfile* GetProfileRecord(int index) = 0;
  virtual bool ReadAllProfiles() = 0;
  virtual bool WriteAllProfiles() = 0;
  virtual bool SaveParameters() = 0;
  virtual int GetActiveProfile() = 0;
  virtual bool StartProfile(int n) = 0;
  virtual bool SetStartBit(bool on) = 0;
  virtual bool SetOperatingMode(int n) = 0;
  virtual bool StartJog(bool forward) = 0;
  virtual bool StopJog() = 0;
};
