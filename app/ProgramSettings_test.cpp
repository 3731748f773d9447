#include "app/ProgramSettings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/RegistryAccess.h"
#include "tests/support/TestEnvironment.h"
#include "platform/Process.h"
#include "platform/Registry.h"

namespace {

using ::testing::ElementsAre;

class ProgramSettingsTest : public ::testing::Test {
 protected:
  ~ProgramSettingsTest() override {
    platform::ProgramTable::Instance().Set("shutdown", {"systemctl", "poweroff"});
    platform::ProgramTable::Instance().Set("telnet", {"telnet", "--"});
  }
  void Put(const char* name, uint32_t type, const std::string& data) {
    ASSERT_TRUE(env.Store().SetValue(platform::Hive::LocalMachine, key, name, type, data));
  }
  TestEnvironment env;
  const std::string key = std::string(kRegistryRootKey) + ProgramSettings::kKey;
};

TEST_F(ProgramSettingsTest, MultiStringValuesReplaceTheirEntries) {
  Put("shutdown", platform::REG_MULTI_SZ, std::string("echo\0power-off skipped\0\0", 25));
  Put("Telnet", platform::REG_MULTI_SZ, std::string("x-terminal-emulator\0-e\0telnet\0--\0\0", 35));
  EXPECT_EQ(ProgramSettings::Apply(), 2);
  EXPECT_THAT(platform::ProgramTable::Instance().Map("shutdown"), ElementsAre("echo", "power-off skipped"));
  EXPECT_THAT(platform::ProgramTable::Instance().Map("telnet"), ElementsAre("x-terminal-emulator", "-e", "telnet", "--"));
  EXPECT_TRUE(TestEnvironment::ListEntries(702).empty());
}

TEST_F(ProgramSettingsTest, UnusableValuesAreReportedAndChangeNothing) {
  Put("shutdown", platform::REG_SZ, "rm -rf /");
  Put("telnet", platform::REG_MULTI_SZ, std::string("\0\0", 2));
  EXPECT_EQ(ProgramSettings::Apply(), 0);
  EXPECT_THAT(platform::ProgramTable::Instance().Map("shutdown"), ElementsAre("systemctl", "poweroff"));
  EXPECT_THAT(platform::ProgramTable::Instance().Map("telnet"), ElementsAre("telnet", "--"));
  const std::vector<Error> reports = TestEnvironment::ListEntries(702);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].GetInfo(), "Programs\\shutdown: no REG_MULTI_SZ with a program");
}

TEST_F(ProgramSettingsTest, NoKeyChangesNothing) { EXPECT_EQ(ProgramSettings::Apply(), 0); }

}  // namespace
