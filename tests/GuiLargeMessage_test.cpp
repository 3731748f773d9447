// Memory after a large message: the link's buffers and the processor's copy of the message
// give their memory back, so one 16 MiB message per port does not stay with the process.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/Clock.h"
#include "platform/MemoryStatus.h"
#include "tests/support/LinkHarness.h"
#include "tests/support/TestEnvironment.h"

namespace {

uint64_t ResidentBytes() {
  uint64_t bytes = 0;
  EXPECT_TRUE(platform::FindKilobyteField(TestEnvironment::ReadFile("/proc/self/status"), "VmRSS", bytes));
  return bytes;
}

TEST(GuiLargeMessage, ResidentMemoryReturnsAfterALargeMessageOnEachPort) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#endif
  LinkHarness h;
  ASSERT_TRUE(h.K().Init());
  for (int port = 0; port < 2; ++port) {
    auto client = h.Connect(port);
    guiclient::Message small;
    small.code = 5803;
    small.elements = {"Software\\Corvane\\Halvane\\"};
    ASSERT_TRUE(client->Request(small));
    const uint64_t before = ResidentBytes();
    {
      guiclient::Message large;
      large.msgID = 2;
      large.code = 5999;  // answered with an acknowledgement
      large.elements = {std::string(16 * 1024 * 1024 - 4096, 'k')};
      std::string error;
      ASSERT_TRUE(client->Request(large, &error)) << error;
    }
    // The link frees the frame once its reply is sent, which may be a moment after the
    // reply arrived here: polled within a bound.
    platform::SystemClock clock;
    const int64_t deadline = clock.NowMs() + 3000;
    uint64_t after = ResidentBytes();
    while (after >= before + 5 * 1024 * 1024 && clock.NowMs() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      after = ResidentBytes();
    }
    EXPECT_LT(after, before + 5 * 1024 * 1024) << "port " << port << ": " << before << " -> " << after;
  }
}

// 20,000 empty elements are refused as one message: nothing is queued, nothing stays.
TEST(GuiLargeMessage, AJobMessageOfTwentyThousandElementsLeavesNothingBehind) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#endif
  LinkHarness h;
  auto client = h.Connect(0);
  ASSERT_TRUE(client && client->Probe());
  const uint64_t before = ResidentBytes();
  for (int i = 0; i < 3; ++i) {
    guiclient::Message jobs;
    jobs.msgID = 10 + i;
    jobs.code = 1550;
    jobs.elements.assign(20000, "");
    std::string error;
    ASSERT_TRUE(client->Request(jobs, &error)) << error;
  }
  EXPECT_TRUE(h.K().GetJobQueue().Copy().empty());
  EXPECT_LT(ResidentBytes(), before + 5 * 1024 * 1024);
}

}  // namespace
