// CommandRunner over real child processes: output reaches the command's window, a
// program that cannot start says so there, and EndAll ends running programs within its
// bound. ORVIX_CONCURRENCY_TEST: command threads hand output to the test thread.
#include "app/CommandRunner.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/TestEnvironment.h"

namespace {

using ::testing::HasSubstr;

class RecordingOutput : public CommandOutput {
 public:
  void Append(const std::string& text) override {
    std::lock_guard guard(mutex_);
    text_ += text;
    changed_.notify_all();
  }
  void Finished(int exitCode) override {
    std::lock_guard guard(mutex_);
    ++finishedCount_;
    exitCode_ = exitCode;
    changed_.notify_all();
  }
  // Waits (bounded) until Finished was called; false on time-out.
  bool WaitFinished(int64_t timeoutMs = 5000) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return finishedCount_ > 0; });
  }
  bool WaitText(const std::string& part, int64_t timeoutMs = 5000) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return text_.find(part) != std::string::npos; });
  }
  std::string Text() {
    std::lock_guard guard(mutex_);
    return text_;
  }
  int ExitCode() {
    std::lock_guard guard(mutex_);
    return exitCode_;
  }
  int FinishedCount() {
    std::lock_guard guard(mutex_);
    return finishedCount_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  int finishedCount_ = 0;
  int exitCode_ = -2;
};

class CommandRunnerTest : public ::testing::Test {
 protected:
  CommandOutputFactory Factory() {
    return [this](const std::string& title) {
      std::lock_guard guard(mutex);
      titles.push_back(title);
      outputs.push_back(std::make_shared<RecordingOutput>());
      return outputs.back();
    };
  }
  std::shared_ptr<RecordingOutput> Output(size_t i) {
    std::lock_guard guard(mutex);
    return outputs.at(i);
  }

  TestEnvironment env;
  std::mutex mutex;
  std::vector<std::string> titles;
  std::vector<std::shared_ptr<RecordingOutput>> outputs;
};

TEST_F(CommandRunnerTest, OutputAndExitCodeReachTheWindow) {
  CommandRunner runner(Factory());
  ASSERT_TRUE(runner.Start({"Echo", {"sh", "-c", "echo out; echo err >&2; exit 3"}}));
  ASSERT_EQ(titles.size(), 1u);
  EXPECT_EQ(titles[0], "Echo");
  ASSERT_TRUE(Output(0)->WaitFinished());
  EXPECT_THAT(Output(0)->Text(), HasSubstr("out\n"));
  EXPECT_THAT(Output(0)->Text(), HasSubstr("err\n"));
  EXPECT_EQ(Output(0)->ExitCode(), 3);
  EXPECT_EQ(Output(0)->FinishedCount(), 1);
}

TEST_F(CommandRunnerTest, AProgramThatCannotStartSaysSoInItsWindow) {
  CommandRunner runner(Factory());
  ASSERT_TRUE(runner.Start({"Missing", {"no-such-program-orvix"}}));
  ASSERT_TRUE(Output(0)->WaitFinished());
  EXPECT_THAT(Output(0)->Text(), HasSubstr("Could not start \"no-such-program-orvix\""));
  EXPECT_EQ(Output(0)->ExitCode(), -1);
}

TEST_F(CommandRunnerTest, ArgumentsReachTheProgramUnchanged) {
  CommandRunner runner(Factory());
  ASSERT_TRUE(runner.Start({"Args", {"printf", "[%s]", "a b", "$(x);y", "-c"}}));
  ASSERT_TRUE(Output(0)->WaitFinished());
  EXPECT_EQ(Output(0)->Text(), "[a b][$(x);y][-c]");
}

TEST_F(CommandRunnerTest, TheChildRunsAtTheRequestedPriority) {
  CommandRunner runner(Factory());
  CommandRequest request{"Nice", {"nice"}, platform::Priority::BelowNormal};
  ASSERT_TRUE(runner.Start(request));
  ASSERT_TRUE(Output(0)->WaitFinished());
  const int base = ::nice(0);
  if (base > 9) GTEST_SKIP() << "the test already runs at nice " << base;
  EXPECT_EQ(std::stoi(Output(0)->Text()), base + 10);
}

TEST_F(CommandRunnerTest, EndAllEndsRunningProgramsWithinTheBound) {
  CommandRunner runner(Factory(), 3000);
  ASSERT_TRUE(runner.Start({"Sleeper", {"sh", "-c", "echo started; exec sleep 30"}}));
  ASSERT_TRUE(runner.Start({"Quiet", {"sleep", "30"}, platform::Priority::Normal, false}));
  EXPECT_EQ(titles.size(), 1u) << "no window for a command without output";
  ASSERT_TRUE(Output(0)->WaitText("started"));
  EXPECT_EQ(runner.Running(), 2u);

  const auto start = std::chrono::steady_clock::now();
  runner.EndAll();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_EQ(runner.Running(), 0u);
  EXPECT_EQ(Output(0)->FinishedCount(), 1);
  EXPECT_EQ(Output(0)->ExitCode(), 128 + SIGTERM);
  EXPECT_TRUE(TestEnvironment::ListEntries(736).empty());

  EXPECT_FALSE(runner.Start({"Late", {"true"}})) << "no command after EndAll";
}

TEST_F(CommandRunnerTest, AProgramThatIgnoresSigtermIsKilled) {
  CommandRunner runner(Factory(), 3000);
  ASSERT_TRUE(runner.Start({"Stubborn", {"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"}}));
  ASSERT_TRUE(Output(0)->WaitText("ready"));
  runner.EndAll();
  EXPECT_EQ(Output(0)->ExitCode(), 128 + SIGKILL);
}

TEST_F(CommandRunnerTest, EndedCommandsAreDropped) {
  CommandRunner runner(Factory());
  ASSERT_TRUE(runner.Start({"One", {"true"}}));
  ASSERT_TRUE(Output(0)->WaitFinished());
  // The thread ends right after its Finished; poll with a bound.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (runner.Running() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(runner.Running(), 0u);
}

}  // namespace
