// ORVIX_CONCURRENCY_TEST: the send thread runs beside the calls that queue records.
// The sender's datagrams are read by a raw UDP socket on loopback, not by the library's
// own receiver, so the wire format is checked byte for byte.
#include "pellucidcom/CPellucidSender.h"

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <vector>
#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "platform/DrivePacer.h"
#include "platform/Waitable.h"
#include "tests/support/StripViewerPeer.h"

namespace {

using Bytes = StripViewerPeer::Bytes;

// Reads four bytes, lowest first, as a signed value: FC FF FF FF gives -4. The bytes are joined as
// unsigned so that shifting the top one by 24 cannot overflow a signed int. The caller must make
// sure at + 3 lies inside the datagram, as operator[] does not check.
int32_t Le32(const Bytes& b, size_t at) {
  return static_cast<int32_t>(static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
                              static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24);
}

// A pacer whose sleeps block until the test opens it (holding the send thread between
// datagrams), then take their real length; it notes every length asked for.
class GatedPacer final : public platform::DrivePacer {
 public:
  void SleepMs(int64_t ms) override {
    {
      std::unique_lock lock(mutex_);
      // The length is noted and the waiting test woken before this thread blocks, so once
      // WaitEntered returns true the send thread has handed over its datagram and begun its pause.
      sleeps_.push_back(ms);
      ++entered_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
    }
    platform::SleepMs(ms, false);
  }
  // Waits until the send thread is inside a sleep (count sleeps in all).
  bool WaitEntered(int count) {
    std::unique_lock lock(mutex_);
    // count is a running total since construction. After 5 seconds the result is false, so a stuck
    // thread fails the test instead of hanging it.
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return entered_ >= count; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::vector<int64_t> Sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int entered_ = 0;
  std::vector<int64_t> sleeps_;
};

class SenderTest : public ::testing::Test {
 protected:
  SenderTest() : pacer(clock) {}
  // A sender to the peer whose pauses step a manual clock, so the table runs quickly.
  std::unique_ptr<CPellucidSender> MakeSender(platform::DrivePacer* with = nullptr) {
    // The sender keeps the pacer as a raw pointer, so one passed in must be declared before the
    // sender and thus destroyed after it.
    return std::make_unique<CPellucidSender>(PellucidEndpoint{"127.0.0.1", peer.Port()}, with ? with : &pacer);
  }

  StripViewerPeer peer;
  platform::ManualClock clock;
  platform::SteppingDrivePacer pacer;
};

TEST_F(SenderTest, DatastripAtVersionTwoIsOneRecordOf27Bytes) {
  auto sender = MakeSender();
  // Index 3 is odd, so the flags are 6 + 1 = 7. The values truncate to 10, 1, 2, 3 and -4, with
  // the y3, y4 pair ahead on the wire; the unused sixth value is 0.
  sender->SendDatastrip(1, 3, 10.9, 1.5, 2.5, 3.5, -4.5);
  const Bytes datagram = peer.Receive();
  ASSERT_EQ(datagram.size(), 27u);
  EXPECT_EQ(datagram[0], 0x21);
  EXPECT_EQ(datagram[1], 7);
  EXPECT_EQ(datagram[2], 16);
  const std::array<int32_t, 6> values = {10, 3, -4, 1, 2, 0};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(Le32(datagram, 3 + 4 * i), values[i]) << "value " << i + 1;
}

// One row per send operation: the version-2 record and the version-1 records it gives.
struct OpCase {
  const char* name;
  std::function<void(CPellucidSender&)> call;
  uint8_t type;
  uint8_t flags;
  // Given in wire order; positions the operation does not fill are expected as 0.
  std::array<int32_t, 6> values;
  std::vector<std::array<int64_t, 3>> shortRecords;  // id, a, b
};

// The rows use channel 1 throughout, so the header is 0x21 at version 2 and 0x11 at version 1.
// Expecting 52 for 52.8 rules out rounding to nearest, and expecting -8 for -8.2 rules out
// rounding down.
const std::vector<OpCase>& OpCases() {
  static const std::vector<OpCase> cases = {
      {"SendJob", [](CPellucidSender& s) { s.SendJob(1, RECT{-20, 10, 100, 60}, CSize{640, 480}); }, 0, 0,
       {-20, 60, -50, 120, 640, 480},
       {{1027, 0, -50}, {1026, 0, 120}, {1028, 640, 480}, {1029, 0, 20}, {1030, 0, -60}, {1025, 0, 0}}},
      {"SendDatastrip", [](CPellucidSender& s) { s.SendDatastrip(1, 3, 10.9, 1.5, 2.5, 3.5, -4.5); }, 16, 7,
       {10, 3, -4, 1, 2, 0},
       {{1034, 0, 1}, {1035, 0, 2}, {1031, 3, 1}, {1034, 0, 3}, {1035, 0, -4}, {1031, 3, 2}}},
      {"SendCurvestrip", [](CPellucidSender& s) { s.SendCurvestrip(1, 3, 7.7, -8.2, 9.9); }, 17, 1,
       {7, -8, 9, 0, 0, 0}, {{1034, 0, -8}, {1035, 0, 9}, {1031, 3, 1}}},
      {"SendSyncstrip", [](CPellucidSender& s) { s.SendSyncstrip(1, 2, 11.1, 12.2, 13.3); }, 20, 0,
       {11, 12, 13, 0, 0, 0}, {{1034, 0, 12}, {1035, 0, 13}, {1031, 2, 5}}},
      {"SendHeadpositionstrip", [](CPellucidSender& s) { s.SendHeadpositionstrip(1, 1, 21, 22, 23); }, 19, 1,
       {21, 22, 23, 0, 0, 0}, {{1034, 0, 22}, {1035, 0, 23}, {1031, 1, 3}}},
      {"SendMeasurestrip", [](CPellucidSender& s) { s.SendMeasurestrip(1, 0, -31.9, 32, 33); }, 18, 0,
       {-31, 32, 33, 0, 0, 0}, {{1034, 0, 32}, {1035, 0, 33}, {1031, 0, 4}}},
      {"SendFocusFix set", [](CPellucidSender& s) { s.SendFocusFix(1, 1, true, 41.5, -42.5); }, 32, 1,
       {41, -42, 0, 0, 0, 0}, {{1034, 0, -42}, {1032, 1, 1}}},
      {"SendFocusFix cleared", [](CPellucidSender& s) { s.SendFocusFix(1, 0, false, 43, 44); }, 33, 0,
       {43, 44, 0, 0, 0, 0}, {{1034, 0, 44}, {1032, 0, 0}}},
      {"SendNrbTrigger", [](CPellucidSender& s) { s.SendNrbTrigger(1, 51.2, 52.8, 200); }, 34, 0,
       {51, 52, 200, 0, 0, 0}, {{1034, 0, 52}, {1032, 0, 2}}},
      {"SendLaserMin", [](CPellucidSender& s) { s.SendLaserMin(1, 61, 62); }, 35, 0, {61, 62, 0, 0, 0, 0},
       {{1034, 0, 62}, {1032, 0, 3}}},
      {"SendLaserMax", [](CPellucidSender& s) { s.SendLaserMax(1, 63, 64); }, 36, 0, {63, 64, 0, 0, 0, 0},
       {{1034, 0, 64}, {1032, 0, 4}}},
      {"SendLaserInc", [](CPellucidSender& s) { s.SendLaserInc(1, 65, 66); }, 37, 0, {65, 66, 0, 0, 0, 0},
       {{1034, 0, 66}, {1032, 0, 5}}},
      {"SendLaserDec", [](CPellucidSender& s) { s.SendLaserDec(1, 67, 68); }, 38, 0, {67, 68, 0, 0, 0, 0},
       {{1034, 0, 68}, {1032, 0, 6}}},
      {"SendLaserStrobe", [](CPellucidSender& s) { s.SendLaserStrobe(1, 69, 70); }, 39, 0, {69, 70, 0, 0, 0, 0},
       {{1034, 0, 70}, {1032, 0, 7}}},
  };
  return cases;
}

TEST_F(SenderTest, EveryOperationGivesItsVersionTwoRecord) {
  auto sender = MakeSender();
  for (const OpCase& op : OpCases()) {
    SCOPED_TRACE(op.name);
    op.call(*sender);
    const auto records = peer.ReceiveRecords(1);
    ASSERT_EQ(records.size(), 1u);
    const Bytes& r = records[0];
    ASSERT_EQ(r.size(), 27u);
    EXPECT_EQ(r[0], 0x21);
    EXPECT_EQ(r[1], op.flags);
    EXPECT_EQ(r[2], op.type);
    // Values start after the three bytes of header, flags and type: value 1 at offset 3, value 6
    // at offset 23, ending the record at 27.
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(Le32(r, 3 + 4 * i), op.values[i]) << "value " << i + 1;
  }
}

TEST_F(SenderTest, EveryOperationGivesItsVersionOneRecordsWithTheirChecks) {
  auto sender = MakeSender();
  sender->SetVersion(1);
  for (const OpCase& op : OpCases()) {
    SCOPED_TRACE(op.name);
    op.call(*sender);
    const auto records = peer.ReceiveRecords(op.shortRecords.size());
    ASSERT_EQ(records.size(), op.shortRecords.size());
    for (size_t i = 0; i < records.size(); ++i) {
      const Bytes& r = records[i];
      ASSERT_EQ(r.size(), 15u);
      EXPECT_EQ(r[0], 0x11);
      EXPECT_EQ(static_cast<uint32_t>(Le32(r, 1)), op.shortRecords[i][0]) << "record " << i;
      EXPECT_EQ(static_cast<uint32_t>(Le32(r, 5)), static_cast<uint32_t>(op.shortRecords[i][1])) << "record " << i;
      EXPECT_EQ(Le32(r, 9), op.shortRecords[i][2]) << "record " << i;
      // The check is the plain sum of the first 13 bytes, stored low byte first. For the first
      // SendLaserMin record the header gives 17, the id 1034 gives 10 + 4 and the value gives 62,
      // so the sum is 93. Thirteen bytes reach at most 3315, so the modulo changes nothing here.
      unsigned sum = 0;
      for (size_t k = 0; k < 13; ++k) sum += r[k];
      EXPECT_EQ(static_cast<unsigned>(r[13] | r[14] << 8), sum % 65536) << "record " << i;
    }
  }
}

TEST_F(SenderTest, SendQueuesOnlyAtVersionsZeroAndOne) {
  auto sender = MakeSender();
  sender->Send(1, 1033, 7, -7);  // version 2: nothing
  EXPECT_EQ(sender->QueuedRecords(), 0u);
  sender->SetVersion(0);
  // All bits set in a shows that it crosses the wire as 32 unsigned bits. The header 0x02 of the
  // first arrival shows that the version 2 call left nothing ahead of it.
  sender->Send(2, 1033, 0xFFFFFFFFu, -7);
  const auto records = peer.ReceiveRecords(1);
  ASSERT_EQ(records.size(), 1u);
  const Bytes& r = records[0];
  ASSERT_EQ(r.size(), 15u);
  EXPECT_EQ(r[0], 0x02);
  EXPECT_EQ(Le32(r, 1), 1033);
  EXPECT_EQ(static_cast<uint32_t>(Le32(r, 5)), 0xFFFFFFFFu);
  EXPECT_EQ(Le32(r, 9), -7);
  EXPECT_TRUE(peer.Receive(100).empty());
}

TEST_F(SenderTest, HeaderTakesTheLowNibblesAndHigherVersionsQueueNothing) {
  struct Case {
    unsigned char version;
    unsigned char channel;
    int header;      // -1: nothing is sent
    size_t records;  // of one SendLaserInc
  };
  auto sender = MakeSender();
  // Version 2 and channel 0x13 give 0x23, from the low nibbles 2 and 3. Version 0x10 counts as 0,
  // so one SendLaserInc becomes two short records with header 0x04. Versions 3 and 0x0F are above
  // 2 and give none.
  for (const Case& c : {Case{2, 0x13, 0x23, 1}, Case{0x12, 1, 0x21, 1}, Case{0x10, 4, 0x04, 2}, Case{3, 1, -1, 0},
                        Case{0x0F, 0, -1, 0}}) {
    SCOPED_TRACE(testing::Message() << "version " << int(c.version) << " channel " << int(c.channel));
    sender->SetVersion(c.version);
    sender->SendLaserInc(c.channel, 99, 0);
    if (c.header < 0) {
      for (const OpCase& op : OpCases()) op.call(*sender);
      sender->Send(1, 1025, 0, 0);
    }
    sender->SetVersion(2);
    // Queued last, so when it arrives as the final record, whatever the calls before it queued has
    // been counted too.
    sender->SendLaserMin(0, 1234, 0);  // marker
    const auto records = peer.ReceiveRecords(c.records + 1);
    ASSERT_EQ(records.size(), c.records + 1);
    for (size_t i = 0; i < c.records; ++i) EXPECT_EQ(records[i][0], c.header);
    EXPECT_EQ(records.back()[2], 35);
    EXPECT_EQ(Le32(records.back(), 3), 1234);
    EXPECT_TRUE(peer.Receive(30).empty());
  }
  // A job at a high version still drops the backlog (its only effect).
  sender->SetVersion(3);
  sender->SendJob(0, RECT{}, CSize{});
  EXPECT_EQ(sender->QueuedRecords(), 0u);
}

TEST_F(SenderTest, ValuesAreTruncatedTowardZeroAndClampedToInt32) {
  auto sender = MakeSender();
  // Arguments come as x, y1, y2, y3, y4 but are read back as x, y3, y4, y1, y2. 1e12 and -1e12 lie
  // beyond int32 and land on its limits; -0.9 becomes 0 and 2.999 becomes 2.
  sender->SendDatastrip(0, 0, 1e12, -1e12, std::numeric_limits<double>::quiet_NaN(), -0.9, 2.999);
  const auto records = peer.ReceiveRecords(1);
  ASSERT_EQ(records.size(), 1u);
  const Bytes& r = records[0];
  EXPECT_EQ(Le32(r, 3), std::numeric_limits<int32_t>::max());   // x
  EXPECT_EQ(Le32(r, 7), 0);                                      // y3
  EXPECT_EQ(Le32(r, 11), 2);                                     // y4
  EXPECT_EQ(Le32(r, 15), std::numeric_limits<int32_t>::min());   // y1
  EXPECT_EQ(Le32(r, 19), 0);                                     // y2: NaN
}

TEST_F(SenderTest, ElevenRecordsGoAsTenAndAboutFiftyMillisecondsLaterOne) {
  GatedPacer gate;
  auto sender = MakeSender(&gate);
  sender->SendLaserMin(0, -1, 0);  // the send thread then waits in its pause
  ASSERT_EQ(peer.Receive().size(), 27u);
  // From here the send thread is held in its pause, so the eleven records pile up in the queue
  // untouched.
  ASSERT_TRUE(gate.WaitEntered(1));
  for (int32_t n = 0; n < 11; ++n) sender->SendLaserMin(0, n, 0);
  gate.Open();
  const Bytes first = peer.Receive();
  const auto t1 = std::chrono::steady_clock::now();
  const Bytes second = peer.Receive();
  const auto t2 = std::chrono::steady_clock::now();
  ASSERT_EQ(first.size(), 270u);
  ASSERT_EQ(second.size(), 27u);
  const auto records = StripViewerPeer::Split(first);
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(Le32(records[i], 3), static_cast<int32_t>(i));
  EXPECT_EQ(Le32(second, 3), 10);
  // The 50 ms pause can start before the test stamps t1, so the measured gap may come out shorter;
  // 40 leaves room for that.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(t2 - t1).count(), 40);
  const auto sleeps = gate.Sleeps();
  // One sleep follows the lone first record and one the batch of ten. A third, after the last
  // record, may or may not be noted yet, hence the lower bound.
  ASSERT_GE(sleeps.size(), 2u);
  for (int64_t ms : sleeps) EXPECT_EQ(ms, CPellucidSender::kSendPauseMs);
}

TEST_F(SenderTest, ANewJobDropsABacklogOfMoreThanFive) {
  struct Case {
    int backlog;
    size_t arriving;  // records that reach the viewer, the job last
  };
  // Six queued records exceed the limit of five and go, leaving the job alone. Five stay, and the
  // job makes six.
  for (const Case& c : {Case{6, 1}, Case{5, 6}}) {
    SCOPED_TRACE(c.backlog);
    GatedPacer gate;
    auto sender = MakeSender(&gate);
    sender->SendLaserMin(0, -1, 0);
    ASSERT_EQ(peer.Receive().size(), 27u);
    ASSERT_TRUE(gate.WaitEntered(1));
    for (int32_t n = 0; n < c.backlog; ++n) sender->SendLaserMin(0, n, 0);
    sender->SendJob(0, RECT{0, 10, 100, 60}, CSize{1, 2});
    // Exact because the send thread is held at the gate and cannot take records meanwhile.
    EXPECT_EQ(sender->QueuedRecords(), c.arriving);
    gate.Open();
    const auto records = peer.ReceiveRecords(c.arriving);
    ASSERT_EQ(records.size(), c.arriving);
    EXPECT_EQ(records.back()[2], 0);  // the job
    EXPECT_TRUE(peer.Receive(100).empty());
  }
}

TEST_F(SenderTest, TheDestructorEndsTheSendThreadAtOnce) {
  // The library's own pacer: the exit request cuts its pause short.
  auto sender = std::make_unique<CPellucidSender>(PellucidEndpoint{"127.0.0.1", peer.Port()});
  sender->SendLaserMin(0, 1, 2);
  ASSERT_EQ(peer.Receive().size(), 27u);
  const auto start = std::chrono::steady_clock::now();
  sender.reset();
  // 500 ms is well under both the 1000 ms queue wait and the 2000 ms end bound, so a destructor
  // that sat out either would fail.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
            500);
}

// Uses no fixture pacer: the instance outlives the test and would be left with a dangling pointer.
// GetInstance gives it the default one.
TEST(PellucidSenderInstance, OneInstanceWhoseDestinationTheProcessSets) {
  StripViewerPeer first, second;
  EXPECT_FALSE(CPellucidSender::SetDestination("localhost", first.Port()));
  EXPECT_FALSE(CPellucidSender::SetDestination("127.0.0.300", first.Port()));
  EXPECT_FALSE(CPellucidSender::SetDestination("127.0.0.1", 0));
  // Stored before this test first calls GetInstance, so an instance made there starts with it; the
  // later change reaches the existing instance through Redirect.
  ASSERT_TRUE(CPellucidSender::SetDestination("127.0.0.1", first.Port()));
  CPellucidSender* sender = CPellucidSender::GetInstance();
  ASSERT_NE(sender, nullptr);
  EXPECT_EQ(CPellucidSender::GetInstance(), sender);
  EXPECT_EQ(sender->GetVersion(), 2);
  sender->SendLaserMax(1, 5, 6);
  ASSERT_EQ(first.Receive().size(), 27u);
  // A later destination applies to the instance at once; a refused one changes nothing.
  ASSERT_TRUE(CPellucidSender::SetDestination("127.0.0.1", second.Port()));
  EXPECT_FALSE(CPellucidSender::SetDestination("not an address", first.Port()));
  sender->SendLaserMax(1, 7, 8);
  const Bytes datagram = second.Receive();
  ASSERT_EQ(datagram.size(), 27u);
  EXPECT_EQ(Le32(datagram, 3), 7);
  // Silence at the first viewer shows that the accepted change took hold and that the refused one,
  // which named the first port, did not.
  EXPECT_TRUE(first.Receive(100).empty());
}

}  // namespace
