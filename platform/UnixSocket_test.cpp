// Local sockets in a private directory: records, streams and datagrams between real
// sockets, the socket file a server holds, and waits that time out or end on an exit
// request.
// ORVIX_CONCURRENCY_TEST: peers on other threads.
#include "platform/UnixSocket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/LastError.h"
#include "platform/Thread.h"

namespace platform {
namespace {

using Kind = UnixSocket::Kind;

int64_t Now() { return WaitClock().NowMs(); }

// Each test works in a fresh directory, so equal names such as s.sock in several tests never meet.
// The sockets are locals of the test body and are gone before TearDown removes the directory.
class UnixSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvix-unix-XXXXXX").string();
    // mkdtemp writes the chosen characters over the X's in pattern itself, so dir can be taken
    // from it only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // With an error_code a failed removal is ignored instead of throwing out of TearDown.
    std::filesystem::remove_all(dir, ec);
  }
  std::string At(const std::string& name) const { return dir + "/" + name; }

  // A listener and one connection to it, both ends.
  struct Connection {
    std::unique_ptr<UnixSocket> listener, client, server;
  };
  // Runs on one thread: the kernel queues the connection at the listener, so Connect returns
  // before Accept is called. After a failed step the later members stay null, so a test needs to
  // check only server.
  Connection Connected(Kind kind) {
    Connection c;
    c.listener = UnixSocket::Bind(kind, At("s.sock"));
    if (!c.listener) return c;
    c.client = UnixSocket::Connect(kind, At("s.sock"));
    if (c.client) c.server = c.listener->Accept(2000);
    return c;
  }

  std::string dir;
};

TEST_F(UnixSocketTest, RecordsKeepTheirBoundariesAndALongOneIsCut) {
  Connection c = Connected(Kind::SeqPacket);
  ASSERT_TRUE(c.server) << SystemErrorText(GetLastError());
  // All three records are sent before any is read; a byte stream could then hand them over joined,
  // while records come one by one.
  ASSERT_TRUE(c.client->Send("one", 3, 1000));
  ASSERT_TRUE(c.client->Send("two!", 4, 1000));
  const std::string longRecord(100, 'L');
  ASSERT_TRUE(c.client->Send(longRecord.data(), longRecord.size(), 1000));

  char buffer[16] = {};
  EXPECT_EQ(c.server->Receive(buffer, sizeof buffer, 1000), 3);
  EXPECT_EQ(std::string(buffer, 3), "one");
  EXPECT_EQ(c.server->Receive(buffer, sizeof buffer, 1000), 4);
  EXPECT_EQ(std::string(buffer, 4), "two!");
  // Cleared so that EMSGSIZE can come only from the receive below.
  SetLastError(0);
  EXPECT_EQ(c.server->Receive(buffer, sizeof buffer, 1000), 100);  // its full length
  EXPECT_EQ(GetLastError(), static_cast<uint32_t>(EMSGSIZE));
  EXPECT_EQ(std::string(buffer, sizeof buffer), longRecord.substr(0, sizeof buffer));
  // Nothing of it is left for the next receive.
  EXPECT_EQ(c.server->TryReceive(buffer, sizeof buffer), UnixSocket::kNothing);

  // The answer way.
  ASSERT_TRUE(c.server->Send("ack", 3, 1000));
  EXPECT_EQ(c.client->Receive(buffer, sizeof buffer, 1000), 3);
}

TEST_F(UnixSocketTest, AStreamCarriesEveryByteInOrder) {
  Connection c = Connected(Kind::Stream);
  ASSERT_TRUE(c.server);
  std::string sent;
  // 3 << 20 is 3145728 bytes. The pattern repeats every 253 bytes, which shares no factor with
  // 65536, so a lost or swapped block of the reader's size shows in the comparison.
  for (int i = 0; i < 3 << 20; ++i) sent += static_cast<char>(i % 253);  // more than the socket buffers
  std::string got;
  // Send returns only when the kernel has taken all bytes, so someone must read at the same time;
  // on one thread it would fill the buffers and time out.
  Thread reader("reader", [&] {
    char buffer[65536];
    while (got.size() < sent.size()) {
      const int64_t n = c.server->Receive(buffer, sizeof buffer, 5000);
      if (n <= 0) return 1;
      got.append(buffer, static_cast<size_t>(n));
    }
    return 0;
  });
  ASSERT_TRUE(c.client->Send(sent.data(), sent.size(), 5000));
  ASSERT_TRUE(reader.Join(10000));
  // got belongs to the reader until Join has returned; only then may it be read here.
  EXPECT_EQ(reader.ExitCode(), 0);
  EXPECT_TRUE(got == sent);
}

TEST_F(UnixSocketTest, ThePeersEndIsAFailedReceive) {
  for (const Kind kind : {Kind::Stream, Kind::SeqPacket}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // Both rounds bind the same path. The listener has to be gone, and its file with it, before
    // the next round.
    Connection c = Connected(kind);
    ASSERT_TRUE(c.server);
    c.client.reset();
    char buffer[4];
    // Closing the client reads as zero bytes, which the receive turns into ECONNRESET for these
    // two kinds.
    EXPECT_EQ(c.server->Receive(buffer, sizeof buffer, 1000), UnixSocket::kFailed);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ECONNRESET));
    EXPECT_FALSE(c.server->Send("x", 1, 100));
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(EPIPE));
    c.listener.reset();
  }
}

TEST_F(UnixSocketTest, ShutdownEndsBothWays) {
  Connection c = Connected(Kind::SeqPacket);
  ASSERT_TRUE(c.server);
  // Both ends stay open, so the failures below come from the shutdown and not from a closed
  // descriptor.
  c.server->Shutdown();
  char buffer[4];
  EXPECT_EQ(c.client->Receive(buffer, sizeof buffer, 1000), UnixSocket::kFailed);  // the peer sees the end
  EXPECT_EQ(c.server->Receive(buffer, sizeof buffer, 1000), UnixSocket::kFailed);
  EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ECONNRESET));
  EXPECT_FALSE(c.server->Send("x", 1, 100));
  EXPECT_EQ(GetLastError(), static_cast<uint32_t>(EPIPE));
}

TEST_F(UnixSocketTest, WaitsTimeOutOnTheirBound) {
  Connection c = Connected(Kind::SeqPacket);
  ASSERT_TRUE(c.server);
  char buffer[4];
  SetLastError(0);
  EXPECT_EQ(c.server->TryReceive(buffer, sizeof buffer), UnixSocket::kNothing);
  EXPECT_EQ(GetLastError(), 0u);  // looking is no failure
  int64_t start = Now();
  EXPECT_EQ(c.server->Receive(buffer, sizeof buffer, 100), UnixSocket::kNothing);
  EXPECT_GE(Now() - start, 100);
  EXPECT_LT(Now() - start, 3000);
  EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ETIMEDOUT));

  start = Now();
  SetLastError(0);
  EXPECT_EQ(c.listener->Accept(100), nullptr);
  EXPECT_GE(Now() - start, 100);
  EXPECT_EQ(GetLastError(), 0u);

  // A datagram peer that never reads: its queue fills, then a send waits out its bound.
  auto quiet = UnixSocket::Bind(Kind::Datagram, At("quiet.sock"));
  auto talker = UnixSocket::Connect(Kind::Datagram, At("quiet.sock"));
  ASSERT_TRUE(quiet && talker);
  const std::string datagram(512, 'd');
  // With a time-out of 0 each send tries once and reports a full queue as ETIMEDOUT, not EAGAIN.
  // The cap of 100000 ends the loop if the queue should never fill.
  int sent = 0;
  while (talker->Send(datagram.data(), datagram.size(), 0) && sent < 100000) ++sent;
  EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ETIMEDOUT));
  start = Now();
  EXPECT_FALSE(talker->Send(datagram.data(), datagram.size(), 100));
  EXPECT_GE(Now() - start, 100);
  EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ETIMEDOUT));
  // Once the peer reads, there is room again.
  char big[1024];
  EXPECT_EQ(quiet->Receive(big, sizeof big, 1000), 512);
  EXPECT_TRUE(talker->Send(datagram.data(), datagram.size(), 1000));
}

TEST_F(UnixSocketTest, AnExitRequestEndsAlertableWaits) {
  Connection c = Connected(Kind::SeqPacket);
  ASSERT_TRUE(c.server);
  std::atomic<int> returned{0};
  // The exit request makes the wait throw ThreadExit, so the lines after Receive and Accept are
  // not reached: returned stays 0 and the exit code is 0 and not 1.
  Thread receiver("receiver", [&] {
    char buffer[4];
    c.server->Receive(buffer, sizeof buffer, kInfinite);
    returned = 1;
    return 1;
  });
  Thread acceptor("acceptor", [&] {
    c.listener->Accept(kInfinite);
    returned = 2;
    return 1;
  });
  // Gives both threads time to be inside their waits. A request that comes earlier is found too,
  // as WaitAny looks for it before it polls.
  SleepMs(20, false);
  receiver.RequestExit();
  acceptor.RequestExit();
  ASSERT_TRUE(receiver.Join(5000));
  ASSERT_TRUE(acceptor.Join(5000));
  EXPECT_EQ(receiver.ExitCode(), 0);
  EXPECT_EQ(acceptor.ExitCode(), 0);
  EXPECT_EQ(returned.load(), 0);

  // A wait that is not alertable keeps waiting through the request.
  Thread patient("patient", [&] {
    char buffer[4];
    return static_cast<int>(c.server->Receive(buffer, sizeof buffer, kInfinite, false));
  });
  patient.RequestExit();
  // The Join is meant to time out: after 50 ms the thread is still waiting, and the record sent
  // next is what ends it, with its length 3 as exit code.
  EXPECT_FALSE(patient.Join(50));
  ASSERT_TRUE(c.client->Send("abc", 3, 1000));
  ASSERT_TRUE(patient.Join(5000));
  EXPECT_EQ(patient.ExitCode(), 3);
}

TEST_F(UnixSocketTest, DatagramsNameTheirSenderAndItsUser) {
  auto server = UnixSocket::Bind(Kind::Datagram, At("d.sock"));
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->PassCredentials());
  auto first = UnixSocket::Connect(Kind::Datagram, At("d.sock"));
  auto second = UnixSocket::Connect(Kind::Datagram, At("d.sock"));
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->Send("1", 1, 1000));
  ASSERT_TRUE(second->Send("", 0, 1000));  // an empty datagram is one too

  ASSERT_EQ(WaitOne(*server, 2000, false).status, WaitStatus::Object);
  char buffer[8];
  std::string from1, from2;
  PeerCredentials who;
  EXPECT_EQ(server->TryReceiveFrom(buffer, sizeof buffer, &from1, &who), 1);
  EXPECT_TRUE(who.known);
  EXPECT_TRUE(who.IsThisUser());
  EXPECT_EQ(who.pid, static_cast<int32_t>(::getpid()));
  ASSERT_EQ(WaitOne(*server, 2000, false).status, WaitStatus::Object);
  // 0 is the length of the empty datagram here; on a SeqPacket socket the same read would be a
  // failure.
  EXPECT_EQ(server->TryReceiveFrom(buffer, sizeof buffer, &from2, nullptr), 0);
  EXPECT_FALSE(from1.empty());
  EXPECT_NE(from1, from2);

  // Answers go to the sender named, and only to it.
  ASSERT_TRUE(server->SendTo(from2, "to2", 3));
  EXPECT_EQ(second->Receive(buffer, sizeof buffer, 1000), 3);
  EXPECT_EQ(first->TryReceive(buffer, sizeof buffer), UnixSocket::kNothing);

  // Credentials never come unasked.
  auto plain = UnixSocket::Bind(Kind::Datagram, At("plain.sock"));
  auto sender = UnixSocket::Connect(Kind::Datagram, At("plain.sock"));
  ASSERT_TRUE(plain && sender && sender->Send("x", 1, 1000));
  ASSERT_EQ(WaitOne(*plain, 2000, false).status, WaitStatus::Object);
  // who still holds the credentials of the first datagram; the call resets it, so known turns
  // false.
  EXPECT_EQ(plain->TryReceiveFrom(buffer, sizeof buffer, nullptr, &who), 1);
  EXPECT_FALSE(who.known);
  EXPECT_FALSE(who.IsThisUser());

  // A sender that has gone cannot be reached.
  second.reset();
  // The name was abstract and vanished with its socket, so the kernel refuses the send; there is
  // no file that could be missing.
  EXPECT_FALSE(server->SendTo(from2, "late", 4));
  EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ECONNREFUSED));
  // An empty name is what TryReceiveFrom gives for a sender without one; it is rejected before any
  // send.
  EXPECT_FALSE(server->SendTo("", "x", 1));
  EXPECT_EQ(GetLastError(), static_cast<uint32_t>(EINVAL));
}

TEST_F(UnixSocketTest, ABoundSocketHoldsItsFileAndOnlyItsOwn) {
  {
    auto server = UnixSocket::Bind(Kind::SeqPacket, At("own.sock"));
    ASSERT_TRUE(server);
    EXPECT_EQ(server->Path(), At("own.sock"));
    struct stat st {};
    ASSERT_EQ(::stat(At("own.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto wider = UnixSocket::Bind(Kind::SeqPacket, At("wide.sock"), 0660);
    ASSERT_TRUE(wider);
    ASSERT_EQ(::stat(At("wide.sock").c_str(), &st), 0);
    // Bind sets the mode with chmod, so 0660 arrives whole whatever the umask is.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
  }
  EXPECT_FALSE(std::filesystem::exists(At("own.sock")));  // removed with its socket

  // A later server took the path: the first one leaves the new file alone.
  auto old = UnixSocket::Bind(Kind::Datagram, At("taken.sock"));
  ASSERT_TRUE(old);
  // Only the file goes; old stays open and bound. The next Bind makes a file with another inode
  // number, which old's destructor compares with its own.
  std::filesystem::remove(At("taken.sock"));
  auto later = UnixSocket::Bind(Kind::Datagram, At("taken.sock"));
  ASSERT_TRUE(later);
  old.reset();
  EXPECT_TRUE(std::filesystem::is_socket(At("taken.sock")));
  EXPECT_TRUE(UnixSocket::Connect(Kind::Datagram, At("taken.sock")));
}

TEST_F(UnixSocketTest, BindTakesOverAStaleSocketButNothingElse) {
  {
    // Moved away from its socket, the file outlives it: nobody serves it any more.
    auto gone = UnixSocket::Bind(Kind::SeqPacket, At("gone.sock"));
    ASSERT_TRUE(gone);
    // The destructor of gone looks only at its own path, finds nothing there and so leaves
    // stale.sock behind.
    std::filesystem::rename(At("gone.sock"), At("stale.sock"));
  }
  auto live = UnixSocket::Bind(Kind::SeqPacket, At("live.sock"));
  ASSERT_TRUE(live);
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // Bind meets it.
  std::ofstream(At("plain.txt")) << "keep me";

  const std::string tooLong = At(std::string(120, 'x'));
  const struct {
    std::string path;
    bool bound;
    uint32_t error;
  } cases[] = {
      {At("stale.sock"), true, 0},
      {At("live.sock"), false, EADDRINUSE},
      {At("plain.txt"), false, EADDRINUSE},
      {tooLong, false, ENAMETOOLONG},
      {"", false, EINVAL},
      {std::string("a\0b", 3), false, EINVAL},
      {At("no/such/dir.sock"), false, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto socket = UnixSocket::Bind(Kind::SeqPacket, c.path);
    EXPECT_EQ(socket != nullptr, c.bound);
    if (!c.bound) {
      EXPECT_EQ(GetLastError(), c.error) << SystemErrorText(GetLastError());
    }
  }
  // The live server still serves, the plain file is untouched.
  EXPECT_TRUE(UnixSocket::Connect(Kind::SeqPacket, At("live.sock")));
  std::ifstream in(At("plain.txt"));
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
}

TEST_F(UnixSocketTest, ConnectToNobodyFails) {
  EXPECT_FALSE(UnixSocket::Connect(Kind::SeqPacket, At("none.sock")));
  // No file at the path gives ENOENT; a file with no socket behind it, as below, gives
  // ECONNREFUSED.
  EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ENOENT));
  {
    auto gone = UnixSocket::Bind(Kind::Datagram, At("gone.sock"));
    std::filesystem::rename(At("gone.sock"), At("stale.sock"));
  }
  EXPECT_FALSE(UnixSocket::Connect(Kind::Datagram, At("stale.sock")));
  EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ECONNREFUSED));
  // A socket of another kind does not answer either.
  auto records = UnixSocket::Bind(Kind::SeqPacket, At("records.sock"));
  ASSERT_TRUE(records);
  EXPECT_FALSE(UnixSocket::Connect(Kind::Stream, At("records.sock")));
}

}  // namespace
}  // namespace platform
