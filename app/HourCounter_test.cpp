#include "app/HourCounter.h"

#include <gtest/gtest.h>

#include <string>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "tests/support/TestEnvironment.h"

namespace {

const std::string kRoot = kRegistryRootKey;

class HourCounterTest : public ::testing::Test {
 protected:
  // The machine's counter: path "", name "MachineHoursCounter", backup "Key-1".
  void Store(const std::string& path, const std::string& name, uint32_t hours, uint32_t backup,
             uint32_t initial = 0, const std::string& backupName = "Key-1") {
    RegistryAccess r;
    ASSERT_TRUE(r.WriteDword(kRoot + path + name + "\\", "Hours", hours));
    ASSERT_TRUE(r.WriteDword(kRoot + path + name + "\\", "InitialCounterUpdate", initial));
    ASSERT_TRUE(r.WriteDword(kRoot + "Backup\\" + path + backupName + "\\", "Value", backup));
  }
  uint32_t Read(const std::string& key, const std::string& name) {
    uint32_t v = 0xDEADBEEF;
    EXPECT_TRUE(RegistryAccess().ReadDword(kRoot + key, name, v, false)) << key << name;
    return v;
  }
  uint32_t Hours(const std::string& path, const std::string& name) { return Read(path + name + "\\", "Hours"); }
  uint32_t Backup(const std::string& path, const std::string& backupName = "Key-1") {
    return Read("Backup\\" + path + backupName + "\\", "Value");
  }

  TestEnvironment env;
};

TEST_F(HourCounterTest, MismatchIsRepairedFromTheBackupWithOneReport) {
  Store("", "MachineHoursCounter", 100, 90);
  HourCounter counter("", "MachineHoursCounter", "Key-1", false);
  EXPECT_EQ(counter.GetValue(), 90u);
  EXPECT_EQ(Hours("", "MachineHoursCounter"), 90u);
  EXPECT_EQ(Backup(""), 90u);
  auto reports = TestEnvironment::ListEntries(3004);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetInfo(), "MachineHoursCounter");
  EXPECT_EQ(reports[0].GetLevel(), Error::FATAL);

  // Equal values now: a second counter reads them without a report.
  HourCounter again("", "MachineHoursCounter", "Key-1", false);
  EXPECT_EQ(again.GetValue(), 90u);
  EXPECT_EQ(TestEnvironment::ListEntries(3004).size(), 1u);
}

TEST_F(HourCounterTest, MissingValuesAndNullArgumentsAreConfigurationFaults) {
  struct Case {
    bool hours, backup, initial;
    std::string info;
  };
  const Case cases[] = {
      {false, true, true, "Heads\\FirstHead\\LampCounter\\Hours"},
      {true, false, true, "Heads\\FirstHead\\Key-1\\Value"},
      {true, true, false, "Heads\\FirstHead\\LampCounter\\InitialCounterUpdate"},
  };
  const std::string path = "Heads\\FirstHead\\";
  for (const Case& c : cases) {
    RegistryAccess r;
    r.DeleteKey(kRoot, "Heads");
    r.DeleteKey(kRoot, "Backup");
    if (c.hours) r.WriteDword(kRoot + path + "LampCounter\\", "Hours", 5);
    if (c.initial) r.WriteDword(kRoot + path + "LampCounter\\", "InitialCounterUpdate", 1);
    if (c.backup) r.WriteDword(kRoot + "Backup\\" + path + "Key-1\\", "Value", 5);
    try {
      HourCounter counter(path.c_str(), "LampCounter", "Key-1", true);
      ADD_FAILURE() << "no throw for " << c.info;
    } catch (const Error& e) {
      EXPECT_EQ(e.GetCode(), 3002);
      EXPECT_EQ(e.GetLevel(), Error::FATAL);
      EXPECT_EQ(e.GetInfo(), c.info);
    }
  }
  try {
    HourCounter counter(nullptr, "LampCounter", "Key-1", true);
    ADD_FAILURE() << "no throw";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 3000);
    EXPECT_EQ(e.GetInfo(), "HourCounter parameters");
  }
}

TEST_F(HourCounterTest, CountsUpWithSaveCheckpointsAndStop) {
  Store("", "MachineHoursCounter", 1000, 1000, 50);
  HourCounter counter("", "MachineHoursCounter", "Key-1", false);
  counter.Start(false);
  env.Clock().Advance(10'500);
  EXPECT_EQ(counter.GetValue(), 1010u);
  counter.Save();
  EXPECT_EQ(Hours("", "MachineHoursCounter"), 1010u);
  EXPECT_EQ(Backup(""), 1010u);
  env.Clock().Advance(10'000);
  counter.Save();
  EXPECT_EQ(Hours("", "MachineHoursCounter"), 1020u);
  env.Clock().Advance(9'600);
  counter.Stop();  // 30.1 s in all: the saves neither add nor lose a second
  EXPECT_EQ(counter.GetValue(), 1030u);
  EXPECT_EQ(Hours("", "MachineHoursCounter"), 1030u);
  EXPECT_EQ(Backup(""), 1030u);
  env.Clock().Advance(100'000);  // stopped: nothing counts
  EXPECT_EQ(counter.GetValue(), 1030u);

  counter.Start(true);  // counting up: the initial update is added
  EXPECT_EQ(counter.GetValue(), 1080u);
}

TEST_F(HourCounterTest, CountDownLampStartsFromStoredMinusInitialUpdate) {
  const std::string path = "Heads\\FirstHead\\";
  Store(path, "LampCounter", 3600, 3600, 600);
  HourCounter lamp(path.c_str(), "LampCounter", "Key-1", true);
  lamp.Start(true);
  EXPECT_EQ(lamp.GetValue(), 3000u);
  env.Clock().Advance(60'000);
  lamp.Stop();
  EXPECT_EQ(Hours(path, "LampCounter"), 2940u);
  EXPECT_EQ(Backup(path), 2940u);
}

TEST_F(HourCounterTest, CountDownPastZeroStaysAtZeroAndReportsOnce) {
  Store("", "LampCounter", 100, 100, 30);
  HourCounter lamp("", "LampCounter", "Key-1", true);
  lamp.Start(false);
  env.Clock().Advance(250'000);
  EXPECT_EQ(lamp.GetValue(), 0u);
  lamp.Save();
  lamp.Save();
  lamp.Stop();
  EXPECT_EQ(Hours("", "LampCounter"), 0u);
  EXPECT_EQ(Backup(""), 0u);
  EXPECT_EQ(TestEnvironment::ListEntries(3001).size(), 1u);

  // An initial update larger than what is left also ends at 0.
  lamp.Start(true);
  EXPECT_EQ(lamp.GetValue(), 0u);
  lamp.Stop();
  EXPECT_EQ(Hours("", "LampCounter"), 0u);
}

TEST_F(HourCounterTest, ValueAbove32BitsIsStoredAsItsLowWord) {
  Store("", "MachineHoursCounter", 0xFFFFFFF0u, 0xFFFFFFF0u);
  HourCounter counter("", "MachineHoursCounter", "Key-1", false);
  counter.Start(false);
  env.Clock().Advance(32'000);
  EXPECT_EQ(counter.GetValue(), 0x100000010ull);
  counter.Stop();
  EXPECT_EQ(Hours("", "MachineHoursCounter"), 0x10u);
  EXPECT_EQ(Backup(""), 0x10u);
}

TEST_F(HourCounterTest, ResetTakesTheResetValueAndKeepsRunning) {
  Store("", "LampCounter", 10, 10, 0);
  HourCounter lamp("", "LampCounter", "Key-1", true);
  try {
    lamp.Reset();
    ADD_FAILURE() << "no throw";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 3002);
    EXPECT_EQ(e.GetInfo(), "LampCounter\\ResetValue");
  }
  ASSERT_TRUE(RegistryAccess().WriteDword(kRoot + "LampCounter\\", "ResetValue", 36000));
  lamp.Start(false);
  env.Clock().Advance(5'000);
  lamp.Reset();
  EXPECT_EQ(Hours("", "LampCounter"), 36000u);
  EXPECT_TRUE(lamp.IsRunning());
  EXPECT_EQ(lamp.GetValue(), 35995u);  // the interval keeps its start
}

TEST_F(HourCounterTest, DestructorStopsARunningCounter) {
  Store("", "MachineHoursCounter", 7, 7);
  {
    HourCounter counter("", "MachineHoursCounter", "Key-1", false);
    counter.Start(false);
    env.Clock().Advance(3'000);
  }
  EXPECT_EQ(Hours("", "MachineHoursCounter"), 10u);
  EXPECT_EQ(Backup(""), 10u);
}

}  // namespace
