// The pre-bump unit's command port: its settings, its one-byte commands on a
// pseudo-terminal line, and what it answers when the line cannot be opened.
#include "fieldio/serial/ExternalBumpPort.h"

#include <gtest/gtest.h>

#include <string>

#include "app/RegistryAccess.h"
#include "tests/support/TestEnvironment.h"
#include "fieldio/serial/ComNameTable.h"
#include "fieldio/serial/PortLog.h"
#include "tests/support/PtyPeer.h"

namespace {

// Fixture that maps COM4 to the slave end of a pseudo-terminal but leaves the "Port" value unset,
// so a test that wants the port to open must call SetPortValue first.
class ExternalBumpPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(RegistryAccess().WriteString(ComNameTable::kKey, "COM4", peer.SlavePath()));
  }
  static void SetPortValue(const std::string& name) {
    ASSERT_TRUE(RegistryAccess().WriteString(ExternalBumpPort::kKey, "Port", name));
  }

  // Declared before the peer, so it is constructed first, is in place when SetUp writes to the
  // registry, and is destroyed last.
  TestEnvironment env;
  PtyPeer peer;
};

TEST_F(ExternalBumpPortTest, WithoutPortTheOpenThrows302AndWritesNoValue) {
  ExternalBumpPort bump;
  try {
    bump.Open();
    FAIL() << "no error thrown";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 302);
    EXPECT_EQ(e.GetLevel(), Error::FATAL);
    EXPECT_EQ(e.GetInfo(), "Software\\Corvane\\Halvane\\IO-Config\\BumpExternal\\Port");
  }
  // The failed Open leaves the key behind but no "Port" value under it.
  std::string value;
  EXPECT_TRUE(RegistryAccess().KeyExists(ExternalBumpPort::kKey));
  EXPECT_FALSE(RegistryAccess().ReadString(ExternalBumpPort::kKey, "Port", value, false));
  EXPECT_FALSE(bump.SendCommand(true));
}

TEST_F(ExternalBumpPortTest, CommandsAreSingleBytesAt9600Baud) {
  SetPortValue("COM4");
  ExternalBumpPort bump;
  ASSERT_TRUE(bump.Open());
  EXPECT_EQ(peer.SlaveLine().outputBaud, 9600u);

  const struct {
    bool on;
    std::string byte;
  } cases[] = {{true, "\x01"}, {false, "\x02"}, {true, "\x01"}};
  // On, off and on again: the third case shows that an off command does not stop a later on
  // command.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.on);
    EXPECT_TRUE(bump.SendCommand(c.on));
    EXPECT_EQ(peer.Read(1), c.byte);
    EXPECT_EQ(peer.ReadAvailable(20), "");  // exactly one byte
  }
  EXPECT_TRUE(bump.Close());
  EXPECT_FALSE(bump.SendCommand(false));

  // PortLog puts the day of the month before the extension, so day 1 gives "PortCOM401.log" for
  // COM4.
  const std::string log = TestEnvironment::ReadFile(LogFile::DailyPath(PortLog::PathFor("COM4"), 1));
  EXPECT_NE(log.find("Open Com-Port.\n"), std::string::npos) << log;
  // The byte 0x02 appears in the log as the four characters \x02, not as a raw control character.
  EXPECT_NE(log.find("\tSend Data:\t\\x02\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tClose Com-Port.\n"), std::string::npos) << log;
}

TEST_F(ExternalBumpPortTest, OpenReportsALineThatCannotBeOpened) {
  const struct {
    const char* port;
    // A null device means the name gets no entry in the COM name table, so this case covers an
    // unmapped name.
    const char* device;
  } cases[] = {{"COM8", "/dev/orvix-no-such-tty"}, {"COM9", "/etc/hostname"}, {"NUL", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    if (c.device) {
      ASSERT_TRUE(RegistryAccess().WriteString(ComNameTable::kKey, c.port, c.device));
    }
    SetPortValue(c.port);
    ExternalBumpPort bump;
    EXPECT_FALSE(bump.Open());
    EXPECT_FALSE(bump.SendCommand(true));
  }
}

TEST_F(ExternalBumpPortTest, APortValueIsCutTo32Characters) {
  // The port (and its log) see the first 32 characters; that is no COM name.
  SetPortValue("COM4" + std::string(40, 'x'));
  ExternalBumpPort bump;
  EXPECT_FALSE(bump.Open());
  // The value is 4 + 40 = 44 characters long; the cut to 32 leaves "COM4" and 28 of the x's. The
  // log exists under that name although Open returned false.
  const std::string expected = LogFile::DailyPath(PortLog::PathFor("COM4" + std::string(28, 'x')), 1);
  EXPECT_TRUE(std::filesystem::exists(expected)) << expected;
}

}  // namespace
