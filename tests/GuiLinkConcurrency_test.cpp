// ORVIX_CONCURRENCY_TEST: also run under ThreadSanitizer.
// GUI clients poll the status on both ports, new clients take over ports from old ones,
// and commands arrive, while Init rebuilds the (fake) machine again and again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "app/interfaces/MachineInterface.h"
#include "tests/support/LinkHarness.h"

namespace {

using guiclient::Client;
using guiclient::Message;

TEST(GuiLinkConcurrency, StatusPollsOnBothPortsWhileInitRebuildsTheMachine) {
  LinkHarness harness;
  ASSERT_TRUE(harness.K().Init());

  std::atomic<bool> stop{false};
  std::atomic<int> polls{0};
  std::atomic<int> answered{0};
  std::atomic<int> badCodes{0};
  std::atomic<int> msgID{1000};

  auto poller = [&](int port) {
    std::unique_ptr<Client> client;
    while (!stop) {
      if (!client) client = harness.Connect(port);
      if (!client) continue;
      Message poll;
      poll.msgID = ++msgID;
      poll.code = 5000;
      ++polls;
      auto reply = client->Request(poll);
      if (!reply) {
        client.reset();  // taken over by another client: connect again
        continue;
      }
      ++answered;
      if (reply->code != 5000 && reply->code != 5043) ++badCodes;
    }
  };
  // Connects afresh for a few polls at a time, ending the connection a poller had.
  auto intruder = [&] {
    for (int round = 0; !stop; ++round) {
      auto client = harness.Connect(round % 2);
      for (int i = 0; client && i < 5 && !stop; ++i) {
        Message poll;
        poll.msgID = ++msgID;
        poll.code = i == 2 ? 1540 : 5000;  // a cancel among the polls
        if (!client->Request(poll)) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };

  std::vector<std::thread> threads;
  threads.emplace_back(poller, 0);
  threads.emplace_back(poller, 1);
  threads.emplace_back(intruder);
  // Several clients: two that stay, one that comes and goes on both ports.

  int inits = 0;
  for (int i = 0; i < 8; ++i) {
    if (harness.K().Init()) ++inits;
    // The status reads the machine while it is there.
    for (int j = 0; j < 3; ++j) {
      if (auto machine = harness.K().GetMachine()) machine->GetHeadCount();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // And an Init through the GUI, on a command thread, while the polls go on.
  // (The connection may be taken over by a poller; the command is sent again then.)
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto commander = harness.Connect(attempt % 2);
    Message init;
    init.msgID = ++msgID;
    init.code = 1310;
    if (commander && commander->Request(init)) break;
  }
  ASSERT_TRUE([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (harness.MachinesBuilt() < 10 || harness.K().IsInitRunning()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }());

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (answered < 200 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  for (auto& t : threads) t.join();

  EXPECT_EQ(inits, 8);
  EXPECT_GE(answered.load(), 200);
  EXPECT_EQ(badCodes.load(), 0);
  EXPECT_GE(harness.MachinesBuilt(), 10);
  for (size_t i = 0; i + 1 < harness.MachineLogs().size(); ++i)
    EXPECT_TRUE(harness.MachineLogs()[i]->Contains("Machine.Destroyed()")) << "machine " << i;
  EXPECT_TRUE(TestEnvironment::ListEntries(736).empty());
  // A late GUI Init may still be rebuilding; whatever machine the coordinator hands out is alive.
  if (std::shared_ptr<FakeMachine> held = harness.Machine()) {
    EXPECT_FALSE(held->SharedLog()->Contains("Machine.Destroyed()"));
  }
}

}  // namespace
