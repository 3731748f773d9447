// ORVIX_CONCURRENCY_TEST: receive and message threads run beside the test's sends.
// Records reach the receiver over real UDP on loopback, from the library's sender or as
// hand-made datagrams from a raw socket.
#include "pellucidcom/CPellucidReceiver.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "pellucidcom/CPellucidReceiverSocket.h"
#include "pellucidcom/CPellucidSender.h"
#include "pellucidcom/INotifyObject.h"
#include "platform/Clock.h"
#include "platform/DrivePacer.h"
#include "tests/support/StripViewerPeer.h"

namespace {

using Bytes = StripViewerPeer::Bytes;

// Notes every callback as one line of text.
class Recorder : public INotifyObject {
 public:
  void OnRecord(int size, const void* record) override {
    const auto* b = static_cast<const uint8_t*>(record);
    std::string text = "OnRecord(" + std::to_string(size);
    // The bytes follow the size as decimal numbers, a colon before the first and a space before
    // the others.
    for (int i = 0; i < size; ++i) text += (i == 0 ? ":" : " ") + std::to_string(b[i]);
    Note(text + ")");
  }
  void OnJob(unsigned char c, RECT j, CSize s) override {
    // The values widen to int64_t, so the unsigned char channel is printed as a number and not as
    // a character.
    Note(Text("OnJob", {c, j.left, j.top, j.right, j.bottom, s.cx, s.cy}));
  }
  void OnDatastrip(unsigned char c, unsigned char f, int32_t x, int32_t y1, int32_t y2, int32_t y3,
                   int32_t y4) override {
    Note(Text("OnDatastrip", {c, f, x, y1, y2, y3, y4}));
  }
  void OnCurvestrip(unsigned char c, unsigned char f, int32_t p1, int32_t p2, int32_t p3) override {
    Note(Text("OnCurvestrip", {c, f, p1, p2, p3}));
  }
  void OnSyncstrip(unsigned char c, unsigned char f, int32_t p1, int32_t p2, int32_t p3) override {
    Note(Text("OnSyncstrip", {c, f, p1, p2, p3}));
  }
  void OnHeadpositionstrip(unsigned char c, unsigned char f, int32_t p1, int32_t p2, int32_t p3) override {
    Note(Text("OnHeadpositionstrip", {c, f, p1, p2, p3}));
  }
  void OnMeasurestrip(unsigned char c, unsigned char f, int32_t p1, int32_t p2, int32_t p3) override {
    Note(Text("OnMeasurestrip", {c, f, p1, p2, p3}));
  }
  void OnFocusFix(unsigned char c, unsigned char f, unsigned char fixed, int32_t p1, int32_t p2) override {
    Note(Text("OnFocusFix", {c, f, fixed, p1, p2}));
  }
  void OnNrbTrigger(unsigned char c, int32_t p1, int32_t p2, unsigned char code) override {
    Note(Text("OnNrbTrigger", {c, p1, p2, code}));
  }
  void OnLaserMin(unsigned char c, int32_t p1, int32_t p2) override { Note(Text("OnLaserMin", {c, p1, p2})); }
  void OnLaserMax(unsigned char c, int32_t p1, int32_t p2) override { Note(Text("OnLaserMax", {c, p1, p2})); }
  void OnLaserInc(unsigned char c, int32_t p1, int32_t p2) override { Note(Text("OnLaserInc", {c, p1, p2})); }
  void OnLaserDec(unsigned char c, int32_t p1, int32_t p2) override { Note(Text("OnLaserDec", {c, p1, p2})); }
  void OnLaserStrobe(unsigned char c, int32_t p1, int32_t p2) override {
    Note(Text("OnLaserStrobe", {c, p1, p2}));
  }

  // The calls so far once there are count of them (fewer after timeoutMs).
  std::vector<std::string> Wait(size_t count, int64_t timeoutMs = 5000) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return calls_.size() >= count; });
    return calls_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 protected:
  // Runs on a message thread, with the receiver's lock held. Virtual so that the recorders below
  // can throw or block inside a callback.
  virtual void Note(const std::string& call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    changed_.notify_all();
  }

 private:
  static std::string Text(const char* name, std::initializer_list<int64_t> values) {
    std::string text = std::string(name) + "(";
    bool first = true;
    for (int64_t v : values) {
      text += (first ? "" : ",") + std::to_string(v);
      first = false;
    }
    return text + ")";
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
};

// The buffer has room for the longer form; ToWire returns the bytes used, 15 for a short record
// and 27 for a long one.
Bytes Wire(const MSGDATA& record) {
  uint8_t buffer[pellucid::kLongRecordSize];
  const size_t n = record.ToWire(buffer);
  return Bytes(buffer, buffer + n);
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A well-formed 27-byte record whose p1 tells it apart in the expected calls.
Bytes LaserMin(unsigned char channel, int32_t p1) { return Wire(MSGDATA::Long(2, channel, 0, 35, p1, 0)); }
// A 15-byte version 1 record with its check, for tests that go through OnRecord or spoil the
// record first.
Bytes Short(unsigned char channel, uint32_t id, uint32_t a, int32_t b) {
  return Wire(MSGDATA::Short(1, channel, id, a, b));
}

class ReceiverTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so tests running side by side do not collide. Only
  // channel 1 gets an object here; a test that needs channel 0 registers its own.
  ReceiverTest() : receiver(PellucidEndpoint{"127.0.0.1", 0}), pacer(clock) {
    EXPECT_EQ(receiver.SetNotifyObject(1, &recorder), 0);
  }
  uint16_t Port() { return receiver.Socket().Port(); }
  std::unique_ptr<CPellucidSender> MakeSender() {
    return std::make_unique<CPellucidSender>(PellucidEndpoint{"127.0.0.1", Port()}, &pacer);
  }
  // Sends datagram, then a marker datagram; the calls the first gave (the marker's is
  // checked and left out).
  std::vector<std::string> CallsOf(const Bytes& datagram) {
    recorder.Clear();
    EXPECT_TRUE(peer.SendTo(Port(), datagram));
    // The marker goes to the same channel, hence through the same queue and message thread, so its
    // callback comes after those of the datagram under test. That shows when the datagram is done
    // even if it gives no calls.
    EXPECT_TRUE(peer.SendTo(Port(), LaserMin(1, 777)));
    std::vector<std::string> calls;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waits for one more call per round until the last one is the marker. For a datagram giving
    // two calls this ends by n = 3 at the latest, and sooner when several calls are already there.
    for (size_t n = 1; std::chrono::steady_clock::now() < deadline; ++n) {
      calls = recorder.Wait(n, 5000);
      // Fewer calls than asked for means the wait timed out, so the marker is missing.
      if (calls.size() < n) break;
      if (calls.back() == "OnLaserMin(1,777,0)") {
        calls.pop_back();
        return calls;
      }
    }
    ADD_FAILURE() << "the marker did not arrive";
    return calls;
  }

  // Declared before the receiver and so destroyed after it: the message threads are told to end
  // while the object they call still exists. The clock stands before the pacer for the same
  // reason.
  Recorder recorder;
  CPellucidReceiver receiver;
  StripViewerPeer peer;
  platform::ManualClock clock;
  platform::SteppingDrivePacer pacer;
};

TEST_F(ReceiverTest, EverySendOperationComesBackAtItsCallbackInTheSendersOrder) {
  struct Case {
    std::function<void(CPellucidSender&)> call;
    const char* expected;
  };
  // The inputs show what the link does to values: fractions are cut towards zero (10.9 gives 10,
  // -8.2 gives -8), and of the flags only bit 0 arrives (3 gives 1, 2 gives 0). The job rectangle
  // comes back unchanged although it travels as a corner and extents.
  const std::vector<Case> cases = {
      {[](CPellucidSender& s) { s.SendJob(1, RECT{0, 10, 100, 60}, CSize{640, 480}); }, "OnJob(1,0,10,100,60,640,480)"},
      {[](CPellucidSender& s) { s.SendDatastrip(1, 3, 10.9, 1.5, 2.5, 3.5, -4.5); }, "OnDatastrip(1,1,10,1,2,3,-4)"},
      {[](CPellucidSender& s) { s.SendCurvestrip(1, 3, 7.7, -8.2, 9.9); }, "OnCurvestrip(1,1,7,-8,9)"},
      {[](CPellucidSender& s) { s.SendSyncstrip(1, 2, 11, 12, 13); }, "OnSyncstrip(1,0,11,12,13)"},
      {[](CPellucidSender& s) { s.SendHeadpositionstrip(1, 1, 21, 22, 23); }, "OnHeadpositionstrip(1,1,21,22,23)"},
      {[](CPellucidSender& s) { s.SendMeasurestrip(1, 0, -31.9, 32, 33); }, "OnMeasurestrip(1,0,-31,32,33)"},
      {[](CPellucidSender& s) { s.SendFocusFix(1, 1, true, 41.5, -42.5); }, "OnFocusFix(1,1,1,41,-42)"},
      {[](CPellucidSender& s) { s.SendFocusFix(1, 0, false, 43, 44); }, "OnFocusFix(1,0,0,43,44)"},
      {[](CPellucidSender& s) { s.SendNrbTrigger(1, 51.2, 52.8, 200); }, "OnNrbTrigger(1,51,52,200)"},
      {[](CPellucidSender& s) { s.SendLaserMin(1, 61, 62); }, "OnLaserMin(1,61,62)"},
      {[](CPellucidSender& s) { s.SendLaserMax(1, 63, 64); }, "OnLaserMax(1,63,64)"},
      {[](CPellucidSender& s) { s.SendLaserInc(1, 65, 66); }, "OnLaserInc(1,65,66)"},
      {[](CPellucidSender& s) { s.SendLaserDec(1, 67, 68); }, "OnLaserDec(1,67,68)"},
      {[](CPellucidSender& s) { s.SendLaserStrobe(1, 69, -70); }, "OnLaserStrobe(1,69,-70)"},
  };
  auto sender = MakeSender();
  for (const Case& c : cases) c.call(*sender);
  // All cases use channel 1, which has a single message thread, so the calls can be compared by
  // position.
  const auto calls = recorder.Wait(cases.size());
  ASSERT_EQ(calls.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(calls[i], cases[i].expected);
}

TEST_F(ReceiverTest, EachChannelReachesItsOwnObject) {
  Recorder first;
  ASSERT_EQ(receiver.SetNotifyObject(0, &first), 0);
  auto sender = MakeSender();
  sender->SendJob(0, RECT{0, 10, 100, 60}, CSize{3, 4});
  sender->SendLaserMax(1, 5, 6);
  // The channels have separate threads, so each recorder is awaited by itself and no order between
  // the two is assumed.
  EXPECT_EQ(first.Wait(1), std::vector<std::string>{"OnJob(0,0,10,100,60,3,4)"});
  EXPECT_EQ(recorder.Wait(1), std::vector<std::string>{"OnLaserMax(1,5,6)"});
  // Returns once no callback runs, so the local object may go.
  receiver.SetNotifyObject(0, nullptr);
}

TEST_F(ReceiverTest, ADatagramOfTenRecordsGivesTenCallsInOrder) {
  Bytes datagram;
  for (int32_t n = 0; n < 10; ++n) datagram = Concat({datagram, LaserMin(1, n)});
  // Ten records of 27 bytes fill the largest datagram the receiver accepts.
  ASSERT_EQ(datagram.size(), 270u);
  const auto calls = CallsOf(datagram);
  ASSERT_EQ(calls.size(), 10u);
  for (int32_t n = 0; n < 10; ++n) EXPECT_EQ(calls[static_cast<size_t>(n)], "OnLaserMin(1," + std::to_string(n) + ",0)");
}

TEST_F(ReceiverTest, RawDatagramsAreTakenOnlyAsTheWalkAllows) {
  Bytes badCheck = Short(1, 1025, 1, 2);
  // Byte 13 belongs to the check, so one flipped bit spoils it while the 13 bytes it covers stay
  // right.
  badCheck[13] ^= 1;
  Bytes v2Cut = LaserMin(1, 5);
  // Leaves 26 of 27 bytes, a record that would run past the end.
  v2Cut.pop_back();
  Bytes v1Cut = Short(1, 1025, 0, 0);
  v1Cut.pop_back();
  Bytes version3 = LaserMin(1, 6);
  // The high half makes it version 3; the low half keeps channel 1, so the version alone is the
  // reason for the drop.
  version3[0] = 0x31;
  Bytes oversize;
  for (int n = 0; n < 10; ++n) oversize = Concat({oversize, LaserMin(1, 8)});
  // One byte over 270. The ten records in front are well formed, so the empty result shows that
  // the size alone drops the datagram.
  oversize.push_back(0);
  // Fourteen zeros fill the 13 copied bytes up to the 27 that OnRecord gets.
  const std::string zeros = " 0 0 0 0 0 0 0 0 0 0 0 0 0 0";
  struct Case {
    const char* name;
    Bytes datagram;
    std::vector<std::string> calls;
  };
  // In the expected OnRecord text 17 is version 1 with channel 1, 6 4 0 0 is id 1030 with the low
  // byte first, and 253 255 255 255 is -3. A skipped id or a foreign channel lets the walk go on,
  // while a wrong check or version ends it; the records placed behind them show which happened.
  const std::vector<Case> cases = {
      {"a wrong check drops the rest", Concat({LaserMin(1, 1), badCheck, LaserMin(1, 2)}), {"OnLaserMin(1,1,0)"}},
      {"id 1033 is skipped, the next is read", Concat({Short(1, 1033, 1, 2), Short(1, 1030, 0, -3)}),
       {"OnRecord(27:17 6 4 0 0 0 0 0 0 253 255 255 255" + zeros + ")"}},
      {"channel 2 is dropped", Concat({LaserMin(2, 3), LaserMin(0x0F, 3), LaserMin(1, 4)}), {"OnLaserMin(1,4,0)"}},
      {"a cut version-2 record", Concat({LaserMin(1, 9), v2Cut}), {"OnLaserMin(1,9,0)"}},
      {"a cut version-1 record", v1Cut, {}},
      {"version 3 drops the rest", Concat({version3, LaserMin(1, 7)}), {}},
      {"longer than 270 bytes", oversize, {}},
      {"empty", {}, {}},
      {"unknown type", Wire(MSGDATA::Long(2, 1, 0, 21, 1)), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(CallsOf(c.datagram), c.calls) << c.name;
}

TEST_F(ReceiverTest, RandomDatagramsLeaveTheReceiverWorking) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 random(27);
  for (int i = 0; i < 300; ++i) {
    // Lengths run from 0 to 299, so empty datagrams and ones beyond the limit of 270 can both
    // occur.
    Bytes junk(random() % 300);
    for (uint8_t& b : junk) b = static_cast<uint8_t>(random());
    const auto calls = CallsOf(junk);  // the marker after it still arrives
    // A datagram that opens with another version gives nothing at all.
    if (!junk.empty() && (junk[0] >> 4) > 2) {
      EXPECT_TRUE(calls.empty()) << "datagram " << i;
    }
  }
  // After the junk a known job must still come through exactly: top is 60 - 50 = 10 and right is 0
  // + 100 = 100.
  const Bytes job = Wire(MSGDATA::Long(2, 1, 0, 0, 0, 60, -50, 100, 7, 8));
  EXPECT_EQ(CallsOf(job), std::vector<std::string>{"OnJob(1,0,10,100,60,7,8)"});
}

TEST_F(ReceiverTest, NotifyObjectsCanBeReplacedOrRemovedAndOtherChannelsAreRefused) {
  // Channels 2 and -1 have no queue, so registering them fails and leaves channel 1 as it was.
  EXPECT_NE(receiver.SetNotifyObject(2, &recorder), 0);
  EXPECT_NE(receiver.SetNotifyObject(-1, &recorder), 0);
  Recorder other;
  ASSERT_EQ(receiver.SetNotifyObject(1, &other), 0);
  EXPECT_TRUE(peer.SendTo(Port(), LaserMin(1, 1)));
  EXPECT_EQ(other.Wait(1), std::vector<std::string>{"OnLaserMin(1,1,0)"});
  // Once replaced, the former object is called no more; without an object the
  // channel's records are dropped.
  ASSERT_EQ(receiver.SetNotifyObject(1, nullptr), 0);
  EXPECT_TRUE(peer.SendTo(Port(), LaserMin(1, 2)));
  // Waits 100 ms for a second call that must not come; the one call counted is the earlier record.
  EXPECT_EQ(other.Wait(2, 100).size(), 1u);
  EXPECT_TRUE(recorder.Wait(1, 0).empty());
  ASSERT_EQ(receiver.SetNotifyObject(1, &recorder), 0);
  // An empty datagram gives no calls itself, but CallsOf needs its marker to arrive, which proves
  // that channel 1 reaches the recorder again.
  EXPECT_TRUE(CallsOf({}).empty());
  EXPECT_EQ(other.Wait(2, 0).size(), 1u);
}

// Throws on its first call.
class ThrowingRecorder : public Recorder {
 protected:
  void Note(const std::string& call) override {
    // Noted before the throw, so the test can see that the failing call was made.
    Recorder::Note(call);
    if (!thrown_) {
      // Set before throwing, since nothing after the throw runs; otherwise the second call would
      // throw too.
      thrown_ = true;
      throw std::runtime_error("viewer failed");
    }
  }

 private:
  bool thrown_ = false;
};

TEST_F(ReceiverTest, ACallbackThatThrowsDoesNotEndItsChannel) {
  ThrowingRecorder throwing;
  ASSERT_EQ(receiver.SetNotifyObject(1, &throwing), 0);
  // Both records travel in one datagram, so the second can be delivered only if the message thread
  // outlives the exception from the first.
  EXPECT_TRUE(peer.SendTo(Port(), Concat({LaserMin(1, 1), LaserMin(1, 2)})));
  EXPECT_EQ(throwing.Wait(2), (std::vector<std::string>{"OnLaserMin(1,1,0)", "OnLaserMin(1,2,0)"}));
  // Detaches the local object before it is destroyed; the call takes the receiver's lock and so
  // waits for a running callback to finish.
  receiver.SetNotifyObject(1, nullptr);
}

TEST(PellucidReceiverSocket, BindFailuresThrowWithTheReason) {
  // Holds a port chosen by the system, so the binds below meet one that is surely taken.
  CPellucidReceiverSocket first(PellucidEndpoint{"127.0.0.1", 0});
  try {
    CPellucidReceiverSocket second(PellucidEndpoint{"127.0.0.1", first.Port()});
    ADD_FAILURE() << "a second socket bound the same port";
  } catch (const std::runtime_error& e) {
    // The message must name the port, so that a user can tell which endpoint failed.
    EXPECT_NE(std::string(e.what()).find(std::to_string(first.Port())), std::string::npos) << e.what();
  }
  // A host name is refused even though it would resolve: only a dotted address is taken.
  EXPECT_THROW(CPellucidReceiverSocket(PellucidEndpoint{"localhost", 0}), std::runtime_error);
  // The receiver lets its socket's exception through to the caller.
  EXPECT_THROW(CPellucidReceiver(PellucidEndpoint{"127.0.0.1", first.Port()}), std::runtime_error);
}

TEST(PellucidReceiverSocket, TheWalkQueuesRecordsByChannelAndAJobDropsABacklog) {
  // A bare socket has no message threads, so nothing empties the queues and the counts below are
  // exact.
  CPellucidReceiverSocket socket(PellucidEndpoint{"127.0.0.1", 0});
  CMsgList& zero = *socket.GetMsgList(socket.CreateMsgList(0));
  CMsgList& one = *socket.GetMsgList(socket.CreateMsgList(1));
  EXPECT_EQ(socket.GetMsgList(2), nullptr);
  EXPECT_EQ(socket.GetMsgList(-1), nullptr);
  const Bytes job = Wire(MSGDATA::Long(2, 0, 0, 0, 1));
  Bytes eighteen;
  // Eighteen short records of 15 bytes make 270; alternating channels puts nine in each queue.
  for (int n = 0; n < 18; ++n) eighteen = Concat({eighteen, Short(n % 2, 1025, 0, n)});
  ASSERT_EQ(eighteen.size(), 270u);
  EXPECT_EQ(socket.TakeDatagram(eighteen.data(), eighteen.size()), 18u);
  EXPECT_EQ(zero.Count(), 9u);
  EXPECT_EQ(one.Count(), 9u);
  // A job drops a backlog of more than 5 of its own channel only.
  EXPECT_EQ(socket.TakeDatagram(job.data(), job.size()), 1u);
  // Nine waiting records are more than 5, so they go and only the job is left.
  EXPECT_EQ(zero.Count(), 1u);
  EXPECT_EQ(one.Count(), 9u);
  const Bytes five = Concat({LaserMin(0, 1), LaserMin(0, 2), LaserMin(0, 3), LaserMin(0, 4)});
  EXPECT_EQ(socket.TakeDatagram(five.data(), five.size()), 4u);
  EXPECT_EQ(socket.TakeDatagram(job.data(), job.size()), 1u);
  // The first job and four records make 5, which is not more than the limit, so the second job
  // joins them as the sixth.
  EXPECT_EQ(zero.Count(), 6u);
  EXPECT_EQ(socket.TakeDatagram(nullptr, 10), 0u);
}

// Holds its first call until released.
class BlockingRecorder : public Recorder {
 public:
  void Release() {
    std::lock_guard lock(gate_);
    released_ = true;
    opened_.notify_all();
  }

 protected:
  void Note(const std::string& call) override {
    // The call is noted first, so the test can wait until the callback has really been entered
    // before it ends the receiver.
    Recorder::Note(call);
    // A mutex of its own: the base class has released its lock by now, so Wait still works while
    // this call is held.
    std::unique_lock lock(gate_);
    opened_.wait(lock, [&] { return released_; });
  }

 private:
  std::mutex gate_;
  std::condition_variable opened_;
  bool released_ = false;
};

TEST(PellucidReceiverEnd, AReceiverEndsWithinItsBoundAlsoWhenACallbackHangs) {
  BlockingRecorder blocking;
  StripViewerPeer peer;
  auto receiver = std::make_unique<CPellucidReceiver>(PellucidEndpoint{"127.0.0.1", 0});
  ASSERT_EQ(receiver->SetNotifyObject(0, &blocking), 0);
  ASSERT_TRUE(peer.SendTo(receiver->Socket().Port(), Concat({LaserMin(0, 1), LaserMin(0, 2)})));
  // From here the message thread sits inside the callback, holding the receiver's lock, with the
  // second record still to be delivered.
  ASSERT_EQ(blocking.Wait(1).size(), 1u);
  const auto start = std::chrono::steady_clock::now();
  receiver.reset();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // The join of the held message thread uses up its 1000 ms; the receive thread may take at most
  // 2000 ms more.
  EXPECT_LT(took.count(), 3000);
  // Lets the held thread return from the callback; it then sees the cleared running flag and
  // leaves its loop.
  blocking.Release();
  // The held thread finds the receiver gone and calls nothing more.
  EXPECT_EQ(blocking.Wait(2, 200).size(), 1u);
}

TEST(PellucidReceiverEnd, AnIdleReceiverEndsAtOnce) {
  Recorder recorder;
  auto receiver = std::make_unique<CPellucidReceiver>(PellucidEndpoint{"127.0.0.1", 0});
  ASSERT_EQ(receiver->SetNotifyObject(0, &recorder), 0);
  ASSERT_EQ(receiver->SetNotifyObject(1, &recorder), 0);
  const auto start = std::chrono::steady_clock::now();
  receiver.reset();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // The message threads may be in waits of 1000 ms and the receive thread in one of 100 s, so
  // ending within 500 ms shows that the exit request interrupts them.
  EXPECT_LT(took.count(), 500);
}

}  // namespace
