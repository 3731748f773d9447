// The machine's ports: closed until the machine opens them, every call then goes to the
// machine, and closed again once its end begins.
#include "machine/MachinePorts.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/support/FakeMachine.h"

namespace {

struct PortCase {
  const char* what;
  std::function<bool(HeadMachinePorts&)> reachable;  // the port answers a machine
  std::function<void(HeadMachinePorts&)> call;
  const char* recorded;
};

TEST(MachinePortsTest, PortsReachTheMachineOnlyWhileOpen) {
  FakeMachine machine(2);
  MachinePorts ports(machine);
  HeadMachinePorts head = ports.ForHeads();
  MachinePort<ExposureStatusLog> judgeLog = ports.StatusLog();
  const PortCase cases[] = {
      {"plate down", [](HeadMachinePorts& p) { return p.head.Get() != nullptr; },
       [](HeadMachinePorts& p) { p.head.Get()->IsPlateDown(); }, nullptr},
      {"laser signal", [](HeadMachinePorts& p) { return p.light.Get() != nullptr; },
       [](HeadMachinePorts& p) { p.light.Get()->HeadCommand(1016, 1, 0, "", {}); }, "Machine.HeadCommand(1016, 1,"},
      {"status lamp", [](HeadMachinePorts& p) { return p.light.Get() != nullptr; },
       [](HeadMachinePorts& p) { p.light.Get()->SetLaserStatusLamp(true); }, "Machine.SetLaserStatusLamp(true)"},
      {"abort", [](HeadMachinePorts& p) { return p.exposure.Get() != nullptr; },
       [](HeadMachinePorts& p) { p.exposure.Get()->AbortExposure(); }, "Machine.AbortExposure"},
      {"status log", [](HeadMachinePorts& p) { return p.statusLog.Get() != nullptr; },
       [](HeadMachinePorts& p) { p.statusLog.Get()->LogExposureStatus(); }, "Machine.LogExposureStatus"},
      {"error bits", [](HeadMachinePorts& p) { return p.errors.Get() != nullptr; },
       [](HeadMachinePorts& p) { p.errors.Get()->SetError(0x1); }, nullptr},
      {"alignment", [](HeadMachinePorts& p) { return p.alignment.Get() != nullptr; },
       [](HeadMachinePorts& p) { EXPECT_EQ(p.alignment.Get()->GetAlignmentTester(), nullptr); }, nullptr},
      {"heads", [](HeadMachinePorts& p) { return p.heads.Get() != nullptr; },
       [](HeadMachinePorts& p) { EXPECT_NE(p.heads.Get()->GetHead(1), nullptr); }, nullptr},
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.reachable(head)) << "closed while the machine is being built";
  }
  EXPECT_EQ(judgeLog.Get(), nullptr);

  ports.Open();
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.reachable(head));
    machine.Log().Clear();
    c.call(head);
    if (c.recorded != nullptr) {
      EXPECT_EQ(machine.Log().Count(c.recorded), 1);
    }
  }
  EXPECT_EQ(machine.errorMask.load(), 0x1u);
  ASSERT_NE(judgeLog.Get(), nullptr);

  ports.Close();
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.reachable(head)) << "closed once the machine's end began";
  }
  EXPECT_EQ(judgeLog.Get(), nullptr);
}

}  // namespace
