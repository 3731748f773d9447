// The machine's part of the status over the real GUI link: the GUI's machine hands its
// status to a machine on the abstract base with one fake head and its health watch.
// ORVIX_CONCURRENCY_TEST: two GUI connections poll while the watch runs and the red lamp
// is switched from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/StatusRecords.h"
#include "machine/HealthWatch.h"
#include "tests/support/FakeExposureHead.h"
#include "tests/support/LinkHarness.h"
#include "tests/support/ManualPacer.h"
#include "tests/support/TestMachine.h"

namespace {

class FailingHead : public FakeExposureHead {
 public:
  using FakeExposureHead::FakeExposureHead;
  float GetDMDTemp() override {
    if (fail.exchange(false)) throw std::runtime_error("sensor");
    return 25.0f;
  }
  std::atomic<bool> fail{false};
};

// Reads the status element item by item: elements ("%8d;" text ";") and tokens ("x;").
class Items {
 public:
  explicit Items(std::string text) : text_(std::move(text)) {}
  std::string Element() {
    const size_t n = std::stoul(text_.substr(at_, 8));
    std::string value = text_.substr(at_ + 9, n);
    at_ += 9 + n + 1;
    return value;
  }
  std::string Token() {
    const size_t end = text_.find(';', at_);
    std::string value = text_.substr(at_, end - at_);
    at_ = end + 1;
    return value;
  }

 private:
  std::string text_;
  size_t at_ = 0;
};

struct HeadItems {
  std::string health;
  std::string focus;
};
struct StatusItems {
  std::vector<HeadItems> heads;
  std::string statusBits;
};

StatusItems Parse(const std::string& text) {
  Items items(text);
  StatusItems out;
  items.Element();  // version
  items.Element();  // plate temperature
  for (int h = 0; h < 2; ++h) {
    items.Element();
    items.Element();
    for (int t = 0; t < 8; ++t) items.Token();  // output/state, active, lamp, C, B, A, E, D
    items.Element();
    items.Element();
    items.Element();  // positions, hours
    HeadItems head;
    head.health = items.Element();
    head.focus = items.Element();
    items.Token();  // motors ready
    out.heads.push_back(head);
  }
  items.Token();  // vacuum disabled
  out.statusBits = items.Element();
  return out;
}

class MachineStatusLinkTest : public ::testing::Test {
 protected:
  static LinkHarness::Config Config() {
    LinkHarness::Config config;
    config.meterStartDelayMs = 3'600'000;
    return config;
  }
  MachineStatusLinkTest() : h(Config()) {
    machine.heads = {&head0};
    h.OnMachine([this](FakeMachine& fake) {
      fake.SetStatusHook([this](MACHINESTATUSSTRUCT& s) { machine.GetStatus(s); });
      fake.SetClearEventsHook([this](const MACHINESTATUSSTRUCT& s) { machine.ClearReportedStatusEvents(s); });
    });
    EXPECT_TRUE(h.K().Init());
    client = h.Connect();
    Poll();
    ErrorList::Instance().Clear();
  }
  ~MachineStatusLinkTest() override {
    client.reset();
    h.ReleaseKommunikator();
    machine.StopHealthStatusThread();
  }

  guiclient::Reply Poll(guiclient::Client* via = nullptr) {
    guiclient::Message m;
    m.msgID = ++msgID;
    m.code = 5000;
    m.version = 408;
    std::string error;
    auto reply = (via != nullptr ? via : client.get())->Request(m, &error);
    EXPECT_TRUE(reply) << error;
    return reply ? *reply : guiclient::Reply{};
  }
  StatusItems PollItems() {
    const guiclient::Reply reply = Poll();
    EXPECT_EQ(reply.code, 5000);
    if (reply.elements.empty()) return {};
    return Parse(reply.elements.at(0));
  }
  void BuildWatch() {
    HealthWatch::Parts parts;
    parts.machine = &machine;
    parts.pacer = &pacer;
    machine.BuildHealthWatch(std::move(parts));
  }

  LinkHarness h;
  ManualPacer pacer{h.Env().Clock(), ManualPacer::Mode::Step};
  FailingHead head0{0};
  std::unique_ptr<StatusTestMachine> holder = std::make_unique<StatusTestMachine>();
  StatusTestMachine& machine = *holder;
  std::unique_ptr<guiclient::Client> client;
  std::atomic<int32_t> msgID{700};
};

TEST_F(MachineStatusLinkTest, OneHeadAndTheWatchsValuesOnceValid) {
  head0.focusState = 1;
  head0.lightSource.coolingDown = true;
  BuildWatch();
  StatusItems before = PollItems();
  ASSERT_EQ(before.heads.size(), 2u);
  EXPECT_EQ(before.heads[0].health, "0");  // not valid yet
  EXPECT_EQ(before.heads[0].focus, "1");
  EXPECT_EQ(before.heads[1].health, "-1");  // no second head
  EXPECT_EQ(before.heads[1].focus, "3");
  EXPECT_EQ(before.statusBits, "0");
  machine.AutomationSide().GetHealthWatch()->RunCycle();
  StatusItems after = PollItems();
  ASSERT_EQ(after.heads.size(), 2u);
  EXPECT_EQ(after.heads[0].health, "64");
}

TEST_F(MachineStatusLinkTest, AMachineEventGoesOutOnceAndAFailingSensorCostsOnePoll) {
  machine.Status().RaiseMachineEvent(false);
  EXPECT_EQ(PollItems().statusBits, "16");
  EXPECT_EQ(PollItems().statusBits, "0");

  head0.fail = true;
  const guiclient::Reply failed = Poll();
  EXPECT_EQ(failed.code, 5043);
  // The report goes out with the empty answer, once; the next answer is whole again.
  const auto reports = [](const guiclient::Reply& reply) {
    int n = 0;
    for (size_t i = 1; i < reply.elements.size(); ++i)
      n += reply.elements[i].find("Error in 'Machine::GetStatus'. Position: 10, GetLastError: ") != std::string::npos;
    return n;
  };
  EXPECT_EQ(reports(failed), 1);
  const guiclient::Reply next = Poll();
  EXPECT_EQ(next.code, 5000);
  ASSERT_FALSE(next.elements.empty());
  EXPECT_EQ(reports(next), 0);

  StatusItems items = Parse(next.elements[0]);
  ASSERT_EQ(items.heads.size(), 2u);
  EXPECT_EQ(items.heads[1].focus, "3");
}

TEST_F(MachineStatusLinkTest, TwoConnectionsPollWhileTheWatchRuns) {
  HealthWatch::Parts parts;
  parts.machine = &machine;
  parts.pacer = &pacer;
  parts.lamps = &machine.AutomationSide().Lamps();
  machine.StartHealthStatusThread(std::move(parts));
  auto second = h.Connect(1);
  std::atomic<bool> run{true};
  std::thread lamp([&] {
    for (int i = 0; run; ++i) machine.SetRedLamp(i % 2 == 0);
  });
  std::thread other([&] {
    for (int i = 0; i < 20; ++i) Poll(second.get());
  });
  for (int i = 0; i < 20; ++i) {
    head0.lightSource.coolingDown = i % 2 == 0;
    EXPECT_EQ(Poll().code, 5000);
  }
  other.join();
  run = false;
  lamp.join();
  machine.StopHealthStatusThread();
  EXPECT_EQ(LinkHarness::CountReports(736, ""), 0);
}

}  // namespace
