// ServoAxisDrive: a servo drive on the simulated Interbus ring as the world's drive of one
// head axis. Orvix commands the drive over the ring (IBMotor); the world reads its moves
// here and reports the axis position back in the drive's units, so the drive, the world
// and the trigger cards know one position.
//
// Units: scale drive units per micrometre (the motor record's "Scale"); a speed of
// command 7 is the axis speed x 546.133 x scale, and an axis speed is 50/3 micrometres
// per second, as for every head axis.
//
// Threads: as AxisDrive; the servo locks itself. The servo outlives this object.
#pragma once
#include <memory>
#include <mutex>

#include "sim/interbus/SimServoDrive.h"
#include "sim/world/AxisDrive.h"

namespace sim::world {

class ServoAxisDrive final : public AxisDrive {
 public:
  // Puts the servo into stepped motion.
  ServoAxisDrive(std::shared_ptr<interbus_sim::SimServoDrive> servo, int32_t scale);

  Commanded State() const override;
  void Report(uint64_t serial, double positionUm, bool arrived) override;

  interbus_sim::SimServoDrive& Servo() { return *servo_; }

 private:
  std::shared_ptr<interbus_sim::SimServoDrive> servo_;
  const double scale_;
  // The world moves in fractions of a unit: what it reported last, and the unit it became,
  // so that the rounding is not taken for a position set from outside.
  mutable std::mutex mutex_;
  double reportedUm_ = 0.0;
  int32_t reportedRaw_ = 0;
  bool reported_ = false;
};

}  // namespace sim::world
