// The start-up and shut-down inside one process: COrvantaApp over a ProcessContext with
// a recording toolkit, a fake CAN bus and a fake machine, the GUI listeners on real
// loopback sockets. The program as a whole is tested in OrvixProgram_test.
// ORVIX_CONCURRENCY_TEST: listeners, command threads and the meter thread run beside it.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/COrvantaApp.h"
#include "app/Error.h"
#include "app/FileVersion.h"
#include "app/MachineFactory.h"
#include "machine/AutomationMakers.h"
#include "program/ProcessContext.h"
#include "app/RegistryAccess.h"
#include "tests/support/TestEnvironment.h"
#include "platform/Process.h"
#include "platform/SingleInstance.h"
#include "platform/Socket.h"
#include "tests/support/FakeMachine.h"
#include "tests/support/GuiClient.h"

namespace {

using ::testing::HasSubstr;

class RecordingBox : public MessageBoxInterface {
 public:
  Answer Show(const std::string& text, Buttons, const std::string&) override {
    texts.push_back(text);
    return Answer::Ok;
  }
  std::vector<std::string> texts;
};

// Output windows that only remember what came.
class RecordingOutput : public CommandOutput {
 public:
  void Append(const std::string& text) override {
    std::lock_guard guard(mutex);
    this->text += text;
  }
  void Finished(int code) override {
    std::lock_guard guard(mutex);
    exitCode = code;
    finished = true;
  }
  bool Contains(const std::string& part) {
    std::lock_guard guard(mutex);
    return text.find(part) != std::string::npos;
  }
  std::mutex mutex;
  std::string text;
  std::atomic<bool> finished{false};
  int exitCode = -2;
};

class FakeToolkit : public DialogToolkit {
 public:
  MessageBoxInterface& MessageBox() override { return box; }
  CommandOutputFactory OutputWindows() override {
    return [this](const std::string&) {
      outputs.push_back(std::make_shared<RecordingOutput>());
      return outputs.back();
    };
  }
  bool CreateMainWindow(COrvantaDlg& dialog) override {
    ++created;
    this->dialog = &dialog;
    return createResult;
  }
  void RunMainWindow() override {
    ++ran;
    if (whileRunning) whileRunning(*dialog);
  }
  void DestroyMainWindow() override { ++destroyed; }

  RecordingBox box;
  bool createResult = true;
  int created = 0, ran = 0, destroyed = 0;
  COrvantaDlg* dialog = nullptr;
  std::function<void(COrvantaDlg&)> whileRunning;
  std::vector<std::shared_ptr<RecordingOutput>> outputs;
};

class FakeCanBus : public CanBusHook {
 public:
  explicit FakeCanBus(std::shared_ptr<CallLog> log, bool opens) : log_(std::move(log)), opens_(opens) {}
  bool Open() override {
    log_->Add("Can.Open()");
    return opens_;
  }
  void Close() override { log_->Add("Can.Close()"); }

 private:
  std::shared_ptr<CallLog> log_;
  bool opens_;
};

bool Connects(uint16_t port) { return guiclient::Client::Connect(port) != nullptr; }

// A machine whose shut-down notes whether the GUI could still reach the program and
// whether a diagnostic command was still running at that moment.
class ProbingMachine : public FakeMachine {
 public:
  ProbingMachine(std::shared_ptr<CallLog> log, std::array<uint16_t, 2> ports, std::function<bool()> commandsDone)
      : FakeMachine(2, nullptr, std::move(log)), ports_(ports), commandsDone_(std::move(commandsDone)) {}
  void Shutdown() override {
    Log().Add(std::string("Probe.ListenersOpen(") + (Connects(ports_[0]) || Connects(ports_[1]) ? "true" : "false") +
              ")");
    if (commandsDone_) Log().Add(std::string("Probe.CommandsDone(") + (commandsDone_() ? "true" : "false") + ")");
    FakeMachine::Shutdown();
  }

 private:
  std::array<uint16_t, 2> ports_;
  std::function<bool()> commandsDone_;
};

class StartupTest : public ::testing::Test {
 protected:
  StartupTest() {
    runDir = env.Dir() + "/run";
    ::setenv("ORVIX_RUN_DIR", runDir.c_str(), 1);
    registry.WriteDword(kRegistryRootKey, "GUIPort1", 0);
    registry.WriteDword(kRegistryRootKey, "GUIPort2", 0);
    registry.WriteDword(kRegistryRootKey, COrvantaApp::kRealtimeValue, 0);
    registry.WriteDword(kRegistryRootKey, "MachineType", 7);
    registry.WriteDword(std::string(kRegistryRootKey) + "Automation\\", "AutomationType", 0);
    // Every Init makes the hot-folder manager, which needs its two settings.
    registry.WriteDword(std::string(kRegistryRootKey) + "Workflow\\", "FileListUpdateIntervall[s]", 5);
    registry.WriteDword(std::string(kRegistryRootKey) + "Workflow\\", "WorkflowDelay[sec]", 0);
  }
  ~StartupTest() override { ::unsetenv("ORVIX_RUN_DIR"); }

  // One whole run of the program's start-up in a fresh context; the exit code.
  int RunProgram(const std::vector<std::string>& arguments) {
    ProcessContext::Options options;
    options.toolkit = &toolkit;
    options.kommunikator.factory = &factory;
    options.kommunikator.meterStartDelayMs = 60000;
    options.kommunikator.computerName = computerName;
    options.makeCanBus = [this]() -> std::unique_ptr<CanBusHook> {
      return std::make_unique<FakeCanBus>(log, canOpens);
    };
    options.motorTest = [this](COrvantaApp& app) {
      log->Add(std::string("MotorTest(listeners ") + (app.Listeners() != nullptr ? "open" : "none") + ")");
    };
    ProcessContext context(std::move(options));
    app = &context.App();
    const int code = context.App().Run(arguments);
    app = nullptr;
    return code;
  }

  std::string ReadText(const char* name) {
    std::string value;
    if (!registry.ReadString(kRegistryRootKey, name, value, false)) return "<missing>";
    return value;
  }

  // Lines of today's err.log that contain part, as indices, in order.
  size_t LogIndexOf(const std::string& part) {
    const std::vector<std::string> lines = TestEnvironment::ReadLines(env.ErrLogPath());
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(part) != std::string::npos) return i;
    return std::string::npos;
  }

  TestEnvironment env;
  RegistryAccess registry;
  std::string runDir;
  FakeToolkit toolkit;
  MachineFactory factory;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  bool canOpens = true;
  std::string computerName;  // empty: the host's
  COrvantaApp* app = nullptr;
};

TEST_F(StartupTest, MainRoadListensStampsAndEndsTheListenersBeforeTheMachine) {
  registry.WriteString(kRegistryRootKey, COrvantaApp::kVersionValue, "old version");
  registry.WriteString(kRegistryRootKey, COrvantaApp::kMachineNameValue, "old name");
  std::array<uint16_t, 2> ports{};
  factory.Register("Machine564F9", [&](bool, JobQueue&, bool) -> std::unique_ptr<MachineInterface> {
    return std::make_unique<ProbingMachine>(log, ports, nullptr);
  });
  bool probed = false;
  std::weak_ptr<MachineInterface> held;
  toolkit.whileRunning = [&](COrvantaDlg& dialog) {
    ASSERT_NE(app->Listeners(), nullptr);
    ports = {app->Listeners()->First().BoundPort(), app->Listeners()->Second().BoundPort()};
    for (uint16_t port : ports) {
      std::unique_ptr<guiclient::Client> client = guiclient::Client::Connect(port);
      ASSERT_NE(client, nullptr) << port;
      EXPECT_TRUE(client->Probe()) << port;
    }
    EXPECT_THAT(dialog.LogText(), HasSubstr(FileVersion().GetVersionText()));
    EXPECT_EQ(ReadText(COrvantaApp::kVersionValue), FileVersion().GetVersionText());
    EXPECT_EQ(ReadText(COrvantaApp::kMachineNameValue),
              app->GetKommunikator().GetComputerName().substr(0, COrvantaApp::kMachineNameLength));
    EXPECT_TRUE(std::filesystem::is_directory("logs"));
    ASSERT_TRUE(app->GetKommunikator().Init());
    held = app->GetKommunikator().GetMachine();
    probed = true;
  };

  EXPECT_EQ(RunProgram({}), 0);
  ASSERT_TRUE(probed);
  EXPECT_EQ(toolkit.created, 1);
  EXPECT_EQ(toolkit.destroyed, 1);
  EXPECT_TRUE(toolkit.box.texts.empty());
  // The machine was shut down and deleted, and the GUI could no longer reach the program then.
  EXPECT_TRUE(log->Contains("Probe.ListenersOpen(false)"));
  EXPECT_TRUE(log->Contains("Machine.Shutdown()"));
  EXPECT_TRUE(log->Contains("Machine.Destroyed()"));
  EXPECT_TRUE(held.expired()) << "the coordinator let go of its machine";
  EXPECT_FALSE(Connects(ports[0]));
  EXPECT_FALSE(Connects(ports[1]));

  const size_t listening = LogIndexOf("GUI-Communication: listening on ports");
  const size_t ended = LogIndexOf("GUI-Communication: listeners on ports");
  const size_t shutdown = LogIndexOf("COrvantaApp::ExitInstance: machine shut-down");
  ASSERT_NE(listening, std::string::npos);
  ASSERT_NE(ended, std::string::npos);
  ASSERT_NE(shutdown, std::string::npos);
  EXPECT_LT(listening, ended);
  EXPECT_LT(ended, shutdown);
}

TEST_F(StartupTest, CommandLineChoosesTheRoadAndOnlyTheMainRoadStampsTheRegistry) {
  struct Case {
    std::vector<std::string> arguments;
    COrvantaApp::Road road;
  };
  const Case cases[] = {
      {{}, COrvantaApp::Road::Main},
      {{"/MotorTestOnly"}, COrvantaApp::Road::MotorTest},
      {{"/motortestonly"}, COrvantaApp::Road::Main},
      {{"/MotorTestOnly", "x"}, COrvantaApp::Road::Main},
      {{"MotorTestOnly"}, COrvantaApp::Road::Main},
      {{}, COrvantaApp::Road::Main},
  };
  COrvantaApp::Road road = COrvantaApp::Road::NotStarted;
  toolkit.whileRunning = [&](COrvantaDlg&) { road = app->GetRoad(); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? std::string("(none)") : c.arguments[0]);
    registry.WriteString(kRegistryRootKey, COrvantaApp::kVersionValue, "junk");
    registry.WriteString(kRegistryRootKey, COrvantaApp::kMachineNameValue, "junk");
    log->Clear();
    road = COrvantaApp::Road::NotStarted;
    const int ranBefore = toolkit.ran;
    EXPECT_EQ(RunProgram(c.arguments), 0);
    if (c.road == COrvantaApp::Road::Main) {
      EXPECT_EQ(road, COrvantaApp::Road::Main);
      EXPECT_EQ(toolkit.ran, ranBefore + 1);
      EXPECT_EQ(log->Count("MotorTest"), 0);
      EXPECT_EQ(ReadText(COrvantaApp::kVersionValue), FileVersion().GetVersionText());
      EXPECT_NE(ReadText(COrvantaApp::kMachineNameValue), "junk");
    } else {
      EXPECT_EQ(toolkit.ran, ranBefore);
      EXPECT_TRUE(log->Contains("MotorTest(listeners none)"));
      EXPECT_EQ(ReadText(COrvantaApp::kVersionValue), "junk");
      EXPECT_EQ(ReadText(COrvantaApp::kMachineNameValue), "junk");
    }
  }
}

// "MachineName" holds a Windows computer name: at most 15 characters of a longer host
// name; the reports keep the whole name.
TEST_F(StartupTest, MachineNameIsCutTo15Characters) {
  struct Case {
    const char* computer;
    const char* machineName;
  };
  const Case cases[] = {
      {"plate-setter-hall-3-west.example", "plate-setter-ha"},
      {"fifteen-chars-x", "fifteen-chars-x"},
      {"short", "short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.computer);
    computerName = c.computer;
    registry.WriteString(kRegistryRootKey, COrvantaApp::kMachineNameValue, "junk");
    std::string seen;
    toolkit.whileRunning = [&](COrvantaDlg&) { seen = app->GetKommunikator().GetComputerName(); };
    EXPECT_EQ(RunProgram({}), 0);
    EXPECT_EQ(seen, c.computer);
    EXPECT_EQ(ReadText(COrvantaApp::kMachineNameValue), c.machineName);
  }
}

TEST_F(StartupTest, SecondInstanceShowsTheMessageAndTouchesNothing) {
  bool exists = false;
  std::unique_ptr<platform::SingleInstanceLock> first =
      platform::SingleInstanceLock::Create(COrvantaApp::kInstanceLockName, exists);
  ASSERT_NE(first, nullptr);
  ASSERT_FALSE(exists);
  registry.WriteString(std::string(kRegistryRootKey) + "IO-Config\\CAN\\", "ApplicationName", "Orvix");
  registry.WriteString(kRegistryRootKey, COrvantaApp::kVersionValue, "junk");

  EXPECT_EQ(RunProgram({}), COrvantaApp::kExitSecondInstance);
  ASSERT_EQ(toolkit.box.texts.size(), 1u);
  EXPECT_EQ(toolkit.box.texts[0], "Attention !\nOnly one instance of Veltrum Software is allowed.");
  EXPECT_EQ(toolkit.created, 0);
  EXPECT_EQ(toolkit.ran, 0);
  EXPECT_EQ(log->Count("Can."), 0) << "the bus belongs to the first instance";
  EXPECT_EQ(ReadText(COrvantaApp::kVersionValue), "junk");
  EXPECT_NE(LogIndexOf("COrvantaApp::ExitInstance done"), std::string::npos);

  // Once the first is gone, a start is the first instance again.
  first.reset();
  EXPECT_EQ(RunProgram({}), 0);
  EXPECT_EQ(toolkit.ran, 1);
}

TEST_F(StartupTest, CanBusOpensOnlyWithApplicationNameAndClosesAtExit) {
  EXPECT_EQ(RunProgram({}), 0);
  EXPECT_EQ(log->Count("Can."), 0);

  const std::string canKey = std::string(kRegistryRootKey) + "IO-Config\\CAN\\";
  registry.WriteString(canKey, "ApplicationName", "Orvix");
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, {"/MotorTestOnly"}}) {
    log->Clear();
    EXPECT_EQ(RunProgram(arguments), 0);
    EXPECT_EQ(log->EntriesStartingWith("Can."), (std::vector<std::string>{"Can.Open()", "Can.Close()"}));
  }
  // Any type of value counts.
  registry.DeleteValue(canKey, "ApplicationName");
  registry.WriteDword(canKey, "ApplicationName", 1);
  log->Clear();
  EXPECT_EQ(RunProgram({}), 0);
  EXPECT_EQ(log->Count("Can.Open()"), 1);
  // A bus that did not open is not closed.
  log->Clear();
  canOpens = false;
  EXPECT_EQ(RunProgram({}), 0);
  EXPECT_EQ(log->Count("Can.Open()"), 1);
  EXPECT_EQ(log->Count("Can.Close()"), 0);
}

TEST_F(StartupTest, RealtimePriorityDefaultIsWrittenBack) {
  registry.DeleteValue(kRegistryRootKey, COrvantaApp::kRealtimeValue);
  EXPECT_EQ(RunProgram({}), 0);
  uint32_t value = 0;
  ASSERT_TRUE(registry.ReadDword(kRegistryRootKey, COrvantaApp::kRealtimeValue, value, false));
  EXPECT_EQ(value, 1u);
  EXPECT_NE(LogIndexOf("Info: Running Realtime"), std::string::npos);
  // Refused for an ordinary account: reported as 2019 and the start goes on.
  if (::nice(0) > -5) {
    const std::vector<Error> refused = TestEnvironment::ListEntries(2019);
    for (const Error& e : refused) EXPECT_EQ(e.GetInfo(), "COrvantaApp::InitInstance");
  }

  registry.WriteDword(kRegistryRootKey, COrvantaApp::kRealtimeValue, 0);
  EXPECT_EQ(RunProgram({}), 0);
  EXPECT_NE(LogIndexOf("Info: Running Non-Realtime"), std::string::npos);
}

TEST_F(StartupTest, NoWindowIsAFatalError) {
  toolkit.createResult = false;
  try {
    RunProgram({});
    FAIL() << "no exception";
  } catch (const Error& error) {
    EXPECT_EQ(error.GetCode(), 10001);
    EXPECT_EQ(error.GetInfo(), "No Dialog!");
  }
  EXPECT_EQ(toolkit.ran, 0);
  // Nothing was left listening or locked.
  bool exists = true;
  EXPECT_NE(platform::SingleInstanceLock::Create(COrvantaApp::kInstanceLockName, exists), nullptr);
  EXPECT_FALSE(exists);
}

TEST_F(StartupTest, DiagnosticCommandsEndBeforeTheMachineShutsDown) {
  registry.WriteString(std::string(kRegistryRootKey) + "Heads\\FirstHead\\HeadPC\\", "IP-Address", "127.0.0.11");
  // A "ping" that runs until it is ended.
  platform::ProgramTable::Instance().Set("ping", {"sh", "-c", "echo pinging $1; exec sleep 30", "ping"});
  std::array<uint16_t, 2> ports{};
  factory.Register("Machine564F9", [&](bool, JobQueue&, bool) -> std::unique_ptr<MachineInterface> {
    return std::make_unique<ProbingMachine>(log, ports, [this] {
      return !toolkit.outputs.empty() && toolkit.outputs[0]->finished.load();
    });
  });
  toolkit.whileRunning = [&](COrvantaDlg& dialog) {
    ports = {app->Listeners()->First().BoundPort(), app->Listeners()->Second().BoundPort()};
    ASSERT_TRUE(app->GetKommunikator().Init());
    ASSERT_TRUE(dialog.PingHead(0));
    ASSERT_EQ(toolkit.outputs.size(), 1u);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!toolkit.outputs[0]->Contains("pinging 127.0.0.11") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    EXPECT_TRUE(toolkit.outputs[0]->Contains("pinging 127.0.0.11"));
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunProgram({}), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  platform::ProgramTable::Instance().Set("ping", {"ping", "-c", "4", "--"});
  EXPECT_TRUE(log->Contains("Probe.CommandsDone(true)"));
  EXPECT_TRUE(log->Contains("Probe.ListenersOpen(false)"));
  EXPECT_EQ(toolkit.outputs[0]->exitCode, 128 + SIGTERM);
}

// Every machine Init builds takes its strips from the process's one memory manager and
// its automations from the process's makers; options that bring their own keep them.
TEST_F(StartupTest, MachinesAreBuiltOnTheProcessesMemoryManager) {
  ProcessContext::Options options;
  options.toolkit = &toolkit;
  options.kommunikator.factory = &factory;
  options.kommunikator.meterStartDelayMs = 60000;
  MemoryManager* own = nullptr;
  const AutomationMakers* ownMakers = nullptr;
  options.machineOptions = [&own, &ownMakers] {
    MachineOptions machine;
    machine.memory = own;
    machine.automations = ownMakers;
    machine.threadEndMs = 1234;
    return machine;
  };
  ProcessContext context(std::move(options));
  ASSERT_NE(context.memoryManager, nullptr);
  const MachineOptions machine = context.MachineOptionsOfProcess();
  EXPECT_EQ(machine.memory, context.memoryManager.get());
  EXPECT_EQ(machine.threadEndMs, 1234) << "the caller's options stay";
  MemoryManager other;
  own = &other;
  EXPECT_EQ(context.MachineOptionsOfProcess().memory, &other);
  ASSERT_NE(machine.automations, nullptr) << "the process's automation makers";
  EXPECT_EQ(context.MachineOptionsOfProcess().automations, machine.automations) << "one set for every machine";
  AutomationMakers mine;
  ownMakers = &mine;
  EXPECT_EQ(context.MachineOptionsOfProcess().automations, &mine);
}

}  // namespace
