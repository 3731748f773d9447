// The EcoDrive positioning drive over PCP against a simulated drive on the controller
// simulator; the drive of a machine without Interbus.
#include "fieldio/drives/EcoDrive03.h"

#include <gtest/gtest.h>

#include <optional>

#include "fieldio/drives/EcoDriveSimulate.h"
#include "tests/support/InterbusTestBench.h"

namespace {

using Message = interbus_sim::InterbusControllerSim::Message;

// Runs f and hands back a copy of the Error it threw, or nothing, so a test can look at both code
// and text. Other exception types pass through.
template <class F>
std::optional<Error> Thrown(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  return std::nullopt;
}

// The members depend on their order: sim refers into bench, and the drive at reference 2 is added
// before the master is opened. They are destroyed in reverse, so bench goes last.
class EcoDrive03Test : public ::testing::Test {
 protected:
  InterbusBench bench;
  interbus_sim::InterbusControllerSim& sim = bench.Sim();
  std::shared_ptr<interbus_sim::SimEcoDrive> device = sim.AddEcoDrive(2);
  std::shared_ptr<Interbus> master = bench.Open();
  InterbusRef ref{bench.Factory()};
};

TEST_F(EcoDrive03Test, ConstructionInitialisesThePcpConnection) {
  EcoDrive03 drive(ref, 2);
  // The pairs are the load's index and the value 240, in the order sent: 14 before 16.
  EXPECT_EQ(device->CrlLoads(), (std::vector<std::pair<uint16_t, uint16_t>>{{14, 240}, {16, 240}}));
  EXPECT_TRUE(device->Initiated());
  const auto reports = TestEnvironment::ListEntries(2029);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetInfo(), "Init PCP communication completed. Firmware version: ECODRIVE03 FGP03");
  EXPECT_EQ(reports[0].GetLevel(), Error::DEBUG);
  // The version read follows the initiate, so it is the last read request once the constructor
  // returns.
  EXPECT_EQ(sim.MailboxRequests(0x0081).back(), (Message{0x0081, {2, 0x201E, 0x0A00}}));
}

// The raw values cover both signs and the lowest 32-bit number. A raw -1 arrives as 0xFFFF, 0xFFFF
// and must read as -0.0001, not as a huge positive position.
TEST_F(EcoDrive03Test, PositionsReadAsSignedValues) {
  EcoDrive03 drive(ref, 2);
  struct Case {
    int32_t raw;
    float position;
  };
  const Case cases[] = {
      {12345678, 1234.5678f}, {0, 0.0f}, {-1, -0.0001f}, {-123456789, -12345.6789f}, {INT32_MIN, -214748.3648f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    device->SetCurrentPosition(c.raw);
    device->SetLimits(c.raw, -c.raw / 2);
    EXPECT_FLOAT_EQ(drive.GetCurrentPosition(), c.position);
    EXPECT_FLOAT_EQ(drive.GetMinimumPosition(), c.position);
    EXPECT_FLOAT_EQ(drive.GetMaximumPosition(), static_cast<float>((-c.raw / 2) / 10000.0));
  }
  // GetMaximumPosition is the last call of each round, so the last request names its object,
  // 0x2031.
  EXPECT_EQ(sim.MailboxRequests(0x0081).back(), (Message{0x0081, {2, 0x2031, 0x0A00}}));
}

TEST_F(EcoDrive03Test, WritesCarryTheValueAsHighAndLowWord) {
  EcoDrive03 drive(ref, 2);
  EXPECT_TRUE(drive.SetCurrentPosition(-1.7f));
  EXPECT_EQ(device->Preset(), -16999);  // -16999.5 truncated toward zero
  EXPECT_EQ(device->CommandWords(), (std::vector<uint16_t>{0, 3, 0}));
  EXPECT_EQ(device->CurrentPosition(), -16999);
  const auto writes = sim.MailboxRequests(0x0082);
  // One preset and three command words make four writes, so writes[2] is the middle command, 3.
  ASSERT_EQ(writes.size(), 4u);
  // -16999 is 0xFFFFBD99, sent as 0xFFFF and then 0xBD99; the 4 in 0x0A04 is the length in bytes.
  EXPECT_EQ(writes[0], (Message{0x0082, {2, 0x2034, 0x0A04, 0xFFFF, 0xBD99}}));
  EXPECT_EQ(writes[2], (Message{0x0082, {2, 0x300C, 0x0A02, 3}}));

  EXPECT_TRUE(drive.SetMaximumPosition(500.0f));
  EXPECT_TRUE(drive.SetMinimumPosition(-20.25f));
  EXPECT_EQ(device->Maximum(), 5000000);
  EXPECT_EQ(device->Minimum(), -202499);  // -202499.5 truncated toward zero
  // A position that does not fit the drive's 32 bits is refused before anything is sent.
  const size_t before = sim.MailboxRequests(0x0082).size();
  const auto error = Thrown([&] { drive.SetMaximumPosition(1.0e9f); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetInfo(), "Failure in EcoDrive03::SetMaximumPosition");
  EXPECT_EQ(sim.MailboxRequests(0x0082).size(), before);
}

TEST_F(EcoDrive03Test, TheTargetTableIsReadOnceAndKept) {
  for (int i = 0; i < interbus_sim::SimEcoDrive::kTableSize; ++i) device->SetTargetEntry(i, -1000 * i);
  EcoDrive03 drive(ref, 2);
  EXPECT_FLOAT_EQ(drive.GetTargetPosition(3), -0.3f);
  EXPECT_FLOAT_EQ(drive.GetTargetPosition(63), -6.3f);
  // One opening read and four segments bring all 64 entries. The request for entry 63 adds none,
  // as the first call filled the cache.
  EXPECT_EQ(device->TableReads(), (std::vector<uint16_t>{0x0900, 0x0A00, 0x0B00, 0x0C00, 0x0D00}));

  EXPECT_TRUE(drive.SetTargetPosition(3, 9.5f));
  EXPECT_EQ(device->TargetEntry(3), 95000);
  // 9.5 becomes 95000, which is 0x00017318; the entry number 3 goes before its two words.
  EXPECT_EQ(sim.MailboxRequests(0x0082).back(), (Message{0x0082, {2, 0x3FA6, 0x0A06, 3, 0x0001, 0x7318}}));
  EXPECT_FLOAT_EQ(drive.GetTargetPosition(3), -0.3f);  // the table as first read
  EXPECT_EQ(device->TableReads().size(), 5u);

  // 64 is the first index past the table, whose last entry is 63.
  const auto error = Thrown([&] { drive.GetTargetPosition(64); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetInfo(), "Failure in EcoDrive03::GetTargetPosition");
}

// With 20 entries, two segments deliver data and the third, 0x0C00, is refused. Entry 19 holds 20
// units, so 0.002; entry 20 was never filled and reads 0. That second call must not read the table
// again.
TEST_F(EcoDrive03Test, AShortTableEndsAtTheFirstRefusedSegment) {
  bench.Pump().SetStep(100);
  device->SetTableLength(20);
  for (int i = 0; i < 20; ++i) device->SetTargetEntry(i, i + 1);
  EcoDrive03 drive(ref, 2);
  EXPECT_FLOAT_EQ(drive.GetTargetPosition(19), 0.002f);
  EXPECT_FLOAT_EQ(drive.GetTargetPosition(20), 0.0f);
  EXPECT_EQ(device->TableReads(), (std::vector<uint16_t>{0x0900, 0x0A00, 0x0B00, 0x0C00}));
}

TEST_F(EcoDrive03Test, AnAnswerPromisingMoreDataThanItHoldsIsRefused) {
  EcoDrive03 drive(ref, 2);
  bench.Pump().SetStep(100);
  // Length 4 needs two data words but only one follows the three leading ones, so Read refuses the
  // answer and the getter throws.
  sim.SetConfirmation(0x0081, {2, 0, 4, 0x0001});  // four bytes announced, two there
  const auto error = Thrown([&] { drive.GetCurrentPosition(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetCode(), 2029);
  EXPECT_EQ(error->GetInfo(), "Failure in EcoDrive03::GetCurrentPosition");
  // A length other than 3 or 4 reads as 0.
  sim.SetConfirmation(0x0081, {2, 0, 2, 0x0001});
  EXPECT_FLOAT_EQ(drive.GetCurrentPosition(), 0.0f);
}

// The constructor must not throw for a drive that stays silent, and the same object must work once
// the drive answers.
TEST_F(EcoDrive03Test, ASilentDriveStillYieldsAnObjectThatInitiatesAgain) {
  bench.Pump().SetStep(100);
  auto silent = sim.AddEcoDrive(4);
  silent->SetSilent(true);
  EcoDrive03 drive(ref, 4);
  EXPECT_FALSE(TestEnvironment::ListEntries(11).empty());
  bool failedReported = false;
  // Looks through all the 2029 entries, so one match anywhere is enough.
  for (const Error& e : TestEnvironment::ListEntries(2029)) failedReported |= e.GetInfo() == "Init PCP communication failed.";
  EXPECT_TRUE(failedReported);

  // Counted after construction, so the check below sees just the one initiate that the failed
  // getter sends.
  const size_t initiates = sim.MailboxRequests(0x008B).size();
  auto error = Thrown([&] { drive.GetCurrentPosition(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetCode(), 2029);
  EXPECT_EQ(error->GetInfo(), "Failure in EcoDrive03::GetCurrentPosition");
  EXPECT_EQ(sim.MailboxRequests(0x008B).size(), initiates + 1);
  // Same silent drive, but this call catches the error and answers with an empty text.
  EXPECT_EQ(drive.GetVersionText(), "");

  silent->SetSilent(false);
  silent->SetCurrentPosition(25000);
  EXPECT_FLOAT_EQ(drive.GetCurrentPosition(), 2.5f);
}

TEST(EcoDriveSimulateTest, EveryGetterReadsMinusTenThousand) {
  EcoDriveSimulate drive;
  // The calls go through the base interface, the way a user of either drive kind makes them.
  EcoDriveInterface& eco = drive;
  EXPECT_EQ(eco.GetVersionText(), "EcoDriveSimulationObject");
  EXPECT_FLOAT_EQ(eco.GetCurrentPosition(), -10000.0f);
  EXPECT_FLOAT_EQ(eco.GetTargetPosition(5), -10000.0f);
  EXPECT_FLOAT_EQ(eco.GetMaximumPosition(), -10000.0f);
  EXPECT_FLOAT_EQ(eco.GetMinimumPosition(), -10000.0f);
  EXPECT_FALSE(eco.SetCurrentPosition(1.0f));
  EXPECT_FALSE(eco.SetTargetPosition(1, 1.0f));
  EXPECT_FALSE(eco.SetMaximumPosition(1.0f));
  EXPECT_FALSE(eco.SetMinimumPosition(1.0f));
  // Read again after the refused setters, to show that they changed nothing.
  EXPECT_FLOAT_EQ(eco.GetCurrentPosition(), -10000.0f);
}

}  // namespace
