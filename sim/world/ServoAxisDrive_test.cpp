// A servo drive of the ring as the world's drive of an axis: the world moves the axis at
// the drive's commanded speed in the drive's units and scale, the drive echoes its move
// only on arrival, the card's position register and the drive agree, and a move the
// drive refuses leaves the axis standing.
#include "sim/world/ServoAxisDrive.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "sim/interbus/InterbusSimWire.h"
#include "sim/world/SimWorld.h"
#include "tests/support/SimWorldTestSupport.h"
#include "tests/support/TriggerCardHost.h"
#include "trigger_focus/triggercard/Tr8CardCommands.h"

namespace {

using namespace triggercard;
using interbus_sim::SimServoDrive;
using sim::world::ServoAxisDrive;
using sim::world::SimWorld;

constexpr int kNodeIn = 0;
constexpr int kNodeOut = 4;
constexpr int32_t kScale = 2;

// The master's side of the drive's two blocks.
class Master {
 public:
  explicit Master(SimServoDrive& drive) : drive_(drive) {}
  void Command(uint8_t code, uint16_t parameter, int32_t value) {
    uint8_t* block = outputs_.data() + 2 * kNodeOut;
    block[0] ^= 1;
    block[1] = code;
    block[2] = static_cast<uint8_t>(parameter);
    block[3] = static_cast<uint8_t>(parameter >> 8);
    const uint32_t v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) block[4 + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    drive_.OnOutputs(outputs_.data(), 0);
  }
  // The status block once the inputs were read: echoed, and the drive's error.
  bool Echoed() {
    drive_.UpdateInputs(inputs_.data(), 0);
    return ((inputs_[2 * kNodeIn] ^ outputs_[2 * kNodeOut]) & 1) == 0;
  }
  uint16_t Error() {
    drive_.UpdateInputs(inputs_.data(), 0);
    return static_cast<uint16_t>(inputs_[2 * kNodeIn + 2] | (inputs_[2 * kNodeIn + 3] << 8));
  }

 private:
  SimServoDrive& drive_;
  std::array<uint8_t, interbus_sim::kImageBytes> outputs_{};
  std::array<uint8_t, interbus_sim::kImageBytes> inputs_{};
};

class ServoAxisDriveTest : public ::testing::Test {
 protected:
  ServoAxisDriveTest() {
    card = std::make_unique<Tr8CardCommands>(false, false, false, 15, &world.Pacer());
    EXPECT_EQ(card->Open(0), 0);
    testhost::ResetTr8FormatCard(*card, 2, -2, testworld::kIdleOutputs);
    servo->SetPower(true);
    servo->SetCalibrated(true);
    world.SetAxisDrive(0, SimWorld::AxisName::Y, &axis);
  }
  ~ServoAxisDriveTest() override { world.SetAxisDrive(0, SimWorld::AxisName::Y, nullptr); }

  // A move at an axis speed, as the motor sends it: speed first, then the target.
  void Move(int32_t axisSpeed, int32_t targetUm) {
    master.Command(7, 13, static_cast<int32_t>(axisSpeed * 546.133 * kScale));
    ASSERT_TRUE(master.Echoed());
    master.Command(54, 0, targetUm * kScale);
  }
  int32_t CardPosition() {
    uint32_t value = 0;
    EXPECT_EQ(card->ReadRegister(TR8_ACTUAL_POS, value), 0);
    return static_cast<int32_t>(value);
  }

  SimWorld world{testworld::WorldOf(SimWorld::Cards::Tr8, 1)};
  std::unique_ptr<Tr8CardCommands> card;
  std::shared_ptr<SimServoDrive> servo = std::make_shared<SimServoDrive>(kNodeIn, kNodeOut);
  ServoAxisDrive axis{servo, kScale};
  Master master{*servo};
};

TEST_F(ServoAxisDriveTest, TheWorldMovesTheAxisAtTheDrivesSpeedAndTheDriveEchoesOnArrival) {
  // 600 (10 mm/s) over 3000 um: 300 ms of the world's time.
  Move(600, 3000);
  EXPECT_FALSE(master.Echoed());
  world.Advance(150'000);
  EXPECT_DOUBLE_EQ(world.PositionY(0), 1500.0);
  EXPECT_EQ(servo->Position(), 1500 * kScale);
  EXPECT_EQ(CardPosition(), 15'000);
  EXPECT_FALSE(master.Echoed()) << "a move is echoed on arrival, not after the motion delay";
  // Odd steps leave the axis between the drive's units: still a straight line.
  for (int i = 0; i < 7; ++i) world.Advance(333);
  EXPECT_NEAR(world.PositionY(0), 1500.0 + 7 * 333 * 0.01, 1e-6);
  world.Advance(150'000 - 7 * 333);
  EXPECT_DOUBLE_EQ(world.PositionY(0), 3000.0);
  EXPECT_TRUE(master.Echoed());
  EXPECT_EQ(servo->Position(), 3000 * kScale);
  EXPECT_EQ(CardPosition(), 30'000);
}

TEST_F(ServoAxisDriveTest, ARefusedMoveLeavesTheAxisWhereItIs) {
  struct Case {
    const char* name;
    bool power, enabled, calibrated;
    uint16_t error;
  };
  const Case cases[] = {{"power stage off", false, true, true, 10},
                        {"without enable", true, false, true, 10},
                        {"unreferenced", true, true, false, 144}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    servo->SetDriveError(0);
    servo->SetPower(c.power);
    servo->SetEnabled(c.enabled);
    servo->SetCalibrated(c.calibrated);
    const double before = world.PositionY(0);
    Move(600, static_cast<int32_t>(before) + 1000);
    EXPECT_TRUE(master.Echoed()) << "refused at once";
    EXPECT_EQ(master.Error(), c.error);
    world.Advance(200'000);
    EXPECT_DOUBLE_EQ(world.PositionY(0), before);
  }
  // Ready again, the same move runs; the enable dropping halfway stops it where it is.
  servo->SetDriveError(0);
  servo->SetPower(true);
  servo->SetEnabled(true);
  servo->SetCalibrated(true);
  Move(600, 1000);
  world.Advance(50'000);
  EXPECT_DOUBLE_EQ(world.PositionY(0), 500.0);
  servo->SetEnabled(false);
  EXPECT_TRUE(master.Echoed());
  EXPECT_EQ(master.Error(), 10);
  world.Advance(50'000);
  EXPECT_DOUBLE_EQ(world.PositionY(0), 500.0);
}

}  // namespace

namespace {

// The drive's command record under a limit: the last commands in order, however many came.
TEST_F(ServoAxisDriveTest, ALimitedCommandRecordKeepsTheLastCommandsInOrder) {
  auto values = [&] {
    std::vector<int32_t> v;
    for (const SimServoDrive::Command& c : servo->Commands()) v.push_back(c.value);
    return v;
  };
  for (int32_t speed : {1, 2, 3, 4}) master.Command(7, 13, speed);
  servo->LimitRecords(3);  // a limit below the record drops the oldest at once
  EXPECT_EQ(values(), (std::vector<int32_t>{2, 3, 4}));
  for (int32_t speed = 5; speed <= 11; ++speed) master.Command(7, 13, speed);  // past twice the limit
  EXPECT_EQ(values(), (std::vector<int32_t>{9, 10, 11}));
  EXPECT_EQ(servo->Speed(), 11);  // the drive still carries out every command
  servo->LimitRecords(0);
  master.Command(7, 13, 12);
  EXPECT_EQ(values().back(), 12);
  EXPECT_GE(values().size(), 4u);
}

}  // namespace
