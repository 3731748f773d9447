// The motor test machine: its three axes built from the engine in order, the GUI's
// motor-parameter commands reaching the motor the record selects through the checked
// access, and an exposure that switches nothing.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/Error.h"
#include "app/ErrorList.h"
#include "app/ParameterTable.h"
#include "fieldio/Motor.h"
#include "machine/MachineSMTest.h"
#include "platform/Thread.h"
#include "tests/support/MachineTypesBench.h"
#include "tests/support/Polling.h"
#include "tests/support/ReportEntries.h"
#include "tests/support/ThrownError.h"

namespace {

using machinetest::MachineTypesBench;

// A drive with a parameter table of three rows that records what the table commands did.
class TableMotor final : public Motor {
 public:
  bool IsPosReady() override { return true; }
  int32_t GetErrorCode() override { return 0; }
  void Reset() override {}
  bool IsMotorCalibrated() override { return true; }
  int32_t GetCurrentPos() override { return 0; }
  void SetActive(bool) override {}
  bool GetIsActive() override { return true; }
  bool GetPower() override { return false; }
  void SetPower(bool) override {}
  bool WaitComplete(int32_t) override { return true; }
  void SetPosition(double, int32_t, int32_t) override {}
  bool SetPosition(double, int32_t) override { return true; }

  bool GetMotorParameterTable(ParameterTable& table) override {
    Call("get");
    table.entries.resize(3);
    table.entries[1].valueText = "17";
    return true;
  }
  bool SetMotorParamAtIndex(int32_t row, std::string_view text, ParameterTable&) override {
    Call("set " + std::to_string(row) + " " + std::string(text));
    return true;
  }
  int32_t SetMotorTableOnline(bool online, ParameterTable&) override {
    Call(online ? "online" : "offline");
    return 1;
  }
  int32_t SaveMotorParameterTable(ParameterTable&) override {
    Call("save");
    return 1;
  }
  int32_t SaveAsMotorParameterTable(std::string_view name, ParameterTable&) override {
    Call("save as " + std::string(name));
    return 1;
  }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  bool throws = false;

 private:
  void Call(const std::string& what) {
    if (throws) throw Error(1705, "TableMotor", Error::FATAL);
    std::lock_guard lock(mutex_);
    calls_.push_back(what);
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

class MachineSMTestTest : public ::testing::Test {
 protected:
  MachineSMTestTest() {
    bench.motorMaker = [this](IOEngine&, const std::string& name, const std::string& path) -> MotorXYInterface* {
      order.push_back(path + name);
      return &motors[order.size() - 1];
    };
  }
  MachineSMTest& Build() {
    machine = bench.Build(777, 0);
    ErrorList::Instance().Clear();
    return dynamic_cast<MachineSMTest&>(*machine);
  }
  ~MachineSMTestTest() override { machine.reset(); }
  // Which motor (0 first X, 1 first Y, 2 second Y) saw a call, -1 none.
  int CalledMotor() {
    int called = -1;
    for (int i = 0; i < 3; ++i)
      if (!motors[i].Calls().empty()) called = i;
    return called;
  }
  static ParameterTriple Record(int32_t motor) { return ParameterTriple{true, 1, motor}; }

  MachineTypesBench bench;
  TableMotor motors[3];
  std::vector<std::string> order;
  std::unique_ptr<MachineInterface> machine;
};

TEST_F(MachineSMTestTest, BuildsItsThreeAxesInOrderAndHasNoHeads) {
  Build();
  EXPECT_EQ(order, (std::vector<std::string>{"Heads\\FirstHead\\MotorX", "Heads\\FirstHead\\MotorY",
                                             "Heads\\SecondHead\\MotorY"}));
  EXPECT_EQ(machine->GetMachineType(), 999);
}

TEST_F(MachineSMTestTest, TheRecordsMotorNumberSelectsTheMotor) {
  const struct {
    int32_t number;
    int expected;  // -1: refused
  } cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {4, 2}, {5, -1}, {-1, -1}};
  MachineSMTest& m = Build();
  for (const auto& c : cases) {
    for (TableMotor& motor : motors) motor.Clear();
    EXPECT_EQ(m.HeadCommand(MachineSMTest::kSetParameter, 0, 1, "42", Record(c.number)), c.expected >= 0)
        << c.number;
    EXPECT_EQ(CalledMotor(), c.expected) << c.number;
    if (c.expected >= 0) {
      EXPECT_EQ(motors[c.expected].Calls(), (std::vector<std::string>{"get", "set 1 42"}));
    }
  }
}

TEST_F(MachineSMTestTest, ARowOutsideTheTableWritesNothing) {
  MachineSMTest& m = Build();
  for (int32_t row : {-1, 3, 1 << 30}) {
    EXPECT_FALSE(m.HeadCommand(MachineSMTest::kSetParameter, 0, row, "1", Record(4))) << row;
  }
  EXPECT_EQ(motors[2].Calls(), (std::vector<std::string>{"get", "get", "get"}));
}

TEST_F(MachineSMTestTest, TableSaveAndQueryReachTheSelectedMotor) {
  MachineSMTest& m = Build();
  EXPECT_TRUE(m.HeadCommandAll(MachineSMTest::kSaveTable, Record(3)));
  EXPECT_EQ(motors[1].Calls(), (std::vector<std::string>{"save"}));
  EXPECT_TRUE(m.HeadCommand(MachineSMTest::kSaveTableAs, 0, -1, "axis.tab", Record(4)));
  EXPECT_EQ(motors[2].Calls(), (std::vector<std::string>{"save as axis.tab"}));
  // A name with a directory part never reaches the drive.
  for (const char* name : {"../axis.tab", "/tmp/axis.tab", "a\\b", ""})
    EXPECT_FALSE(m.HeadCommand(MachineSMTest::kSaveTableAs, 0, -1, name, Record(4))) << name;
  EXPECT_EQ(motors[2].Calls().size(), 1u);

  ParameterTable table;
  table.axis = 4;
  EXPECT_TRUE(m.SetHeadData(MachineSMTest::kGetTable, 0, &table));
  ASSERT_EQ(table.entries.size(), 3u);
  EXPECT_EQ(table.entries[1].valueText, "17");
}

TEST_F(MachineSMTestTest, MachineCommandsSwitchAllTablesAndOtherCodesGoToTheBase) {
  MachineSMTest& m = Build();
  m.ExecuteMachineCommand(MachineSMTest::kTablesOffline);
  m.ExecuteMachineCommand(MachineSMTest::kTablesOnline);
  for (TableMotor& motor : motors) EXPECT_EQ(motor.Calls(), (std::vector<std::string>{"offline", "online"}));
  m.ExecuteMachineCommand(1234);
  EXPECT_TRUE(HasReport(10000, "Unknown machine command: 1234", Error::FATAL));
}

TEST_F(MachineSMTestTest, AThrowingMotorMakesTheCommandFalse) {
  MachineSMTest& m = Build();
  motors[0].throws = true;
  EXPECT_FALSE(m.HeadCommand(MachineSMTest::kSetParameter, 0, 1, "1", Record(0)));
  EXPECT_FALSE(m.HeadCommandAll(MachineSMTest::kSaveTable, Record(0)));
  EXPECT_NO_THROW(m.ExecuteMachineCommand(MachineSMTest::kTablesOnline));
}

TEST_F(MachineSMTestTest, AnExposureLocksNoCoverAndSwitchesNoVacuum) {
  MachineSMTest& m = Build();
  m.DoPreCondition();
  m.DoPostCondition();
  EXPECT_FALSE(bench.Out(machinetest::kCoverLock));
  EXPECT_FALSE(bench.Out({flatbedtest::kValveNode, flatbedtest::kVacuumValveBit}));
}

TEST_F(MachineSMTestTest, AMissingMotorBuildsNoMachineAndLeavesNoThread) {
  const int threadsBefore = platform::Thread::LiveCount();
  bench.motorMaker = [this](IOEngine&, const std::string& name, const std::string& path) -> MotorXYInterface* {
    if (path.find("Second") != std::string::npos) throw Error(203, path + name, Error::FATAL);
    order.push_back(path + name);
    return &motors[order.size() - 1];
  };
  EXPECT_EQ(ThrownError([&] { bench.Build(777, 0); }).first, 203);
  EXPECT_TRUE(Eventually([&] { return platform::Thread::LiveCount() <= threadsBefore; }));
}

}  // namespace
