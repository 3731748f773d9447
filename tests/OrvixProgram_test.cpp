// The program orvix as a real process: headless, with a temporary registry, run
// directory and working directory; GUI-protocol clients on its real listeners; ended by
// SIGTERM. Also `make run`'s script on the simulated default machine.
// ORVIX_CONCURRENCY_TEST: the sanitizer builds run the program under their sanitizer,
// and a report there ends it with a non-zero exit code.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/COrvantaApp.h"
#include "app/FileVersion.h"
#include "app/RegistryAccess.h"
#include "tests/support/TestEnvironment.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/Socket.h"
#include "tests/support/GuiClient.h"
#include "tests/support/ProgramProcess.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kProgram = ORVIX_BINARY_DIR "/program/orvix";
using Orvix = programtest::ProgramProcess;

bool ProbeAnswered(uint16_t port) {
  std::unique_ptr<guiclient::Client> client = guiclient::Client::Connect(port);
  return client != nullptr && client->Probe();
}

// A port nobody listens on now.
uint16_t FreePort() {
  std::unique_ptr<platform::TcpListener> listener = platform::TcpListener::Listen("127.0.0.1", 0, 1);
  return listener ? listener->Port() : 0;
}

class OrvixProgramTest : public ::testing::Test {
 protected:
  OrvixProgramTest() {
    workDir = env.Dir() + "/work";
    runDir = env.Dir() + "/run";
    std::filesystem::create_directories(workDir);
    registry.WriteDword(kRegistryRootKey, "GUIPort1", 0);
    registry.WriteDword(kRegistryRootKey, "GUIPort2", 0);
    registry.WriteDword(kRegistryRootKey, COrvantaApp::kRealtimeValue, 0);
  }

  std::unique_ptr<Orvix> StartOrvix(const std::vector<std::string>& arguments = {}) {
    return Orvix::Start({"ORVIX_HEADLESS=1", "ORVIX_REGISTRY=" + env.RegistryPath(), "ORVIX_RUN_DIR=" + runDir},
                        kProgram, arguments, workDir);
  }

  std::string ReadText(const char* name) {
    std::string value;
    if (!registry.ReadString(kRegistryRootKey, name, value, false)) return "<missing>";
    return value;
  }

  TestEnvironment env;
  RegistryAccess registry;
  std::string workDir;
  std::string runDir;
};

TEST_F(OrvixProgramTest, HeadlessAnswersOnBothPortsAndSigtermEndsItInOrder) {
  std::unique_ptr<Orvix> orvix = StartOrvix();
  ASSERT_NE(orvix, nullptr);
  const std::array<uint16_t, 2> ports = orvix->Ports();
  ASSERT_NE(ports[0], 0) << orvix->Output();
  ASSERT_NE(ports[1], 0) << orvix->Output();
  EXPECT_TRUE(ProbeAnswered(ports[0]));
  EXPECT_TRUE(ProbeAnswered(ports[1]));
  // A client still connected when the program ends.
  std::unique_ptr<guiclient::Client> connected = guiclient::Client::Connect(ports[0]);
  ASSERT_NE(connected, nullptr);
  ASSERT_TRUE(connected->Probe());

  EXPECT_EQ(orvix->End(SIGTERM), 0) << orvix->Output();
  const std::string& out = orvix->Output();
  const size_t signal = orvix->LineOf("SIGTERM received, Exit confirmed");
  const size_t ended = orvix->LineOf("GUI-Communication: listeners on ports");
  const size_t commands = orvix->LineOf("COrvantaApp: diagnostic commands ended");
  const size_t shutdown = orvix->LineOf("COrvantaApp::ExitInstance: machine shut-down");
  ASSERT_NE(signal, std::string::npos) << out;
  ASSERT_NE(ended, std::string::npos) << out;
  ASSERT_NE(shutdown, std::string::npos) << out;
  EXPECT_LT(signal, ended);
  EXPECT_LT(ended, commands);
  EXPECT_LT(commands, shutdown);
  EXPECT_THAT(out, HasSubstr("Orvix ended: exit code 0, 0 threads left")) << out;
  EXPECT_TRUE(connected->ClosedWithin(5000));
  EXPECT_FALSE(ProbeAnswered(ports[0]));
  // Every log line went to err.log too.
  EXPECT_FALSE(std::filesystem::is_empty(workDir + "/logs"));
}

// The program does not link Qt: the windows are a module it loads only for a window. A copy
// of the program without the module beside it, asked for a window, says why and runs
// headless, answering the GUI.
TEST_F(OrvixProgramTest, WithoutTheWindowModuleTheProgramRunsHeadlessWithoutQt) {
  std::unique_ptr<platform::Process> ldd =
      platform::Process::Start({"ldd", kProgram}, [] {
        platform::ProcessOptions o;
        o.captureOutput = true;
        return o;
      }());
  ASSERT_TRUE(ldd);
  std::string libraries;
  while (ldd->ReadOutput(libraries, 1000)) {
  }
  ldd->Wait(10000);
  EXPECT_NE(libraries.find("libc.so"), std::string::npos) << libraries;
  EXPECT_EQ(libraries.find("Qt"), std::string::npos) << libraries;

  const std::string alone = env.Dir() + "/alone";
  std::filesystem::create_directories(alone);
  std::filesystem::copy_file(kProgram, alone + "/orvix");
  std::unique_ptr<Orvix> orvix = Orvix::Start({"ORVIX_HEADLESS=0", "QT_QPA_PLATFORM=offscreen",
                                               "ORVIX_REGISTRY=" + env.RegistryPath(), "ORVIX_RUN_DIR=" + runDir},
                                              alone + "/orvix", {}, workDir);
  ASSERT_NE(orvix, nullptr);
  const std::array<uint16_t, 2> ports = orvix->Ports();
  ASSERT_NE(ports[0], 0) << orvix->Output();
  EXPECT_TRUE(ProbeAnswered(ports[0]));
  EXPECT_NE(orvix->LineOf("the window module cannot be loaded"), std::string::npos) << orvix->Output();
  EXPECT_EQ(orvix->End(SIGTERM), 0) << orvix->Output();
}

TEST_F(OrvixProgramTest, SigintIsAConfirmedExitToo) {
  std::unique_ptr<Orvix> orvix = StartOrvix();
  ASSERT_NE(orvix, nullptr);
  ASSERT_NE(orvix->Ports()[0], 0) << orvix->Output();
  EXPECT_EQ(orvix->End(SIGINT), 0) << orvix->Output();
  EXPECT_NE(orvix->LineOf("SIGINT received, Exit confirmed"), std::string::npos) << orvix->Output();
}

TEST_F(OrvixProgramTest, SecondInstanceIsRefusedWhileTheFirstKeepsAnswering) {
  std::unique_ptr<Orvix> first = StartOrvix();
  ASSERT_NE(first, nullptr);
  const std::array<uint16_t, 2> ports = first->Ports();
  ASSERT_NE(ports[0], 0) << first->Output();

  std::unique_ptr<Orvix> second = StartOrvix();
  ASSERT_NE(second, nullptr);
  const int code = second->End(0);
  EXPECT_NE(code, 0);
  EXPECT_NE(code, -1000) << "the second instance did not end";
  EXPECT_THAT(second->Output(), HasSubstr("Attention !\nOnly one instance of Veltrum Software is allowed."));
  EXPECT_THAT(second->Output(), Not(HasSubstr("GUI-Communication: listening")));

  EXPECT_TRUE(ProbeAnswered(ports[0]));
  EXPECT_TRUE(ProbeAnswered(ports[1]));
  EXPECT_EQ(first->End(SIGTERM), 0) << first->Output();
}

TEST_F(OrvixProgramTest, MotorTestOnlyOpensNoPortAndLowerCaseStartsTheMainMode) {
  const uint16_t port1 = FreePort();
  const uint16_t port2 = FreePort();
  ASSERT_NE(port1, 0);
  ASSERT_NE(port2, 0);
  registry.WriteDword(kRegistryRootKey, "GUIPort1", port1);
  registry.WriteDword(kRegistryRootKey, "GUIPort2", port2);
  registry.WriteString(kRegistryRootKey, COrvantaApp::kVersionValue, "junk");
  registry.WriteString(kRegistryRootKey, COrvantaApp::kMachineNameValue, "junk");

  std::unique_ptr<Orvix> motorTest = StartOrvix({"/MotorTestOnly"});
  ASSERT_NE(motorTest, nullptr);
  // Headless, the motor test presses "&Reinit" itself; without a machine type Init fails
  // and the status goes back to 158. It runs until SIGTERM.
  EXPECT_TRUE(motorTest->WaitFor("Motor test: Machine Status 156 (initialisation running)")) << motorTest->Output();
  const auto failedAfterRunning = [&] {
    const std::string& out = motorTest->Output();
    const size_t running = out.find("Machine Status 156");
    return running != std::string::npos && out.find("Machine Status 158 (not initialised)", running) != std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(programtest::kStartBoundMs);
  while (!failedAfterRunning() && std::chrono::steady_clock::now() < deadline) motorTest->WaitFor("\x01", 100);
  EXPECT_TRUE(failedAfterRunning()) << motorTest->Output();
  EXPECT_EQ(motorTest->End(SIGTERM), 0) << motorTest->Output();
  EXPECT_THAT(motorTest->Output(), Not(HasSubstr("GUI-Communication: listening")));
  EXPECT_THAT(motorTest->Output(), HasSubstr("Motor test: closed with Machine Status 158"));
  EXPECT_EQ(ReadText(COrvantaApp::kVersionValue), "junk");
  EXPECT_EQ(ReadText(COrvantaApp::kMachineNameValue), "junk");

  std::unique_ptr<Orvix> main = StartOrvix({"/motortestonly"});
  ASSERT_NE(main, nullptr);
  const std::array<uint16_t, 2> ports = main->Ports();
  EXPECT_EQ(ports[0], port1) << main->Output();
  EXPECT_EQ(ports[1], port2);
  EXPECT_TRUE(ProbeAnswered(port1));
  EXPECT_TRUE(ProbeAnswered(port2));
  EXPECT_EQ(main->End(SIGTERM), 0) << main->Output();
}

TEST_F(OrvixProgramTest, VersionAndMachineNameAreRewrittenAtEveryMainStart) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    registry.WriteString(kRegistryRootKey, COrvantaApp::kVersionValue, "junk");
    registry.WriteString(kRegistryRootKey, COrvantaApp::kMachineNameValue, "junk");
    std::unique_ptr<Orvix> orvix = StartOrvix();
    ASSERT_NE(orvix, nullptr);
    ASSERT_NE(orvix->Ports()[0], 0) << orvix->Output();
    EXPECT_EQ(ReadText(COrvantaApp::kVersionValue), FileVersion().GetVersionText());
    EXPECT_EQ(ReadText(COrvantaApp::kMachineNameValue), std::string(host).substr(0, COrvantaApp::kMachineNameLength));
    EXPECT_EQ(orvix->End(SIGTERM), 0) << orvix->Output();
  }
}

// `make run`: the script imports the default machine's registry into a fresh folder and
// starts Orvix there beside the simulated machine; a GUI-protocol client reaches it on
// 127.0.0.1:5001, its Init is answered and then its status polls, SIGTERM ends it with 0.
TEST_F(OrvixProgramTest, RunScriptBringsUpTheDefaultMachineOnPort5001) {
  for (uint16_t port : {5001, 5002}) {
    if (!platform::TcpListener::Listen("127.0.0.1", port, 1))
      GTEST_SKIP() << "port " << port << " is in use here (is `make run` running?)";
  }
  const std::string simDir = env.Dir() + "/sim";
  std::unique_ptr<Orvix> orvix =
      Orvix::Start({"ORVIX_HEADLESS=1", "ORVIX_BUILD_DIR=" ORVIX_BINARY_DIR, "ORVIX_SIM_DIR=" + simDir}, "bash",
                   {ORVIX_SOURCE_DIR "/scripts/run-sim.sh"}, env.Dir());
  ASSERT_NE(orvix, nullptr);
  const std::array<uint16_t, 2> ports = orvix->Ports();
  ASSERT_EQ(ports[0], 5001) << orvix->Output();
  ASSERT_EQ(ports[1], 5002);
  EXPECT_THAT(orvix->Output(), HasSubstr("registry of the simulated default machine imported"));

  std::unique_ptr<guiclient::Client> client = guiclient::Client::Connect(5001, "127.0.0.1");
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->Probe());
  std::string error;
  std::optional<guiclient::Reply> reply = client->Request(guiclient::Message{}, &error);
  EXPECT_TRUE(reply.has_value()) << error;
  EXPECT_TRUE(ProbeAnswered(5002));
  EXPECT_THAT(orvix->Output(), HasSubstr("orvix-sim: simulated machine running"));
  // Init runs on the simulated cards, drives, boards and buses: answered at once, and the
  // GUI's status poll is answered while and after it runs.
  guiclient::Message init;
  init.msgID = 3;
  init.code = 1310;
  std::optional<guiclient::Reply> initReply = client->Request(init, &error);
  ASSERT_TRUE(initReply.has_value()) << error;
  EXPECT_EQ(initReply->code, 1310);
  EXPECT_TRUE(orvix->WaitFor("2024: Initialization")) << orvix->Output();
  guiclient::Message poll;
  poll.msgID = 4;
  poll.code = 5000;
  std::optional<guiclient::Reply> status = client->Request(poll, &error);
  ASSERT_TRUE(status.has_value()) << error;
  // 5043: answered, without a machine status to give (no machine yet).
  EXPECT_THAT(status->code, ::testing::AnyOf(5000, 5043));
  // The 1-Wire adapter simulator is reached over its pseudo-terminal.
  EXPECT_THAT(orvix->Output(), Not(HasSubstr("cannot be opened")));
  // The GUI's shut-down with the computer: the simulated machine only says so.
  guiclient::Message powerOff;
  powerOff.msgID = 2;
  powerOff.code = 1330;
  EXPECT_TRUE(client->Request(powerOff, &error).has_value()) << error;
  EXPECT_TRUE(orvix->WaitFor("Orvix: the simulated machine does not power off")) << orvix->Output();
  EXPECT_EQ(orvix->End(SIGTERM), 0) << orvix->Output();

  // The imported registry is the default machine's, with the program's stamps.
  std::shared_ptr<platform::RegistryStore> store = platform::RegistryStore::Open(simDir + "/registry.db");
  ASSERT_NE(store, nullptr);
  const std::optional<platform::RegValue> type =
      store->GetValue(platform::Hive::LocalMachine, "Software\\Corvane\\Halvane", "MachineType");
  ASSERT_TRUE(type.has_value());
  EXPECT_EQ(type->data, std::string("\x07\0\0\0", 4));
  const std::optional<platform::RegValue> address = store->GetValue(
      platform::Hive::LocalMachine, "Software\\Corvane\\Halvane\\Heads\\FirstHead\\HeadPC", "IP-Address");
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(address->data.substr(0, 10), "127.0.0.11");
  EXPECT_TRUE(store->GetValue(platform::Hive::LocalMachine, "Software\\Corvane\\Halvane", "Orvanta Version"));
  EXPECT_TRUE(std::filesystem::is_directory(simDir + "/work/logs"));
}

}  // namespace
