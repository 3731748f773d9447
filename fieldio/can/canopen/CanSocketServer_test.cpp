// The virtual bus across processes: a CanSocketServer in this process or in the
// orvix-can-sim program, and UnixCanTransport stations.
// ORVIX_CONCURRENCY_TEST: the server's thread moves frames while the test sends.
#include "fieldio/can/canopen/CanSocketServer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fieldio/can/canopen/CCanSdoClient.h"
#include "fieldio/can/canopen/CanDatagram.h"
#include "fieldio/can/canopen/UnixCanTransport.h"
#include "platform/Deadline.h"
#include "platform/Process.h"
#include "platform/UnixSocket.h"

namespace {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvix-can-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

bool WaitFrame(CanTransportInterface& t, CanFrame& f, int ms = 2000) {
  const platform::Deadline deadline(ms);
  while (!t.TryReceive(f)) {
    if (deadline.Expired()) return false;
    platform::WaitOne(t.Readable(), deadline.RemainingMs(), false);
  }
  return true;
}

template <class Pred>
bool WaitFor(Pred pred, int ms = 2000) {
  const platform::Deadline deadline(ms);
  while (!pred()) {
    if (deadline.Expired()) return false;
    platform::SleepMs(1, false);
  }
  return true;
}

TEST(CanDatagram, EncodeDecodeAndRejectMalformed) {
  CanFrame f = CanFrame::Make(0x7FF, reinterpret_cast<const uint8_t*>("\x01\x02\x03"), 3);
  auto bytes = candgram::Encode(candgram::Kind::Frame, f);
  auto d = candgram::Decode(bytes.data(), bytes.size());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->frame, f);
  EXPECT_FALSE(candgram::Decode(bytes.data(), bytes.size() - 1));
  auto bad = bytes;
  bad[0] = 'X';
  EXPECT_FALSE(candgram::Decode(bad.data(), bad.size()));
  bad = bytes;
  bad[10] = 9;  // length above 8
  EXPECT_FALSE(candgram::Decode(bad.data(), bad.size()));
  bad = bytes;
  bad[7] = 0x08;  // identifier 0x8FF without the extended flag
  EXPECT_FALSE(candgram::Decode(bad.data(), bad.size()));
  bad = bytes;
  bad[5] = 4;
  EXPECT_FALSE(candgram::Decode(bad.data(), bad.size()));
}

TEST(CanSocketServer, FramesCrossBetweenProcessStationsAndInProcessStations) {
  TempDir dir;
  auto bus = VirtualCanBus::Create();
  auto local = bus->Attach("local");
  CanSocketServer server(bus, dir / "can.sock");
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat((dir / "can.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto a = UnixCanTransport::Open(dir / "can.sock", &error);
  ASSERT_TRUE(a) << error;
  auto b = UnixCanTransport::Open(dir / "can.sock", &error);
  ASSERT_TRUE(b) << error;
  ASSERT_TRUE(WaitFor([&] { return server.RemoteStationCount() == 2; }));

  const uint8_t one = 1;
  ASSERT_EQ(a->Send(CanFrame::Make(0x181, &one, 1)), CAN_OK);
  CanFrame f;
  ASSERT_TRUE(WaitFrame(*local, f));
  EXPECT_EQ(f.id, 0x181u);
  ASSERT_TRUE(WaitFrame(*b, f));
  EXPECT_EQ(f.id, 0x181u);
  EXPECT_FALSE(WaitFrame(*a, f, 50));  // never back to the sender

  const uint8_t two = 2;
  ASSERT_EQ(local->Send(CanFrame::Make(0x202, &two, 1)), CAN_OK);
  ASSERT_TRUE(WaitFrame(*a, f));
  EXPECT_EQ(f.data[0], 2);
  ASSERT_TRUE(WaitFrame(*b, f));
  EXPECT_EQ(f.data[0], 2);

  b.reset();  // leaves
  ASSERT_TRUE(WaitFor([&] { return server.RemoteStationCount() == 1; }));
}

TEST(CanSocketServer, DatagramsThatAreNoFramesAreDroppedAndCounted) {
  TempDir dir;
  auto bus = VirtualCanBus::Create();
  auto local = bus->Attach("local");
  CanSocketServer server(bus, dir / "can.sock");
  ASSERT_TRUE(server.Start());

  auto sender = platform::UnixSocket::Connect(platform::UnixSocket::Kind::Datagram, dir / "can.sock");
  ASSERT_TRUE(sender);
  const char junk[] = "hello there";
  sender->Send(junk, sizeof junk, 1000);
  auto bytes = candgram::Encode(candgram::Kind::Frame, CanFrame::Make(0x100, nullptr, 0));
  bytes[10] = 12;
  sender->Send(bytes.data(), bytes.size(), 1000);
  ASSERT_TRUE(WaitFor([&] { return server.RejectedCount() == 2; }));
  // A good frame from the same sender still passes.
  auto good = candgram::Encode(candgram::Kind::Frame, CanFrame::Make(0x123, nullptr, 0));
  sender->Send(good.data(), good.size(), 1000);
  CanFrame f;
  ASSERT_TRUE(WaitFrame(*local, f));
  EXPECT_EQ(f.id, 0x123u);
}

TEST(CanSocketServer, AStaleSocketIsReusedButNoOtherFileIsTouched) {
  TempDir dir;
  auto bus = VirtualCanBus::Create();
  {
    // A socket file nobody serves any more: moved away from its socket, which then
    // closes without finding its file to remove.
    auto gone = platform::UnixSocket::Bind(platform::UnixSocket::Kind::Datagram, dir / "gone.sock");
    ASSERT_TRUE(gone);
    std::filesystem::rename(dir / "gone.sock", dir / "stale.sock");
  }
  ASSERT_TRUE(std::filesystem::is_socket(dir / "stale.sock"));
  CanSocketServer stale(bus, dir / "stale.sock");
  EXPECT_TRUE(stale.Start());
  CanSocketServer second(bus, dir / "stale.sock");
  std::string error;
  EXPECT_FALSE(second.Start(&error));  // a live server holds it
  EXPECT_NE(error.find("in use"), std::string::npos) << error;

  std::ofstream(dir / "plain.txt") << "keep me";
  CanSocketServer onFile(bus, dir / "plain.txt");
  EXPECT_FALSE(onFile.Start());
  EXPECT_TRUE(std::filesystem::exists(dir / "plain.txt"));
  stale.Stop();
  EXPECT_FALSE(std::filesystem::exists(dir / "stale.sock"));
}

TEST(CanSocketServer, AStationWithoutServerIsRefusedAndAGoneServerIsNoAcknowledge) {
  TempDir dir;
  std::string error;
  EXPECT_FALSE(UnixCanTransport::Open(dir / "none.sock", &error));
  EXPECT_FALSE(error.empty());
  auto bus = VirtualCanBus::Create();
  auto server = std::make_unique<CanSocketServer>(bus, dir / "can.sock");
  ASSERT_TRUE(server->Start());
  auto station = UnixCanTransport::Open(dir / "can.sock");
  ASSERT_TRUE(station);
  server.reset();
  EXPECT_EQ(station->Send(CanFrame::Make(0x100, nullptr, 0)), CAN_OUTGOING_TX_TIMEOUT);
}

#ifdef ORVIX_CAN_SIM_PROGRAM
// The simulated machine's bus in another process: an SDO read of a Compax3 drive.
TEST(CanSimProgram, AnSdoReadCrossesIntoTheSimulatorProcess) {
  TempDir dir;
  platform::ProcessOptions options;
  options.captureOutput = true;
  auto child = platform::Process::Start(
      {ORVIX_CAN_SIM_PROGRAM, "--socket", dir / "can.sock", "--compax3", "3", "--digital", "5"}, options);
  ASSERT_TRUE(child);
  std::string out;
  const platform::Deadline deadline(10'000);
  while (out.find('\n') == std::string::npos && !deadline.Expired())
    if (!child->ReadOutput(out, 200)) break;
  ASSERT_NE(out.find("orvix-can-sim ready socket="), std::string::npos) << out;

  CCanBus bus;
  ASSERT_EQ(bus.create(("unix:" + (dir / "can.sock")).c_str(), 500), CAN_OK);
  CCanSdoClient sdo(&bus, 0x583, 0x603, 0, 2000);
  uint8_t scale = 0;
  ASSERT_EQ(sdo.fetch(0x2021, 2, scale), CAN_OK);
  EXPECT_EQ(scale, 4);
  uint16_t error = 0;
  ASSERT_EQ(sdo.fetch(0x603F, 0, error), CAN_OK);
  EXPECT_EQ(error, 1);
  bus.close();
  child->Terminate();
  int code = -1;
  ASSERT_TRUE(child->Wait(5000, &code));
  EXPECT_EQ(code, 0);
}

TEST(CanSimProgram, EndsWhenItsStandardInputEnds) {
  TempDir dir;
  platform::ProcessOptions options;
  options.nullStdin = true;
  auto child = platform::Process::Start(
      {ORVIX_CAN_SIM_PROGRAM, "--socket", dir / "can.sock", "--serial", "6", "--exit-on-stdin-eof"}, options);
  ASSERT_TRUE(child);
  int code = -1;
  ASSERT_TRUE(child->Wait(5000, &code));
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "can.sock"));
}

TEST(CanSimProgram, ABadCommandLineEndsWithCode2) {
  auto child = platform::Process::Start({ORVIX_CAN_SIM_PROGRAM, "--compax3", "200"});
  ASSERT_TRUE(child);
  int code = -1;
  ASSERT_TRUE(child->Wait(5000, &code));
  EXPECT_EQ(code, 2);
}
#endif

}  // namespace
