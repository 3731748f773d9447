#include "machine/MachineSMTest.h"

#include <exception>
#include <utility>

#include "app/Error.h"
#include "app/ParameterTable.h"
#include "app/ThreadHelpers.h"
#include "exposure_hw/LinearMotor.h"
#include "fieldio/IOEngine.h"
#include "fieldio/MotorXYProxy.h"

namespace {

struct MotorPlace {
  const char* name;
  const char* path;
};
constexpr MotorPlace kMotors[3] = {
    {"MotorX", "Heads\\FirstHead\\"}, {"MotorY", "Heads\\FirstHead\\"}, {"MotorY", "Heads\\SecondHead\\"}};

// Runs one motor operation; whatever it throws makes the command false.
template <class F>
bool MotorResult(F&& operation) {
  try {
    return operation();
  } catch (const Error&) {
    return false;
  } catch (const std::exception& e) {
    Error(2029, e.what(), Error::DEBUG);
    return false;
  }
}

// A name the drive may save under: no directory part, no way up.
bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

MachineSMTest::MachineSMTest(bool firstInitialisation, JobQueue& queue, MachineOptions options)
    : Machine(firstInitialisation, queue, options) {
  IOEngine& engine = *Construction().GetEngine();
  for (size_t i = 0; i < motors_.size(); ++i) {
    MotorXYInterface* motor = options.installMotor ? options.installMotor(engine, kMotors[i].name, kMotors[i].path)
                                                   : engine.InstallMotor(kMotors[i].name, kMotors[i].path);
    if (motor == nullptr) throw Error(203, std::string(kMotors[i].path) + kMotors[i].name, Error::FATAL);
    motors_[i] = std::make_unique<LinearMotor>(motor, kMotors[i].name, kMotors[i].path, Construction().StatusLogPort());
  }
}

MachineSMTest::~MachineSMTest() noexcept(false) {
  EndExposureThread();
  for (size_t i = motors_.size(); i-- > 0;) motors_[i].reset();
}

LinearMotor* MachineSMTest::GetMotor(int index) const {
  return index >= 0 && index < static_cast<int>(motors_.size()) ? motors_[static_cast<size_t>(index)].get() : nullptr;
}

LinearMotor* MachineSMTest::Select(int32_t motorNumber) const {
  if (motorNumber < 0 || motorNumber > 4) return nullptr;
  if (motorNumber == 3) return motors_[1].get();
  if (motorNumber == 4) return motors_[2].get();
  return motors_[0].get();
}

bool MachineSMTest::HeadCommand(int32_t code, int32_t head, int32_t value, const std::string& text,
                                const ParameterTriple& parameters) {
  if (code != kSetParameter && code != kSaveTableAs) return Machine::HeadCommand(code, head, value, text, parameters);
  LinearMotor* motor = Select(parameters.first);
  if (motor == nullptr) return false;
  if (code == kSaveTableAs) {
    if (!IsPlainFileName(text)) return false;
    return MotorResult([&] {
      ParameterTable table;
      return motor->SaveAsMotorParameterTable(text, table) != 0;
    });
  }
  return MotorResult([&] {
    // The row is checked against the motor's own table before anything is written.
    ParameterTable table;
    table.unitMode = parameters.flag ? 1 : 0;
    if (!motor->GetMotorParameterTable(table)) return false;
    if (value < 0 || static_cast<size_t>(value) >= table.entries.size()) return false;
    return motor->SetMotorParamAtIndex(value, text, table);
  });
}

bool MachineSMTest::HeadCommandAll(int32_t code, const ParameterTriple& parameters) {
  if (code != kSaveTable) return Machine::HeadCommandAll(code, parameters);
  LinearMotor* motor = Select(parameters.first);
  if (motor == nullptr) return false;
  return MotorResult([&] {
    ParameterTable table;
    return motor->SaveMotorParameterTable(table) != 0;
  });
}

bool MachineSMTest::SetHeadData(int32_t code, int32_t head, HeadDataRecord* data) {
  if (code != kGetTable) return Machine::SetHeadData(code, head, data);
  auto* table = dynamic_cast<ParameterTable*>(data);
  if (table == nullptr) return false;
  LinearMotor* motor = Select(table->axis);
  if (motor == nullptr) return false;
  return MotorResult([&] { return motor->GetMotorParameterTable(*table); });
}

void MachineSMTest::ExecuteMachineCommand(int32_t code) {
  if (code != kTablesOffline && code != kTablesOnline) {
    Machine::ExecuteMachineCommand(code);
    return;
  }
  for (const std::unique_ptr<LinearMotor>& motor : motors_)
    (void)MotorResult([&] {
      ParameterTable table;
      table.unitMode = 0;
      table.displayMode = -1;
      table.axis = -1;
      motor->SetMotorTableOnline(code == kTablesOnline, table);
      return true;
    });
}
