// ORVIX_CONCURRENCY_TEST: connection threads, command threads and the init mutex also run under ThreadSanitizer.
// Message header, replies and dispatch end to end: the GUI-protocol client talks to the
// real listeners, the Kommunikator and its MessageProcessor.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/guilink/GuiDispatch.h"
#include "app/Kommunikator.h"
#include "platform/Event.h"
#include "platform/Waitable.h"
#include "tests/support/LinkHarness.h"

namespace {

using Clock = std::chrono::steady_clock;
using guiclient::Message;

bool WaitUntil(const std::function<bool()>& condition, int64_t timeoutMs = 5000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

Message Command(int32_t msgID, int32_t code, std::vector<std::string> elements = {}) {
  Message m;
  m.msgID = msgID;
  m.code = code;
  m.elements = std::move(elements);
  return m;
}

// Test commands beside the program's codes: 1111 counts its runs (work before the
// acknowledgement), 1112 throws Error 700, 1113 waits at a gate (alertably, so the
// program's end can stop it) before it lets the acknowledgement go, 1114 records its
// elements and waits at the gate after the acknowledgement.
// Counts a waiter for its scope, also when the wait ends by the thread's exit request.
struct Waiting {
  explicit Waiting(std::atomic<int>& count) : count_(count) { ++count_; }
  ~Waiting() { --count_; }
  std::atomic<int>& count_;
};

struct TestCommands {
  std::atomic<int> runs{0};
  platform::Event gate{platform::Event::Reset::Manual};
  std::atomic<int> gateWaiters{0};
  std::mutex mutex;
  std::vector<std::string> elements;

  std::shared_ptr<const DispatchTable> Table() {
    auto table = std::make_shared<DispatchTable>();
    AddCoordinatorHandlers(*table);
    using Signal = DispatchTable::Signal;
    table->AddCommand(1111, Signal::AfterWork, [this](CommandContext&) { ++runs; });
    table->AddCommand(1112, Signal::AfterWork, [](CommandContext&) { throw Error(700, "test", Error::FATAL); });
    table->AddCommand(1113, Signal::AfterWork, [this](CommandContext&) {
      Waiting waiting(gateWaiters);
      platform::WaitOne(gate, 10000, true);
    });
    table->AddCommand(1114, Signal::BeforeWork, [this](CommandContext& c) {
      {
        std::lock_guard lock(mutex);
        for (std::string e = c.PopText(); !e.empty(); e = c.PopText()) elements.push_back(e);
      }
      Waiting waiting(gateWaiters);
      platform::WaitOne(gate, 10000, true);
    });
    return table;
  }
};

class GuiMessagesTest : public ::testing::Test {
 protected:
  explicit GuiMessagesTest(uint32_t maxCommands = 32) {
    LinkHarness::Config config;
    config.dispatch = commands_.Table();
    config.maxCommandThreads = maxCommands;
    harness_ = std::make_unique<LinkHarness>(config);
  }
  ~GuiMessagesTest() override {
    commands_.gate.Set();
    harness_.reset();
  }

  guiclient::Reply Request(guiclient::Client& client, const Message& message) {
    std::string error;
    auto reply = client.Request(message, &error);
    EXPECT_TRUE(reply.has_value()) << error;
    return reply.value_or(guiclient::Reply{});
  }

  TestCommands commands_;
  std::unique_ptr<LinkHarness> harness_;
};

TEST_F(GuiMessagesTest, AcknowledgementOfACommand) {
  auto client = harness_->Connect();
  ASSERT_TRUE(client);
  Message m = Command(7, 1540);
  m.head = 0;
  m.version = 408;
  const guiclient::Reply reply = Request(*client, m);
  ASSERT_EQ(harness_->K().GetVersionText().size(), 18u);
  EXPECT_EQ(reply.raw.substr(0, 9), "     100;");
  EXPECT_EQ(reply.checksum, guiclient::Adler("     100;"));
  EXPECT_EQ(reply.raw.size(), 100u);
  EXPECT_EQ(reply.raw.substr(92), "n;KZ-EOT");
  EXPECT_EQ(reply.versionText, harness_->K().GetVersionText());
  EXPECT_EQ(reply.msgID, 7);
  EXPECT_EQ(reply.code, 1540);
  EXPECT_EQ(reply.head, 0);
  EXPECT_EQ(reply.version, 408);
  EXPECT_EQ(reply.count, 0);
}

TEST_F(GuiMessagesTest, RepeatedMessageIdIsRefusedButAcknowledged) {
  auto client = harness_->Connect();
  ASSERT_TRUE(client);
  struct Step {
    Message message;
    int runsAfter;
  } steps[] = {
      {Command(-1, 1111), 0},  // the first message after start with id -1 repeats the initial id
      {Command(5, 1111), 1},   {Command(5, 1111), 1},  // repeated
      {Command(6, 5999), 1},   {Command(6, 1111), 1},  // a query's id counts too
      {Command(5, 1111), 2},   // the id two messages back runs again
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.message.msgID);
    const guiclient::Reply reply = Request(*client, step.message);
    EXPECT_EQ(reply.code, step.message.code) << "acknowledged with its own code";
    EXPECT_EQ(reply.msgID, step.message.msgID);
    EXPECT_EQ(commands_.runs.load(), step.runsAfter) << "work before the acknowledgement is done when it arrives";
  }
  EXPECT_EQ(LinkHarness::CountReports(2029, "Command was repeated (lastMsgID == ch.msgID). Cancel executing of the "
                                            "command: " + Command(5, 1111).Text()),
            1);
  EXPECT_EQ(LinkHarness::CountReports(2029, "Command was repeated"), 3);
}

TEST_F(GuiMessagesTest, BothPortsShareThePreviousMessageId) {
  auto first = harness_->Connect(0);
  auto second = harness_->Connect(1);
  ASSERT_TRUE(first && second);
  Request(*first, Command(9, 1111));
  Request(*second, Command(9, 1111));
  EXPECT_EQ(commands_.runs.load(), 1);
}

TEST_F(GuiMessagesTest, UnknownCodesAndShortTextsAreAcknowledged) {
  auto client = harness_->Connect();
  ASSERT_TRUE(client);
  EXPECT_EQ(Request(*client, Command(1, 5999)).code, 5999);
  EXPECT_EQ(Request(*client, Command(2, 4999)).code, 4999);
  std::string error;
  auto reply = client->Request(std::string("short"), &error);
  ASSERT_TRUE(reply) << error;
  EXPECT_EQ(reply->code, 0) << "a text without header is the ignored command 0";
  EXPECT_EQ(reply->msgID, 0);
}

TEST_F(GuiMessagesTest, FailingCommandIsReportedWithItsCode) {
  auto client = harness_->Connect();
  ASSERT_TRUE(client);
  const auto before = Clock::now();
  harness_->K().GetMessageProcessor().SetStartWaits(100, 100);
  EXPECT_EQ(Request(*client, Command(3, 1112)).code, 1112);
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(2));
  EXPECT_TRUE(WaitUntil([] {
    return LinkHarness::CountReports(1802, "Aborting the execution of user command 1112 after an application error: 700") ==
           1;
  }));
  EXPECT_EQ(LinkHarness::CountReports(1204), 2) << "a command that fails before its signal is waited for";
}

TEST_F(GuiMessagesTest, StartWaitsWarnAndALateSignalReleasesNoOtherMessage) {
  auto client = harness_->Connect();
  ASSERT_TRUE(client);
  MessageProcessor& processor = harness_->K().GetMessageProcessor();
  processor.SetStartWaits(50, 100);
  const auto before = Clock::now();
  const guiclient::Reply late = Request(*client, Command(20, 1113));
  EXPECT_EQ(late.code, 1113);
  EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(140));
  EXPECT_EQ(LinkHarness::CountReports(1204, "Command execution not started after 10 seconds."), 1);
  EXPECT_EQ(LinkHarness::CountReports(1204, "Command execution not started after 30 seconds."), 1);
  for (const Error& e : TestEnvironment::ListEntries(1204))
    EXPECT_EQ(e.GetLevel(), e.GetInfo().find("10 seconds") != std::string::npos ? Error::INFO : Error::WARNING);

  // The next command waits for its own signal; the first one's late signal must not release it.
  processor.SetStartWaits(5000, 5000);
  ASSERT_TRUE(client->Send(guiclient::Frame(Command(21, 1113).Text())));
  ASSERT_TRUE(WaitUntil([&] { return commands_.gateWaiters.load() == 2; }));
  commands_.gate.Set();  // both commands go on; only the second one's signal counts for it
  std::string error;
  auto reply = client->ReadReply(&error);
  ASSERT_TRUE(reply) << error;
  EXPECT_EQ(reply->msgID, 21);
  EXPECT_EQ(LinkHarness::CountReports(1204), 2) << "the second command was not warned about";
}

TEST_F(GuiMessagesTest, CommandBodyElementsReachTheCommand) {
  auto client = harness_->Connect();
  ASSERT_TRUE(client);
  Request(*client, Command(30, 1114, {"abc", "de;f", std::string(2000, 'g')}));
  // The acknowledgement comes before the work: wait for the command to reach its gate.
  ASSERT_TRUE(WaitUntil([&] { return commands_.gateWaiters.load() == 1; }));
  commands_.gate.Set();
  ASSERT_TRUE(WaitUntil([&] { return commands_.gateWaiters.load() == 0; }));
  std::lock_guard lock(commands_.mutex);
  EXPECT_EQ(commands_.elements, (std::vector<std::string>{"abc", "de;f", std::string(2000, 'g')}));
}

TEST_F(GuiMessagesTest, ProvisionalStatusPollAnswersWithAndWithoutMachine) {
  auto client = harness_->Connect();
  ASSERT_TRUE(client);
  Message poll;
  poll.msgID = 40;
  poll.code = 5000;
  guiclient::Reply reply = Request(*client, poll);
  EXPECT_EQ(reply.code, 5043) << "no machine: failure code";
  ASSERT_EQ(reply.count, 1);
  EXPECT_EQ(reply.elements[0].substr(0, 12), "       3;408");

  Request(*client, Command(41, 1310));  // Init through the GUI
  ASSERT_TRUE(WaitUntil([&] { return harness_->K().GetMachine() != nullptr && !harness_->K().IsInitRunning(); }));
  poll.msgID = 42;
  reply = Request(*client, poll);
  EXPECT_EQ(reply.code, 5000);
  EXPECT_EQ(reply.msgID, 42);
  ASSERT_EQ(reply.count, 1);
  EXPECT_GT(reply.raw.size(), static_cast<size_t>(reply.length)) << "the body is not counted in L";
}

TEST_F(GuiMessagesTest, ShutdownForExitEndsRunningCommandsBeforeTheMachineGoes) {
  ASSERT_TRUE(harness_->K().Init());
  auto client = harness_->Connect();
  ASSERT_TRUE(client);
  Request(*client, Command(50, 1114));
  ASSERT_TRUE(WaitUntil([&] { return commands_.gateWaiters.load() == 1; }));
  EXPECT_EQ(harness_->K().GetMessageProcessor().RunningCommandCount(), 1);
  const auto before = Clock::now();
  EXPECT_TRUE(harness_->K().ShutdownForExit());
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(2));
  EXPECT_EQ(harness_->K().GetMessageProcessor().RunningCommandCount(), 0);
  EXPECT_EQ(commands_.gateWaiters.load(), 0) << "the command was asked to end and did";
  EXPECT_TRUE(harness_->MachineLogs().at(0)->Contains("Machine.Destroyed()"));
  EXPECT_TRUE(TestEnvironment::ListEntries(736).empty());

  // Commands that arrive after the end began are refused, and still acknowledged.
  EXPECT_EQ(Request(*client, Command(51, 1111)).code, 1111);
  EXPECT_EQ(commands_.runs.load(), 0);
  EXPECT_EQ(LinkHarness::CountReports(1204, "the program is ending"), 1);
}

class GuiMessagesBoundTest : public GuiMessagesTest {
 protected:
  GuiMessagesBoundTest() : GuiMessagesTest(2) {}
};

TEST_F(GuiMessagesBoundTest, CommandsBeyondTheBoundAreRefusedWithAReport) {
  auto client = harness_->Connect();
  ASSERT_TRUE(client);
  Request(*client, Command(60, 1114));
  Request(*client, Command(61, 1114));
  ASSERT_TRUE(WaitUntil([&] { return commands_.gateWaiters.load() == 2; }));
  EXPECT_EQ(Request(*client, Command(62, 1111)).code, 1111);
  EXPECT_EQ(commands_.runs.load(), 0);
  EXPECT_EQ(LinkHarness::CountReports(1204, "Command 1111 refused: 2 user commands are still running."), 1);

  commands_.gate.Set();
  ASSERT_TRUE(WaitUntil([&] { return harness_->K().GetMessageProcessor().RunningCommandCount() == 0; }));
  Request(*client, Command(63, 1111));
  EXPECT_EQ(commands_.runs.load(), 1) << "ended threads free their places";
}

}  // namespace
