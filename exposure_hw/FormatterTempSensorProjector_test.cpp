// End to end: the formatter temperature sensor of fieldio reading a simulated formatter
// board through the head's ProjectorHw, over the source the machine installs
// (FormatterTemperatureSource). The source here is what the machine plugs in, reduced to
// one ProjectorHw per head.
#include <gtest/gtest.h>

#include <memory>

#include "app/RegistryAccess.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/FormatterTestSupport.h"
#include "exposure_hw/ProjectorHw.h"
#include "fieldio/FormatterTempSensor.h"
#include "fieldio/FormatterTemperatureSource.h"

namespace {

const std::string kRoot = kRegistryRootKey;

// The machine's side of the seam: head -> projector.
class ProjectorSource : public FormatterTemperatureSource {
 public:
  explicit ProjectorSource(ProjectorHw* firstHead) : firstHead_(firstHead) {}
  bool FindProjector(int head) override { return head == 0 && firstHead_ != nullptr; }
  double GetTemperature(int, uint8_t sensor) override { return firstHead_->GetTemperature(sensor); }

 private:
  ProjectorHw* firstHead_;
};

class FormatterTempSensorProjectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board = fmttest::StartSimBoard(4, 0x1000000, "127.0.0.11");
    ASSERT_TRUE(board);
    const sim::FormatterPorts p = board->BoundPorts();
    const std::string projector = kRoot + "Heads\\FirstHead\\Projector\\";
    RegistryAccess reg;
    reg.WriteDword(projector, "IsActive[bool]", 1);
    reg.WriteString(projector, "IP-Address", "127.0.0.11");
    reg.WriteDword(projector, "CommandPort", p.command);
    reg.WriteDword(projector, "DataPort", p.data);
    reg.WriteDword(projector, "MessagePort", p.message);

    const std::string point = kRoot + "IO-Config\\Heads\\FirstHead\\FormatterTemp\\";
    const uint8_t id = 1;
    reg.WriteBinary(point, "ID", &id, 1, true);
    reg.WriteDword(point, "IsActive[bool]", 1);
    reg.WriteDword(point, "MessageLevel", 2);
    reg.WriteString(point, "UpperLevel[\xB0" "C]", "45.0");
    reg.WriteString(point, "LowerLevel[\xB0" "C]", "5.0");
    reg.WriteString(point, "DefaultVal[\xB0" "C]", "25.0");
  }
  void TearDown() override { FormatterTemperatureSource::Install(nullptr); }

  TestEnvironment env;
  std::unique_ptr<sim::FormatterBoardSim> board;
};

TEST_F(FormatterTempSensorProjectorTest, ReadsTheBoardsTemperatureThroughProjectorHw) {
  FormatterTempSensor sensor(kRoot + "IO-Config\\Heads\\FirstHead", "FormatterTemp");
  ASSERT_TRUE(sensor.GetIsActive());
  EXPECT_FLOAT_EQ(sensor.GetValue(), 25.0f) << "no machine yet: the default";

  ProjectorHw hw(0);
  hw.Connect();
  ASSERT_TRUE(hw.IsConnected());
  FormatterTemperatureSource::Install(std::make_shared<ProjectorSource>(&hw));

  board->Board().SetTemperature(1, 47);
  EXPECT_FLOAT_EQ(sensor.GetValue(), 47.0f);
  EXPECT_EQ(sensor.CheckLevel(), 1);
  board->Board().SetTemperature(1, -3);
  EXPECT_FLOAT_EQ(sensor.GetValue(), -3.0f);
  EXPECT_EQ(sensor.CheckLevel(), -1);
  board->Board().SetTemperature(1, 30);
  EXPECT_EQ(sensor.CheckLevel(), 0);

  // The board goes away: the projector cannot deliver, -99, which is no violation.
  board->Stop();
  EXPECT_FLOAT_EQ(sensor.GetValue(), -99.0f);
  EXPECT_EQ(sensor.CheckLevel(), 0);

  // The machine is deleted: back to the default.
  FormatterTemperatureSource::Install(nullptr);
  EXPECT_FLOAT_EQ(sensor.GetValue(), 25.0f);
}

}  // namespace
