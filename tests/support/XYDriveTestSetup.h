// XYDriveTestSetup: what the tests of the linear axes, the XY drive and the XY drive
// API share (header-only, not part of any library; use with app/TestEnvironment.h):
// the registry settings of a head's axes and XY drive, a converter with fixed offsets,
// and a head's two axes over simulated drives.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include "app/RegistryAccess.h"
#include "exposure_hw/LinearMotor.h"
#include "exposure_hw/PosConvertInterface.h"
#include "tests/support/MotorDriveSim.h"

// The settings of one axis below "Area\" + path; an empty optional leaves the value out.
struct AxisSettings {
  std::optional<std::string> max = "300000";
  std::optional<std::string> min = "0";
  std::optional<uint32_t> movementTimeoutMs;
  std::optional<std::string> relocation = "0";
  std::optional<std::string> relocationOffset = "0";
  std::optional<std::string> distance = "0";
};

inline void WriteAxisSettings(const std::string& path, const std::string& axisName, const AxisSettings& s) {
  RegistryAccess r;
  const std::string area = std::string(kRegistryRootKey) + "Area\\" + path;
  const std::string axisKey = area + axisName + "\\";
  const char* value = axisName.find("MotorY") != std::string::npos ? "Y[um]" : "X[um]";
  auto text = [&r](const std::string& key, const char* name, const std::optional<std::string>& v) {
    r.DeleteValue(key, name);
    if (v) r.WriteString(key, name, *v);
  };
  text(axisKey, "Max[um]", s.max);
  text(axisKey, "Min[um]", s.min);
  text(axisKey, "Distance[um]", s.distance);
  r.DeleteValue(axisKey, "MovementTimeout[ms]");
  if (s.movementTimeoutMs) r.WriteDword(axisKey, "MovementTimeout[ms]", *s.movementTimeoutMs);
  text(area + "Relocation\\", value, s.relocation);
  text(area + "RelocationOffset\\", value, s.relocationOffset);
}

// "Heads\<head>\XYDrive\": "LogActivity[bool]" and "IsActive[bool]" (empty: left out).
inline void WriteXYDriveSettings(int head, std::optional<uint32_t> logActivity, std::optional<uint32_t> isActive) {
  RegistryAccess r;
  const std::string key = std::string(kRegistryRootKey) + "Heads\\" + HeadUnitKeyName(head) + "XYDrive\\";
  r.DeleteValue(key, "LogActivity[bool]");
  r.DeleteValue(key, "IsActive[bool]");
  if (logActivity) r.WriteDword(key, "LogActivity[bool]", *logActivity);
  if (isActive) r.WriteDword(key, "IsActive[bool]", *isActive);
}

// Motor X = head X + dx, motor Y = head Y + dy.
class OffsetConverter : public PosConvertInterface {
 public:
  OffsetConverter(int32_t dx = 0, int32_t dy = 0) : dx_(dx), dy_(dy) {}
  void ToHeadCoordinates(int32_t x, int32_t y, int32_t& headX, int32_t& headY) override {
    headX = x - dx_;
    headY = y - dy_;
  }
  void ToMotorCoordinates(double x, double y, double& motorX, double& motorY) override {
    motorX = x + dx_;
    motorY = y + dy_;
  }
  void ToMotorCoordinates(int32_t x, int32_t y, int32_t& motorX, int32_t& motorY) override {
    motorX = x + dx_;
    motorY = y + dy_;
  }

 private:
  int32_t dx_;
  int32_t dy_;
};

// A head's X and Y axes over simulated drives, settings written, power on.
struct SimAxes {
  explicit SimAxes(int head = 0, AxisSettings x = {}, AxisSettings y = {},
                   MotorDriveSim::Completion completion = MotorDriveSim::Completion::Immediate)
      : path("Heads\\" + HeadUnitKeyName(head)), driveX(completion), driveY(completion) {
    WriteAxisSettings(path, "MotorX", x);
    WriteAxisSettings(path, "MotorY", y);
    axisX = std::make_unique<LinearMotor>(&driveX, "MotorX", path);
    axisY = std::make_unique<LinearMotor>(&driveY, "MotorY", path);
    axisX->SetPower(true);
    axisY->SetPower(true);
  }
  ~SimAxes() {
    // A move still held by a test must end so that the axes' threads can be joined.
    driveX.SetCompletion(MotorDriveSim::Completion::Immediate);
    driveY.SetCompletion(MotorDriveSim::Completion::Immediate);
    axisX.reset();
    axisY.reset();
  }

  std::string path;
  MotorDriveSim driveX;
  MotorDriveSim driveY;
  std::unique_ptr<LinearMotor> axisX;
  std::unique_ptr<LinearMotor> axisY;
};
