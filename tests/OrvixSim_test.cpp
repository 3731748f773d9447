// orvix-sim, the simulated default machine, as a real process started the way `make run`
// starts it (scripts/run-sim.sh, with its pty peers): a temporary folder holds the
// imported default registry (GUI ports chosen by the system) and the working folder; a
// GUI-protocol client initialises the machine over TCP and polls its status until it
// stands, no status poll carries a FATAL entry, and SIGTERM ends it with code 0.
// ORVIX_CONCURRENCY_TEST: the sanitizer builds run the program under their sanitizer.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/GuiClient.h"
#include "tests/support/ProgramProcess.h"
#include "tests/support/SimJobRun.h"
#include "tests/support/TestEnvironment.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using programtest::ProgramProcess;

// Machine time runs kFactor times real time. The pty peers answer in real time while
// the program's serial time-outs follow its clock: a loaded test machine would miss the
// 1-Wire adapter's detection at a high factor. A sanitizer build runs slower still.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr const char* kFactor = "2";
#else
constexpr const char* kFactor = "4";
#endif
constexpr int64_t kInitBoundMs = 60000;
constexpr int64_t kPollMs = 200;

struct Case {
  uint32_t machineType;
  const char* typeText;  // the machine's last 710 text
  bool secondHead;
};

class OrvixSimTest : public ::testing::TestWithParam<Case> {
 protected:
  // The default machine's registry in a fresh run folder, with the GUI ports free and
  // boards of their own, so that runs side by side (and `make run`) keep apart.
  void ImportRegistry(uint32_t machineType) {
    simDir = env.Dir() + "/sim";
    ASSERT_EQ(simjob::ImportDefaultRegistry(simDir, machineType, static_cast<int>(100 + machineType)), "");
  }

  std::unique_ptr<ProgramProcess> StartRun() { return simjob::StartRun(simDir, env.Dir(), kFactor); }

  TestEnvironment env;
  std::string simDir;
};

TEST_P(OrvixSimTest, InitBuildsTheMachineOnTheSimulatedPeersWithoutAFatalReport) {
  const Case& c = GetParam();
  ImportRegistry(c.machineType);
  std::unique_ptr<ProgramProcess> run = StartRun();
  ASSERT_NE(run, nullptr);
  const std::array<uint16_t, 2> ports = run->Ports();
  ASSERT_NE(ports[0], 0) << run->Output();
  // The run's own registry was kept, and its pty peers were named in it.
  EXPECT_THAT(run->Output(), Not(HasSubstr("registry of the simulated default machine imported")));
  EXPECT_THAT(run->Output(), HasSubstr("focus2 simulator on /dev/pts/"));

  std::unique_ptr<guiclient::Client> client = guiclient::Client::Connect(ports[0]);
  ASSERT_NE(client, nullptr);
  std::string error;
  guiclient::Message init;
  init.msgID = 3;
  init.code = 1310;
  std::optional<guiclient::Reply> initReply = client->Request(init, &error);
  ASSERT_TRUE(initReply.has_value()) << error;
  EXPECT_EQ(initReply->code, 1310);

  // The status poll answers 5043 until a machine stands, then 5000; each answer takes
  // the error list's new entries along.
  guiclient::Message poll;
  poll.msgID = 4;
  poll.code = 5000;
  std::vector<std::string> reported;
  bool built = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kInitBoundMs);
  while (!built && std::chrono::steady_clock::now() < deadline) {
    std::optional<guiclient::Reply> status = client->Request(poll, &error);
    ASSERT_TRUE(status.has_value()) << error << "\n" << run->Output();
    ASSERT_THAT(status->code, ::testing::AnyOf(5000, 5043));
    reported.insert(reported.end(), status->elements.begin(), status->elements.end());
    built = status->code == 5000;
    if (!built) run->Pump(kPollMs);  // reads the output meanwhile: a full pipe would stop the program
  }
  if (!built) {
    run->End(SIGTERM);
    FAIL() << "no machine within the bound\n" << run->Output();
  }
  // The last entries of the construction come with the next poll.
  std::optional<guiclient::Reply> last = client->Request(poll, &error);
  ASSERT_TRUE(last.has_value()) << error;
  reported.insert(reported.end(), last->elements.begin(), last->elements.end());
  for (const std::string& element : reported) EXPECT_THAT(element, Not(HasSubstr("FATAL:"))) << element;

  ASSERT_TRUE(run->WaitFor(std::string("710:   Info: ") + c.typeText)) << run->Output();
  EXPECT_THAT(run->Output(), Not(HasSubstr("FATAL:")));
  EXPECT_THAT(run->Output(), HasSubstr("SetPosJudge::RegisterMovingObject: First Head"));
  if (c.secondHead)
    EXPECT_THAT(run->Output(), HasSubstr("SetPosJudge::RegisterMovingObject: Second Head"));
  else
    EXPECT_THAT(run->Output(), Not(HasSubstr("SetPosJudge::RegisterMovingObject: Second Head")));

  EXPECT_EQ(run->End(SIGTERM), 0) << run->Output();
  EXPECT_THAT(run->Output(), HasSubstr("Orvix ended: exit code 0"));
}

INSTANTIATE_TEST_SUITE_P(DefaultRegistry, OrvixSimTest,
                         ::testing::Values(Case{7, "Typ 829/529", true}, Case{0, "Typ 826", false}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return "MachineType" + std::to_string(info.param.machineType);
                         });

}  // namespace
