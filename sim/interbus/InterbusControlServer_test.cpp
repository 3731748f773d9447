// The controller simulator's control channel over its real socket: each request does
// what it says to the ring's devices, bad requests get ERR and change nothing, and a
// client that floods one line is dropped while others go on. ORVIX_CONCURRENCY_TEST: the
// server's threads and the controller's run beside the test thread.
#include "sim/interbus/InterbusControlServer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "sim/interbus/InterbusControllerSim.h"
#include "tests/support/InterbusControlClient.h"

namespace interbus_sim {
namespace {

// Runs a real controller simulator with one servo drive, one EcoDrive and one terminal, and a
// control server on top. The tests send requests through the socket and check the result on the
// device objects themselves.
class InterbusControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "ibctl-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the writable pattern. A directory
    // per test keeps the socket paths of parallel runs apart.
    dir_ = ::mkdtemp(pattern.data());
    InterbusControllerSim::Options options;
    options.socketPath = dir_ + "/bus.sock";
    sim_ = InterbusControllerSim::Start(options);
    ASSERT_TRUE(sim_);
    // The input word 20 is the address the SERVO requests use; the EcoDrive answers at 2 and the
    // terminal at 3.
    servo_ = sim_->AddServoDrive(20, 30);
    eco_ = sim_->AddEcoDrive(2);
    terminal_ = sim_->AddPcpTerminal(3, 12, 13);
    server_ = std::make_unique<InterbusControlServer>(*sim_);
    std::string error;
    ASSERT_TRUE(server_->Start(ControlPath(), &error)) << error;
  }
  void TearDown() override {
    // The server goes first because its threads use *sim_ by reference. The directory is removed
    // once both have let go of their sockets.
    server_.reset();
    sim_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string ControlPath() const { return dir_ + "/control.sock"; }

  std::string dir_;
  std::unique_ptr<InterbusControllerSim> sim_;
  std::shared_ptr<SimServoDrive> servo_;
  std::shared_ptr<SimEcoDrive> eco_;
  std::shared_ptr<SimPcpTerminal> terminal_;
  std::unique_ptr<InterbusControlServer> server_;
};

TEST_F(InterbusControlTest, RequestsReachTheDevicesOfTheRing) {
  InterbusControlClient client(ControlPath());
  ASSERT_TRUE(client.Connected());
  EXPECT_EQ(client.Ask("PING"), "OK pong");

  EXPECT_EQ(client.Ask("DRIVE-ERROR 20 0x56"), "OK");
  EXPECT_EQ(servo_->DriveError(), 0x56);
  // The client's line ends in CR LF here, and the CR must not become part of the last word.
  EXPECT_EQ(client.Ask("SERVO-ENABLE 20 0\r"), "OK");
  EXPECT_FALSE(servo_->Enabled());
  // 0x56 from the earlier request shows as 86, and enabled=0 comes from the request just before.
  EXPECT_EQ(client.Ask("SERVO 20"), "OK position=0 power=0 enabled=0 calibrated=0 error=86 refused=0");

  EXPECT_EQ(client.Ask("BUS-FAULT 0x04 0x0B38:0x0102 7:9"), "OK");
  EXPECT_EQ(client.Ask("BUS-CLEAR"), "OK");

  EXPECT_EQ(client.Ask("SERIAL 3 48690d"), "OK");
  // "48690d" is six digits, so three bytes wait at the terminal.
  EXPECT_EQ(terminal_->PendingCount(), 3u);
  EXPECT_EQ(client.Ask("SERIAL-SENT 3"), "OK ");
  EXPECT_EQ(client.Ask("LOSE 3 1"), "OK");
  EXPECT_EQ(sim_->PcpTerminal(3), terminal_);  // still on the ring, only silent

  eco_->SetTargetEntry(5, 123456);
  // This refusal and the one of ECO-REFERENCE below reach the drive and make up the refused=2 read
  // later.
  EXPECT_EQ(client.Ask("ECO-MOVE 2 5"), "ERR refused");  // neither powered nor enabled
  EXPECT_EQ(client.Ask("ECO-POWER 2 1"), "OK");
  EXPECT_EQ(client.Ask("ECO-REFERENCE 2"), "ERR refused");  // not enabled
  EXPECT_EQ(client.Ask("ECO-ENABLE 2 1"), "OK");
  EXPECT_EQ(client.Ask("ECO-MOVE 2 5"), "OK");
  // The move has already arrived at the 123456 stored for entry 5, with no wait in between.
  EXPECT_EQ(client.Ask("ECO 2"), "OK position=123456 referenced=0 refused=2");
  EXPECT_EQ(client.Ask("ECO-REFERENCE 2"), "OK");
  EXPECT_EQ(eco_->CurrentPosition(), eco_->Preset());
}

TEST_F(InterbusControlTest, BadRequestsAreRefusedAndChangeNothing) {
  InterbusControlClient client(ControlPath());
  ASSERT_TRUE(client.Connected());
  // Each line breaks one rule, such as an empty request, an unknown word, an absent device (21,
  // 9), a missing or extra word, a value one past its range (0x10000), a sign, a fault without a
  // colon, or an odd or non-hex byte text.
  for (const char* line : {"", "FROB", "DRIVE-ERROR 21 5", "DRIVE-ERROR 20", "DRIVE-ERROR 20 0x10000",
                           "DRIVE-ERROR 20 -1", "SERVO-ENABLE 20 2", "SERVO 20 1", "BUS-FAULT", "BUS-FAULT 1 7",
                           "BUS-FAULT 1 7:x", "LOSE 3", "SERIAL 3 4", "SERIAL 3 zz", "SERIAL 9 00", "ECO-MOVE 2",
                           "ECO-MOVE 9 1", "ECO-MOVE 2 65", "ECO-POWER 2 on", "PING extra"}) {
    SCOPED_TRACE(line);
    // rfind with position 0 tests the prefix only, so the reason text may change freely.
    EXPECT_EQ(client.Ask(line).rfind("ERR ", 0), 0u);
  }
  EXPECT_EQ(servo_->DriveError(), 0);
  EXPECT_TRUE(servo_->Enabled());
  EXPECT_EQ(terminal_->PendingCount(), 0u);
  // Stays 0 because the bad ECO requests are turned down by the parser before they reach the
  // drive.
  EXPECT_EQ(eco_->Refused(), 0u);
}

TEST_F(InterbusControlTest, AFloodedLineDropsOnlyItsClient) {
  InterbusControlClient flood(ControlPath());
  InterbusControlClient other(ControlPath());
  ASSERT_TRUE(flood.Connected() && other.Connected());
  // 70 KiB without a line end is 71680 bytes, above the limit of 65536, so the server never finds
  // a request in it.
  const std::string junk(70 * 1024, 'x');
  ASSERT_TRUE(flood.Socket().Send(junk.data(), junk.size(), 5000));
  EXPECT_EQ(flood.ReadLine(), "ERR line longer than 64 KiB");
  EXPECT_EQ(flood.ReadLine(), "");  // closed
  // The second client was connected before the flood, so its answer shows that only the flooding
  // connection was ended.
  EXPECT_EQ(other.Ask("PING"), "OK pong");
}

}  // namespace
}  // namespace interbus_sim
