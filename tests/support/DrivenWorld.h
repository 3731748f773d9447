// DrivenWorld: the simulated world with a MotorDriveSim (timed) as every head axis' drive,
// for the tests and benchmarks that hand Orvix's heads and cards the world's axes
// directly. DriveX / DriveY are those drives; moves given without speed run at
// ownSpeedUmPerS. For tests only (header-only).
//
// Threads: as SimWorld. The drives live as long as the world: the destructor stops the
// runner and takes the axes from them first.
#pragma once
#include <array>
#include <memory>

#include "sim/world/AxisDrive.h"
#include "sim/world/SimWorld.h"
#include "tests/support/MotorDriveSim.h"

namespace testworld {

// A MotorDriveSim behind the world's axis port.
class MotorDriveAxis final : public sim::world::AxisDrive {
 public:
  explicit MotorDriveAxis(MotorDriveSim& drive) : drive_(drive) {}
  Commanded State() const override {
    const MotorDriveSim::TimedMove m = drive_.TimedState();
    return Commanded{m.serial, m.moving, m.target, m.speedUmPerS, m.position};
  }
  void Report(uint64_t serial, double positionUm, bool arrived) override {
    drive_.ReportTimed(serial, positionUm, arrived);
  }

 private:
  MotorDriveSim& drive_;
};

class DrivenWorld : public sim::world::SimWorld {
 public:
  explicit DrivenWorld(const Config& config, double ownSpeedUmPerS = 100'000.0) : SimWorld(config) {
    for (int h = 0; h < Heads(); ++h) {
      Axes& axes = axes_[static_cast<size_t>(h)];
      axes.x.SetOwnSpeed(ownSpeedUmPerS);
      axes.y.SetOwnSpeed(ownSpeedUmPerS);
      SetAxisDrive(h, AxisName::X, &axes.xPort);
      SetAxisDrive(h, AxisName::Y, &axes.yPort);
    }
  }
  ~DrivenWorld() {
    StopRunner();
    for (int h = 0; h < Heads(); ++h) {
      SetAxisDrive(h, AxisName::X, nullptr);
      SetAxisDrive(h, AxisName::Y, nullptr);
    }
  }

  MotorDriveSim& DriveX(int head) { return axes_.at(static_cast<size_t>(head)).x; }
  MotorDriveSim& DriveY(int head) { return axes_.at(static_cast<size_t>(head)).y; }

 private:
  struct Axes {
    MotorDriveSim x{MotorDriveSim::Completion::Timed};
    MotorDriveSim y{MotorDriveSim::Completion::Timed};
    MotorDriveAxis xPort{x};
    MotorDriveAxis yPort{y};
  };
  std::array<Axes, 2> axes_;
};

}  // namespace testworld
