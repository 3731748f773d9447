// AxisDrive: the port through which the simulated world keeps time for the drive of one
// head axis. The drive takes its commands from Orvix by its own wire path and tells the
// world what it was told; the world moves the axis and reports back where it is, which
// is then the one position the drive, the trigger cards and the collision watch know.
//
// Threads: the world calls it on its stepping thread, under the world's lock; the drive
// locks its own state (Orvix's threads command it at the same time). The drive outlives
// the world's use of it (SimWorld::SetAxisDrive with null ends that use).
#pragma once
#include <cstdint>

namespace sim::world {

class AxisDrive {
 public:
  struct Commanded {
    uint64_t serial = 0;  // counts the moves given; 0 before the first
    bool moving = false;  // false for the move the world runs: the drive ended it, the axis stands
    double target = 0.0;       // micrometres
    double speedUmPerS = 0.0;  // > 0
    double position = 0.0;     // micrometres: as last reported, or as set from outside
  };
  virtual ~AxisDrive() = default;
  virtual Commanded State() const = 0;
  // The axis stands at positionUm; arrived ends the move with that serial.
  virtual void Report(uint64_t serial, double positionUm, bool arrived) = 0;
};

}  // namespace sim::world
