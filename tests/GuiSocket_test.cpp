// ORVIX_CONCURRENCY_TEST: connection threads, command threads and the init mutex also run under ThreadSanitizer.
// The GUI link's framing through real sockets: the listeners of SocketStarter on ports
// from a temporary registry, a recording message handler and the GUI-protocol client.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "app/Error.h"
#include "app/guilink/GuiLinkSettings.h"
#include "app/guilink/GuiSocket.h"
#include "app/RegistryAccess.h"
#include "app/guilink/SocketStarter.h"
#include "app/guilink/ReportLimiter.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/GuiClient.h"

// The largest single allocation while tracking is on: shows that a length field from the
// peer never sizes a buffer. The replaced operators pair malloc with free, which the
// compiler cannot see through at every inlined call.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Recording switch for the replaced operator new below. It applies to the whole process, so
// allocations of the listener's threads count as well as those of the test thread.
std::atomic<bool> trackAllocations{false};
// Grows only while tracking is on. A test sets it to 0 before switching tracking on, otherwise a
// maximum from an earlier test would remain.
std::atomic<size_t> largestAllocation{0};
}  // namespace

void* operator new(size_t size) {
  if (trackAllocations.load(std::memory_order_relaxed)) {
    size_t seen = largestAllocation.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once this size is stored or another thread
    // has stored one at least as large. With seen 100 and size 300, a concurrent store of 500
    // makes the exchange fail, seen becomes 500 and the 300 is dropped.
    while (size > seen && !largestAllocation.compare_exchange_weak(seen, size)) {
    }
  }
  // malloc(0) may return null, which would look like exhausted memory here, while operator new
  // must give a valid pointer even for size 0. Hence the request for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using guiclient::Client;
using guiclient::Flag;

// Polls for effects that server threads produce some time after the client's action. The condition
// is tested before the deadline, so it runs at least once even with a timeout of 0, and once more
// after the last sleep.
bool WaitUntil(const std::function<bool()>& condition, int64_t timeoutMs = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Counts list entries, not events: reports that the limiter folded together appear as one line.
// The count covers the list as it stands, so tests with earlier matching reports take a count
// first and compare the difference.
int CountReports(int32_t code, const std::string& part) {
  int n = 0;
  for (const Error& e : TestEnvironment::ListEntries(code))
    if (e.GetInfo().find(part) != std::string::npos) ++n;
  return n;
}

// The message handler: records what reached it and answers with a reply made from it.
class RecordingHandler {
 public:
  // Runs on the server's threads while the test thread reads the records, hence the lock. Both
  // vectors grow under the same lock, so equal indexes belong to the same call. The reply holds
  // the full length and at most 16 characters: "next" gives "REPLY(4)next", 4000 times 'z' gives
  // "REPLY(4000)" and 16 of them.
  std::string operator()(const std::string& text, const std::string& peer) {
    std::lock_guard lock(mutex_);
    messages_.push_back(text);
    peers_.push_back(peer);
    changed_.notify_all();
    return "REPLY(" + std::to_string(text.size()) + ")" + text.substr(0, 16);
  }
  // Returns a copy made under the lock; a reference would let the caller read the vector while a
  // server thread appends to it.
  std::vector<std::string> Messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<std::string> Peers() const {
    std::lock_guard lock(mutex_);
    return peers_;
  }
  // Must build the same string as operator() does. If one of the two changes alone, ExpectEcho
  // fails for good frames too.
  static std::string ReplyFor(const std::string& text) {
    return "REPLY(" + std::to_string(text.size()) + ")" + text.substr(0, 16);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;
  std::vector<std::string> peers_;
};

// Member order matters: members are destroyed in reverse, so starter_ goes first and ends its
// threads while handler_, which its callback reaches through this, and env_ still exist.
class GuiSocketTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so test runs don't collide on fixed numbers. The real
  // number comes from BoundPort(). Tests that need other settings write them before calling
  // Start().
  void SetUp() override {
    RegistryAccess registry;
    registry.WriteDword(kRegistryRootKey, "GUIPort1", 0);
    registry.WriteDword(kRegistryRootKey, "GUIPort2", 0);
  }

  // The assertion requires both listeners to come up. A test that expects one of them to fail has
  // to build starter_ itself, as PortInUseIsReportedAndTheOtherPortStillServes does.
  void Start() {
    starter_ = std::make_unique<SocketStarter>(
        [this](const std::string& text, const std::string& peer) { return handler_(text, peer); });
    ASSERT_TRUE(starter_->Start());
  }

  // 0 selects the first port, any other value the second. starter_ must exist already, and the
  // caller checks the result, since a refused connection yields an empty pointer.
  std::unique_ptr<Client> Connect(int which = 0) {
    GuiSocket& socket = which == 0 ? starter_->First() : starter_->Second();
    return Client::Connect(socket.BoundPort());
  }

  // The reply to a good frame, read exactly.
  void ExpectEcho(Client& client, const std::string& text) {
    // The expected reply also sets how many bytes to read, so a handler that received a shortened
    // text shows up through the length in the brackets.
    const std::string expected = RecordingHandler::ReplyFor(text);
    auto reply = client.ReceiveExact(expected.size());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, expected);
  }

  TestEnvironment env_;
  RecordingHandler handler_;
  std::unique_ptr<SocketStarter> starter_;
};

// The explicit length keeps the closing NUL: eight visible characters and the NUL make 9. Built
// from the bare literal, the string would stop at 8. The probe answer "okKZ-EOT", in contrast, is
// 8 bytes without a NUL.
const std::string kRejection("koKZ-EOT\0", 9);

TEST_F(GuiSocketTest, ProbeGetsExactlyEightBytesAndTheLinkStaysInStep) {
  Start();
  auto client = Connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Send("TEST-EOT*"));
  EXPECT_EQ(client->ReceiveExact(8), std::optional<std::string>("okKZ-EOT"));
  EXPECT_TRUE(client->NothingWithin(50)) << "no NUL or other byte after the probe answer";
  ASSERT_TRUE(client->Send(guiclient::Frame("after the probe")));
  ExpectEcho(*client, "after the probe");
  // The list holds the frame alone, which shows that the link answered the probe itself without
  // calling the handler.
  EXPECT_TRUE(handler_.Messages() == std::vector<std::string>{"after the probe"});
}

TEST_F(GuiSocketTest, GoodFramesReachTheHandlerWithThePeerAndTheReplyComesBack) {
  Start();
  for (int port = 0; port < 2; ++port) {
    auto client = Connect(port);
    ASSERT_TRUE(client);
    const std::string text = "message on port " + std::to_string(port);
    ASSERT_TRUE(client->Send(guiclient::Frame(text)));
    ExpectEcho(*client, text);
    ASSERT_TRUE(client->Send(guiclient::Frame(text + " with checksum", Flag::Checksum)));
    ExpectEcho(*client, text + " with checksum");
  }
  // Two ports with two frames each, one without and one with a body checksum. The reports counted
  // below are per connection, hence 2 there and not 4.
  EXPECT_EQ(handler_.Messages().size(), 4u);
  for (const std::string& peer : handler_.Peers()) EXPECT_EQ(peer, "127.0.0.1");
  EXPECT_EQ(CountReports(1205, "client 127.0.0.1:"), 2) << "every accepted peer is reported";
}

TEST_F(GuiSocketTest, FrameInOneByteSegmentsIsAccepted) {
  Start();
  auto client = Connect();
  ASSERT_TRUE(client);
  const std::string text = "split into single bytes; " + std::string(100, 'x');
  // TCP keeps no message boundaries, so the reader has to gather each field from however many
  // pieces arrive. Single bytes are the extreme case and split the length, the checksums and the
  // terminator alike.
  ASSERT_TRUE(client->SendBytewise(guiclient::Frame(text, Flag::Checksum)));
  ExpectEcho(*client, text);
  // A probe sent byte by byte too.
  ASSERT_TRUE(client->SendBytewise("TEST-EOT*"));
  EXPECT_EQ(client->ReceiveExact(8), std::optional<std::string>("okKZ-EOT"));
}

TEST_F(GuiSocketTest, ProbeInTheHeaderChecksumFieldIsAnsweredAsProbe) {
  Start();
  auto client = Connect();
  ASSERT_TRUE(client);
  // The length field takes nine bytes including the semicolon, and the probe starts where the
  // header checksum would. The announced 100 bytes must be forgotten after the answer, or the next
  // frame would be swallowed as their body.
  ASSERT_TRUE(client->Send("     100;TEST-EOT*"));
  EXPECT_EQ(client->ReceiveExact(8), std::optional<std::string>("okKZ-EOT"));
  ASSERT_TRUE(client->Send(guiclient::Frame("next")));
  ExpectEcho(*client, "next");
}

// Each damaged frame: what comes back at once, and what comes back after the probe that
// ends the drain. The link is in step afterwards (a probe gets "okKZ-EOT").
TEST_F(GuiSocketTest, DamagedFramesAreRejectedAndTheLinkResynchronises) {
  Start();
  const std::string text = "a message that must not arrive";
  // The first nine bytes are the length field, which the header checksum covers. The length counts
  // 20 more than the text, so these 30 characters give "      50;".
  const std::string lengthField = guiclient::Frame(text).substr(0, 9);
  const std::string goodHeaderChecksum = guiclient::ChecksumText(static_cast<int32_t>(guiclient::Adler(lengthField)));
  const int32_t goodBodyChecksum = static_cast<int32_t>(guiclient::Adler(text));
  struct Case {
    const char* name;
    std::string frame;
    // True where the header is sound: the server can read the frame to its end and rejects it
    // there. False where the length can't be relied on, so the server only drains and stays silent
    // until a '*' arrives.
    bool rejectedAtOnce;
  } cases[] = {
      {"wrong header checksum", guiclient::FrameWith(text, guiclient::ChecksumText(12345), Flag::None, 0, "KZ-EOT"),
       false},
      {"wrong terminator", guiclient::FrameWith(text, goodHeaderChecksum, Flag::None, 0, "KZ-EOX"), true},
      {"wrong body checksum",
       guiclient::FrameWith(text, goodHeaderChecksum, Flag::Checksum, goodBodyChecksum + 1, "KZ-EOT"), true},
      {"body checksum flag J", guiclient::FrameWith(text, goodHeaderChecksum, Flag::Checksum, 0, "KZ-EOT"), true},
      {"length below 21", "      10;" + guiclient::ChecksumText(static_cast<int32_t>(guiclient::Adler("      10;"))) +
                              "abc",
       false},
      {"length not a number", std::string("abcdefgh;") + text, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.Clock().Advance(ReportLimiter::kWindowMs);  // each case in a second of its own: none coalesced
    auto client = Connect();
    ASSERT_TRUE(client);
    // Taken anew for each case because the list still holds the lines of the earlier ones.
    const int before = CountReports(1205, "Message was ignored.");
    ASSERT_TRUE(client->Send(c.frame));
    if (c.rejectedAtOnce) {
      EXPECT_EQ(client->ReceiveExact(9), std::optional<std::string>(kRejection));
    }
    EXPECT_TRUE(client->NothingWithin(50)) << "the drain waits for the next '*'";
    // The '*' of this probe ends the drain, so the probe is used up and answered with a rejection.
    // Frames rejected at once therefore get two rejections in total, the others one.
    ASSERT_TRUE(client->Send("TEST-EOT*"));
    EXPECT_EQ(client->ReceiveExact(9), std::optional<std::string>(kRejection));
    // Only this second probe is read as a probe again, which proves that the link is back in step.
    ASSERT_TRUE(client->Probe());
    EXPECT_TRUE(client->NothingWithin(20));
    // One damaged frame makes one report, even where two rejections were sent.
    EXPECT_EQ(CountReports(1205, "Message was ignored."), before + 1);
  }
  EXPECT_TRUE(handler_.Messages().empty());
}

// A flood of damaged frames and connects reaches the error list a few times a second and
// kind, then as one counting line; the link still answers every probe.
TEST_F(GuiSocketTest, AFloodOfLinkReportsIsCoalesced) {
  Start();
  const int connectedBefore = CountReports(1205, "connected to port");
  const std::string damaged = guiclient::FrameWith("x", guiclient::ChecksumText(12345), Flag::None, 0, "KZ-EOT");
  // The clock isn't advanced inside the loop, so all 40 connects fall into one window of the
  // limiter.
  for (int i = 0; i < 40; ++i) {
    auto client = Connect();
    ASSERT_TRUE(client);
    // Frame and probe go out in one piece. The wrong header checksum starts the drain and the '*'
    // behind it ends it, which leaves a single rejection to read.
    ASSERT_TRUE(client->Send(damaged + "TEST-EOT*"));
    EXPECT_EQ(client->ReceiveExact(9), std::optional<std::string>(kRejection));
    ASSERT_TRUE(client->Probe());
  }
  EXPECT_EQ(CountReports(1205, "connected to port") - connectedBefore, ReportLimiter::kMaxPerSecond);
  EXPECT_LE(CountReports(1205, "Message was ignored."), ReportLimiter::kMaxPerSecond);
  // The suppressed count is written with the first report of a later window. The clock therefore
  // has to move before the last client connects, and that connect brings out the line.
  env_.Clock().Advance(ReportLimiter::kWindowMs);
  auto last = Connect();
  ASSERT_TRUE(last && last->Probe());
  // The connects' count; the drops of the replaced clients may have a line of their own.
  EXPECT_EQ(CountReports(1205, std::to_string(40 - ReportLimiter::kMaxPerSecond) + " further reports"), 1);
}

// Eight clients flooding both ports with connects and damaged frames over ten windows of
// the limiter: the daily log stays small, a report of another part made during the flood
// is still in the list, and the suppression lines count what was dropped.
TEST_F(GuiSocketTest, EightFloodingClientsLeaveTheLogSmallAndOtherReportsInTheList) {
  Start();
  const std::string damaged = guiclient::FrameWith("x", guiclient::ChecksumText(777), Flag::None, 0, "KZ-EOT");
  const auto logSize = [&] { return TestEnvironment::ReadFile(env_.ErrLogPath()).size(); };
  const size_t before = logSize();
  for (int window = 0; window < 10; ++window) {
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < 25; ++i) {
          // Even numbers take the first port and odd ones the second, four clients each.
          auto client = Connect(c % 2);
          if (!client) continue;
          // Results are ignored on purpose: a client that speaks ends the previous connection on
          // its port, so these clients cut each other off. The 1000 ms limit keeps a cut-off
          // client from waiting long.
          client->Send(damaged + "TEST-EOT*");
          client->ReceiveExact(9, 1000);
        }
      });
    }
    if (window == 5) Error(4711, "a report of another part during the flood", Error::WARNING);
    // Joining before the clock moves keeps the connects of one round inside one window.
    for (std::thread& t : clients) t.join();
    env_.Clock().Advance(ReportLimiter::kWindowMs);
  }
  // A connect in a fresh window brings out suppression counts still pending from the last round.
  auto last = Connect();
  ASSERT_TRUE(last && last->Probe());
  // 8 clients times 25 connects times 10 rounds make 2000. The limit of 102400 bytes leaves about
  // 51 bytes per connect, too little for a log line for each one and its damaged frame.
  EXPECT_LT(logSize() - before, 100u * 1024u) << "2000 connects and damaged frames";
  EXPECT_EQ(CountReports(4711, "a report of another part during the flood"), 1);
  EXPECT_GE(CountReports(1205, "further reports of this kind suppressed"), 1);
}

TEST_F(GuiSocketTest, BodyChecksumPrintedNegativeIsAccepted) {
  Start();
  const std::string text = std::string(4000, 'z');
  // A checksum with the top bit set turns negative in this cast and is printed with a minus sign;
  // 0xFFFFFFFF, for instance, appears as -1. The assertions that follow make sure that this text
  // really produces such a frame.
  const int32_t printed = static_cast<int32_t>(guiclient::Adler(text));
  ASSERT_LT(printed, 0) << "the test needs a checksum above 2147483647";
  const std::string frame = guiclient::Frame(text, Flag::Checksum);
  ASSERT_NE(frame.find(guiclient::ChecksumText(printed)), std::string::npos);
  ASSERT_NE(guiclient::ChecksumText(printed).find('-'), std::string::npos);
  auto client = Connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Send(frame));
  ExpectEcho(*client, text);
}

TEST_F(GuiSocketTest, LargeBodyArrivesWhole) {
  Start();
  std::string text;
  // The running alphabet makes a lost or shifted piece visible, which a body of equal characters
  // would hide. The comparison with the recorded message is needed because the reply shows only 16
  // characters.
  for (int i = 0; text.size() < 3000; ++i) text += static_cast<char>('a' + i % 26);
  text.resize(3000);
  auto client = Connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Send(guiclient::Frame(text, Flag::Checksum)));
  ExpectEcho(*client, text);
  ASSERT_EQ(handler_.Messages().size(), 1u);
  EXPECT_EQ(handler_.Messages()[0], text);
}

TEST_F(GuiSocketTest, HugeLengthIsRejectedWithoutAllocating) {
  Start();
  auto client = Connect();
  ASSERT_TRUE(client);
  // Nine digits fill the field and leave no room for the semicolon. The header checksum sent with
  // it is correct, so the rejection comes from the length and not from the checksum.
  const std::string lengthField = "999999999";
  largestAllocation = 0;
  trackAllocations = true;
  ASSERT_TRUE(client->Send(lengthField + guiclient::ChecksumText(static_cast<int32_t>(guiclient::Adler(lengthField))) +
                           std::string(5000, 'b')));
  EXPECT_TRUE(client->NothingWithin(50));
  ASSERT_TRUE(client->Send("TEST-EOT*"));
  EXPECT_EQ(client->ReceiveExact(9), std::optional<std::string>(kRejection));
  trackAllocations = false;
  // 1 MiB lies far above what the 5000 bytes sent need and far below the announced 999999999, so a
  // buffer sized from the field would exceed it. The test's own allocations are included.
  EXPECT_LT(largestAllocation.load(), 1u << 20);
  EXPECT_EQ(CountReports(1205, "Frame length \"999999999\""), 1);
  ASSERT_TRUE(client->Probe());
  EXPECT_TRUE(handler_.Messages().empty());
}

TEST_F(GuiSocketTest, BodyBufferGrowsAsDataArrives) {
  Start();
  auto client = Connect();
  ASSERT_TRUE(client);
  // 15000000 is below 16777216, so the server goes on to read a body. Just 100000 bytes follow,
  // which leaves a growing buffer ample room below the 1 MiB checked later.
  const std::string lengthField = " 15000000";  // below the 16 MiB bound, so accepted
  largestAllocation = 0;
  trackAllocations = true;
  ASSERT_TRUE(client->Send(lengthField + guiclient::ChecksumText(static_cast<int32_t>(guiclient::Adler(lengthField))) +
                           std::string(100000, 'c')));
  // Gives the server time to take in what was sent before tracking is switched off.
  EXPECT_TRUE(client->NothingWithin(100));
  trackAllocations = false;
  EXPECT_LT(largestAllocation.load(), 1u << 20) << "only what arrived is held";
  client.reset();  // the half frame ends with the connection
  EXPECT_TRUE(WaitUntil([] { return CountReports(1205, "Client closed connection") == 1; }));
  EXPECT_TRUE(handler_.Messages().empty());
}

TEST_F(GuiSocketTest, FrameBoundComesFromTheRegistry) {
  RegistryAccess().WriteDword(kRegistryRootKey, "GUIMaxFrameLength[bytes]", 100);
  Start();
  auto client = Connect();
  ASSERT_TRUE(client);
  const std::string fits(80, 'f');  // L = 100
  ASSERT_TRUE(client->Send(guiclient::Frame(fits)));
  ExpectEcho(*client, fits);
  // One more character gives 81 + 20 = 101, so the bound of 100 is inclusive. The probe in the
  // same send ends the drain, and the rejection can be read straight away.
  ASSERT_TRUE(client->Send(guiclient::Frame(fits + "g") + "TEST-EOT*"));  // L = 101
  EXPECT_EQ(client->ReceiveExact(9), std::optional<std::string>(kRejection));
  ASSERT_TRUE(client->Probe());
  EXPECT_EQ(handler_.Messages().size(), 1u);
}

TEST_F(GuiSocketTest, NewClientEndsThePreviousConnectionOnceItSpeaks) {
  Start();
  auto first = Connect();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Send(guiclient::Frame("first")));
  ExpectEcho(*first, "first");
  // Half a frame: the first connection's thread waits inside a frame, holding the port's lock.
  ASSERT_TRUE(first->Send("      50;"));

  auto second = Connect();
  ASSERT_TRUE(second);
  // Connecting alone changes nothing; the handover comes with the first bytes of the new client.
  // This check must stand before the second client's send.
  EXPECT_FALSE(first->ClosedWithin(100)) << "a client that has not spoken ends nobody";
  ASSERT_TRUE(second->Send(guiclient::Frame("second")));
  EXPECT_TRUE(first->ClosedWithin(3000)) << "the previous connection is shut down";
  ExpectEcho(*second, "second");
  EXPECT_EQ(starter_->First().AcceptedCount(), 2);
  EXPECT_EQ(CountReports(1205, "the previous connection is closed"), 1);
  EXPECT_TRUE(TestEnvironment::ListEntries(736).empty()) << "the old thread ended within its bound";
}

// Connects whose peers already gave up, and clients that never speak, end alone: the
// served client keeps every reply. One that sends a probe takes the port as before.
TEST_F(GuiSocketTest, ClientsThatCloseOrStaySilentLeaveTheServedClientAlone) {
  // Shortened from the default of 5000 ms so that the silent client is closed within the test's
  // own waiting time.
  RegistryAccess().WriteDword(kRegistryRootKey, "GUIFirstBytesBound[ms]", 300);
  Start();
  auto served = Connect();
  ASSERT_TRUE(served && served->Probe());
  for (int i = 0; i < 100; ++i) {
    auto gone = Connect();
    ASSERT_TRUE(gone);
  }  // each closes before sending
  // Held open without sending while the polls below run, so the served client is exercised next to
  // a connection still waiting for its first bytes.
  auto silent = Connect();
  ASSERT_TRUE(silent);
  for (int i = 0; i < 20; ++i) {
    const std::string text = "poll " + std::to_string(i);
    ASSERT_TRUE(served->Send(guiclient::Frame(text)));
    ExpectEcho(*served, text);
  }
  EXPECT_TRUE(silent->ClosedWithin(3000)) << "silent past the bound: closed unheard";
  EXPECT_EQ(CountReports(1205, "sent nothing within 300 ms"), 1);
  // At least one, not 100: the limiter folds the many equal reports of the closed connects.
  EXPECT_GE(CountReports(1205, "closed before sending"), 1);
  ASSERT_TRUE(served->Probe()) << "still served after the silent one went";

  auto next = Connect();
  ASSERT_TRUE(next && next->Probe());
  EXPECT_TRUE(served->ClosedWithin(3000));
  // The served client, 100 that closed, the silent one and the next one: 1 + 100 + 1 + 1 = 103.
  // Connections that never spoke count as accepted.
  EXPECT_EQ(starter_->First().AcceptedCount(), 103);
}

// Needs no sockets, so it makes its own environment instead of using the fixture. It covers both
// ways to a default: a value out of range is replaced and a missing one is created, and Read()
// writes both to the registry.
TEST(GuiLinkSettingsTest, BacklogAndFirstBytesBoundAreSettingsWithDefaults) {
  TestEnvironment env;
  RegistryAccess registry;
  registry.WriteDword(kRegistryRootKey, "GUIListenBacklog", 0);
  const GuiLinkSettings settings = GuiLinkSettings::Read();
  EXPECT_EQ(settings.backlog, GuiLinkSettings::kDefaultBacklog) << "0 is outside 1..4096";
  EXPECT_EQ(settings.firstBytesMs, GuiLinkSettings::kDefaultFirstBytesMs);
  uint32_t written = 0;
  ASSERT_TRUE(registry.ReadDword(kRegistryRootKey, "GUIFirstBytesBound[ms]", written, false));
  EXPECT_EQ(written, 5000u);
  ASSERT_TRUE(registry.ReadDword(kRegistryRootKey, "GUIListenBacklog", written, false));
  EXPECT_EQ(written, 16u);
}

TEST_F(GuiSocketTest, DestructionEndsThreadsPromptlyWhileAClientWaitsMidFrame) {
  Start();
  auto client = Connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Send(guiclient::Frame("one")));
  ExpectEcho(*client, "one");
  // Only a length field, so the connection's thread is waiting for the rest of a frame when the
  // starter is destroyed.
  ASSERT_TRUE(client->Send("     100;"));
  const auto before = std::chrono::steady_clock::now();
  starter_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_TRUE(TestEnvironment::ListEntries(736).empty());
  EXPECT_TRUE(client->ClosedWithin(2000));
  // No waiting is needed before this count, because the destructor has already ended the threads
  // that could report.
  EXPECT_EQ(CountReports(1205, "Client closed connection"), 0) << "our own ending is no client failure";
}

TEST_F(GuiSocketTest, ClientThatLeavesIsReportedAndTheNextOneIsServed) {
  Start();
  {
    auto client = Connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Probe());
  }
  // Waiting here makes sure that the first connection ended because its client left, and not
  // because the next one took over the port.
  EXPECT_TRUE(WaitUntil([] { return CountReports(1205, "Client closed connection") == 1; }));
  auto next = Connect();
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->Send(guiclient::Frame("next client")));
  ExpectEcho(*next, "next client");
}

TEST_F(GuiSocketTest, BindAddressComesFromTheRegistry) {
  RegistryAccess().WriteString(kRegistryRootKey, "GUIBindAddress", "127.0.0.2");
  Start();
  // Both addresses are loopback, so a listener bound to every address would accept this
  // connection. The refusal shows that the setting was applied.
  EXPECT_FALSE(Client::Connect(starter_->First().BoundPort(), "127.0.0.1"));
  auto client = Client::Connect(starter_->First().BoundPort(), "127.0.0.2");
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Probe());
}

TEST_F(GuiSocketTest, UnusableSettingsFallBackToDefaultsWithAReport) {
  RegistryAccess registry;
  // Starts with a valid address, so the check has to cover the whole string and not just its
  // beginning.
  registry.WriteString(kRegistryRootKey, "GUIBindAddress", "0.0.0.0; rm -rf /");
  registry.WriteDword(kRegistryRootKey, "GUIPort2", 70000);
  const GuiLinkSettings settings = GuiLinkSettings::Read();
  EXPECT_EQ(settings.bindAddress, "127.0.0.1");
  // 0 is a valid port setting and stays, while 70000 lies above 65535, the highest port number,
  // and is replaced by the default 5002.
  EXPECT_EQ(settings.ports[0], 0);
  EXPECT_EQ(settings.ports[1], 5002);
  EXPECT_EQ(settings.maxFrameLength, 16u * 1024u * 1024u);
  EXPECT_EQ(settings.maxCommandThreads, 32u);
  EXPECT_EQ(CountReports(1205, "GUIBindAddress"), 1);
  EXPECT_EQ(CountReports(1205, "GUIPort2"), 1);
  std::string written;
  ASSERT_TRUE(registry.ReadString(kRegistryRootKey, "GUIBindAddress", written, false));
  EXPECT_EQ(written, "127.0.0.1") << "the default is written back";
  uint32_t bound = 0;
  ASSERT_TRUE(registry.ReadDword(kRegistryRootKey, "GUIMaxFrameLength[bytes]", bound, false));
  EXPECT_EQ(bound, 16u * 1024u * 1024u);
}

TEST_F(GuiSocketTest, PortInUseIsReportedAndTheOtherPortStillServes) {
  // Holds its port until the test ends, so the first listener can't bind to the same number.
  auto occupier = platform::TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(occupier);
  RegistryAccess().WriteDword(kRegistryRootKey, "GUIPort1", occupier->Port());
  starter_ = std::make_unique<SocketStarter>(
      [this](const std::string& text, const std::string& peer) { return handler_(text, peer); });
  // False although one port works: the result tells that not both listeners started, and the
  // working one keeps running.
  EXPECT_FALSE(starter_->Start());
  EXPECT_EQ(CountReports(1205, "\"bind()\" failed"), 1);
  auto client = Connect(1);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Probe());
}

// Blanks in front are skipped and the number ends at the first character that is no digit, whether
// ';' or 'x'. A field of blanks gives 0.
TEST(GuiSocketChecksum, ParseChecksumFollowsTheLinkRules) {
  struct Case {
    const char* text;
    // Negative texts wrap to the unsigned value with the same bits: -1 becomes 4294967295 and
    // -2147483648 becomes 2147483648. A number too large for 32 bits is held at the maximum, so
    // 99999999999 also gives 4294967295.
    uint32_t value;
  } cases[] = {
      {" 1234567890;", 1234567890u},
      {"-1;         ", 0xFFFFFFFFu},
      {"-2147483648;", 0x80000000u},
      {"         -0;", 0u},
      {"         12x", 12u},
      {"            ", 0u},
      {"99999999999;", 0xFFFFFFFFu},
  };
  for (const Case& c : cases) EXPECT_EQ(GuiSocket::ParseChecksum(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace
