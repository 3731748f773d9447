// The strip viewer's destination from the registry, through the process's sender to a
// raw UDP peer on loopback.
#include "program/StripViewerSettings.h"

#include <string>
#include <gtest/gtest.h>

#include "app/RegistryAccess.h"
#include "pellucidcom/CPellucidSender.h"
#include "tests/support/StripViewerPeer.h"
#include "tests/support/TestEnvironment.h"

namespace {

class StripViewerSettingsTest : public ::testing::Test {
 protected:
  std::string Text(const char* name) {
    std::string value;
    return registry.ReadString(kRegistryRootKey, name, value, false) ? value : "<missing>";
  }
  uint32_t Dword(const char* name) {
    uint32_t value = 0;
    return registry.ReadDword(kRegistryRootKey, name, value, false) ? value : 0xFFFFFFFFu;
  }

  TestEnvironment environment;
  RegistryAccess registry;
};

TEST_F(StripViewerSettingsTest, MissingValuesGiveTheLoopbackViewerAndAreWrittenBack) {
  const StripViewerSettings settings = StripViewerSettings::Read();
  EXPECT_EQ(settings.address, "127.0.0.1");
  EXPECT_EQ(settings.port, 10666);
  EXPECT_EQ(Text(StripViewerSettings::kAddressValue), "127.0.0.1");
  EXPECT_EQ(Dword(StripViewerSettings::kPortValue), 10666u);
  EXPECT_TRUE(TestEnvironment::ListEntries(702).empty());
}

TEST_F(StripViewerSettingsTest, UnusableValuesAreReportedAndReplacedByTheirDefaults) {
  struct Case {
    const char* address;
    uint32_t port;
    const char* reported;  // the value named in the report
  };
  for (const Case& c : {Case{"127.0.0.1; rm -rf /", 10666, StripViewerSettings::kAddressValue},
                        Case{"viewer.example", 10666, StripViewerSettings::kAddressValue},
                        Case{"127.0.0.1", 0, StripViewerSettings::kPortValue},
                        Case{"127.0.0.1", 70000, StripViewerSettings::kPortValue}}) {
    SCOPED_TRACE(c.address + std::string(" ") + std::to_string(c.port));
    ErrorList::Instance().Clear();
    registry.WriteString(kRegistryRootKey, StripViewerSettings::kAddressValue, c.address);
    registry.WriteDword(kRegistryRootKey, StripViewerSettings::kPortValue, c.port);
    const StripViewerSettings settings = StripViewerSettings::Read();
    EXPECT_EQ(settings.address, "127.0.0.1");
    EXPECT_EQ(settings.port, 10666);
    const auto reports = TestEnvironment::ListEntries(702);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].GetInfo().find(c.reported), std::string::npos) << reports[0].GetInfo();
    EXPECT_EQ(reports[0].GetLevel(), Error::WARNING);
    EXPECT_EQ(Text(StripViewerSettings::kAddressValue), "127.0.0.1");
    EXPECT_EQ(Dword(StripViewerSettings::kPortValue), 10666u);
  }
}

TEST_F(StripViewerSettingsTest, TheProcessSenderSendsWhereTheRegistrySays) {
  StripViewerPeer viewer;
  registry.WriteString(kRegistryRootKey, StripViewerSettings::kAddressValue, "127.0.0.1");
  registry.WriteDword(kRegistryRootKey, StripViewerSettings::kPortValue, viewer.Port());
  StripViewerSettings::Apply();
  CPellucidSender::GetInstance()->SendLaserStrobe(1, 12, 34);
  const auto datagram = viewer.Receive();
  ASSERT_EQ(datagram.size(), 27u);
  EXPECT_EQ(datagram[0], 0x21);
  EXPECT_EQ(datagram[2], 39);
}

}  // namespace
