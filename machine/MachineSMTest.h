// MachineSMTest: the machine of the service test of the head axis motors. It has no
// exposure heads and no exposure sequence, only the three axis motors of the two heads'
// positions, and passes the GUI's motor-parameter commands to the motor the command's
// record selects (its third field; for the table query the table's own field):
//   3 the first head's Y motor, 4 the second head's Y motor, 0 to 2 the first head's X.
//
// The commands arrive on GUI command threads; each LinearMotor serialises its own work
// on its positioning thread; the machine takes no lock.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "machine/Machine.h"

class LinearMotor;

class MachineSMTest : public Machine {
 public:
  static constexpr int32_t kSetParameter = 1494;
  static constexpr int32_t kSaveTable = 4711;
  static constexpr int32_t kSaveTableAs = 4712;
  static constexpr int32_t kGetTable = 4713;
  static constexpr int32_t kTablesOffline = 1495;
  static constexpr int32_t kTablesOnline = 1496;

  // The base without heads, then the motors of the first head X, first head Y and
  // second head Y, in that order, each installed by the engine ("MotorX"/"MotorY" of
  // "Heads\FirstHead\" and "Heads\SecondHead\"). A failure frees the motors built and
  // passes the Error on.
  MachineSMTest(bool firstInitialisation, JobQueue& queue, MachineOptions options = {});
  // The motors in reverse order (second head Y first), then the base.
  ~MachineSMTest() noexcept(false) override;

  // No preparation and no release: this machine exposes nothing.
  void DoPreCondition() override {}
  void DoPostCondition() override {}

  // 1494: the row value on the selected motor's table; 4712: the table saved under a
  // plain file name. Other codes: the base. The motor's result; false when the motor
  // number, row or name is out of range or the motor throws.
  bool HeadCommand(int32_t code, int32_t head, int32_t value, const std::string& text,
                   const ParameterTriple& parameters) override;
  // 4711: the selected motor's table saved; other codes: the base.
  bool HeadCommandAll(int32_t code, const ParameterTriple& parameters) override;
  // 4713: the selected motor's table copied into data (a ParameterTable); other codes:
  // the base.
  bool SetHeadData(int32_t code, int32_t head, HeadDataRecord* data) override;
  using Machine::SetHeadData;
  // 1495 / 1496: every motor's table off / on line; other codes: the base.
  void ExecuteMachineCommand(int32_t code) override;

  LinearMotor* GetMotor(int index) const;

 private:
  // The motor of a motor number; null for a number outside 0 to 4.
  LinearMotor* Select(int32_t motorNumber) const;

  std::array<std::unique_ptr<LinearMotor>, 3> motors_;
};
