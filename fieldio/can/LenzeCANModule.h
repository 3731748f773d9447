// LenzeCANModule: a Lenze ECS drive with position firmware on its CAN node: SDO client 1
// for the drive's codes, output PDO 1 for the control bits, input PDO 1 (status), all
// from the CAN bus manager. Every change of the control bits is followed by one SYNC
// (IOEngine::SendCanSyncMessage), on which the drive takes it.
//
// Control bits of output PDO 1: 4 to 7 profile number (bit 4 lowest), 8 start, 9 cleared
// before every command, 11 error reset, 12 and 13 jog directions. Status word 0x5032:
// bit 1 reset done, 4 and 14 ready, 6 to 9 the active profile, 10 error, 12 moving.
// Fixed-point codes are raw / 10000. Text codes (22462 application text, 0x5F31
// production date, 0x5F36 software date, 0x5F37 software code) hold their text at
// sub-index 0 and its length in bytes at sub-index 1.
//
// Profile parameters (the sub-index is the profile, 1 to 15): "Mode" 0x53E8, "Func1"
// 0x53E7, "FuncPar1" 0x53E6, "FuncPar2" 0x53E5, "Position" 0x53E3, "Velocity" 0x537F,
// "Acceleration" 0x531B, "Deceleration" 0x52B7, "FinalVelocity" 0x5253, "JerkTime" 0x51EF.
//
// Errors are reported, never thrown: 512 FATAL for failed sends of the control bits and
// missing CAN objects, 2029 FATAL for a bad profile index. A failed read ends the
// operation as the failure of the drive would (false, -1, 4711, "Communication failed!").
//
// Threads: the owner's thread.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include "fieldio/can/LenzeECSInterface.h"

class CanBusManager;
class CCanSdoClient;
class CDigitalInput;
class CDigitalOutput;
class IOEngine;

struct LenzeDriveInfo {
  std::string softwareCode;    // at most 39 bytes each
  std::string softwareDate;
  std::string applicationText;
  std::string productionDate;
  uint32_t serialNumber = 0;
  uint32_t identification = 0;
  float firmwareVersion = 0.0f;
};

class LenzeCANModule : public LenzeECSInterface {
 public:
  static constexpr uint16_t kProfileIndices[LenzeProfile::kParameters] = {
      0x53E8, 0x53E7, 0x53E6, 0x53E5, 0x53E3, 0x537F, 0x531B, 0x52B7, 0x5253, 0x51EF};
  static constexpr uint16_t kStatusWord = 0x5032;
  static constexpr uint16_t kOperatingMode = 0x5055;
  static constexpr uint16_t kDriveError = 0x5061;
  static constexpr uint16_t kActualPosition = 0x5414;
  static constexpr uint16_t kApplicationText = 22462;
  static constexpr uint16_t kProductionDate = 0x5F31;
  static constexpr uint16_t kSerialNumber = 0x5F33;
  static constexpr uint16_t kSoftwareDate = 0x5F36;
  static constexpr uint16_t kSoftwareCode = 0x5F37;
  static constexpr uint16_t kControlWord = 0x5F78;
  static constexpr uint16_t kFirmwareVersion = 0x5F9C;
  static constexpr uint16_t kIdentification = 0x5FA2;
  static constexpr uint16_t kSaveCommand = 0x5FFC;
  static constexpr float kScale = 10000.0f;

  // Takes the node's objects from manager (missing ones reported, 512 FATAL), reads the
  // drive's information and, with position firmware ("ECSPos_A" in the application
  // text), all profiles. engine may be null (no SYNC is then sent).
  LenzeCANModule(IOEngine* engine, int node, CanBusManager& manager);
  // The same on the process's manager.
  LenzeCANModule(IOEngine* engine, int node);
  // Sends nothing to the drive.
  ~LenzeCANModule() override;

  int ReadDriveError() override;
  bool ResetError() override;
  std::string GetDriveInfo() override;
  float GetActualPosition() override;
  bool QueryReady() override { return true; }
  bool IsBusy() override;
  // The stored "Position" / "Velocity" of the profile; 0 for an index outside 1 to 15.
  float GetProfilePosition(int index) override;
  bool SetProfilePosition(int index, float value) override;
  float GetProfileVelocity(int index) override;
  bool SetProfileVelocity(int index, float value) override;
  float SpareFloat1() override { return 0.0f; }
  bool SpareBool1() override { return true; }
  float SpareFloat2() override { return 0.0f; }
  bool SpareBool2() override { return true; }
  bool SpareBool3() override { return true; }
  const LenzeProfile* GetProfileRecord(int index) override;
  bool ReadAllProfiles() override;
  bool WriteAllProfiles() override;
  bool SaveParameters() override;
  int GetActiveProfile() override;
  bool StartProfile(int n) override;
  bool SetStartBit(bool on) override;
  bool SetOperatingMode(int n) override;
  bool StartJog(bool forward) override;
  bool StopJog() override;

  // Writes the changed parameters of profile n; true when at least one write succeeded.
  bool WriteProfile(int n);
  bool ReadDriveInfo();
  bool HasPositionFirmware() const { return hasPositionFirmware_; }
  const LenzeDriveInfo& DriveInfo() const { return driveInfo_; }

 private:
  bool SetProfileValue(int index, int parameter, float value);
  bool ReadText(uint16_t index, std::string& field);
  enum class Jog { None, Forward, Backward, Stop };
  // Clears bit 9, 8, sets the profile bits (and for a jog command the jog bits), sets 8,
  // with a SYNC after each step. False when the output is missing or the start bit's
  // send failed.
  bool Command(int profile, Jog jog);
  void Sync();

  IOEngine* const engine_;
  const int node_;
  CCanSdoClient* sdoClient_ = nullptr;
  CDigitalInput* statusInput_ = nullptr;
  CDigitalOutput* controlOutput_ = nullptr;
  std::array<LenzeProfile, kMaxProfile + 1> profiles_{};  // index 0 not used
  bool hasPositionFirmware_ = false;
  LenzeDriveInfo driveInfo_;
};
