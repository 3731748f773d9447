// The camera manager with the test assistant library loaded by path (copied into a
// private folder, scripted by the test), the simulated assistant, a test machine and the
// manual clock: refusals, the command record, the camera thread and its end, macros.
// ORVIX_CONCURRENCY_TEST: the camera thread runs beside the test's thread.
#include "machine/CameraManager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/RegistryAccess.h"
#include "tests/support/Polling.h"
#include "tests/support/TestAssistantLibraries.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestMachine.h"
#include "tests/support/ThrownError.h"

namespace {

// The value of type T at a byte offset of a record, as the assistant library reads it.
template <class T, class Record>
T At(const Record& record, size_t offset) {
  T value{};
  std::memcpy(&value, reinterpret_cast<const char*>(&record) + offset, sizeof value);
  return value;
}

// A test machine whose head switching goes into the test's common log.
class CameraTestMachine : public TestMachine {
 public:
  std::function<void(const std::string&)> log;
  void SwitchHeadPower(bool on) override {
    TestMachine::SwitchHeadPower(on);
    if (log) log(on ? "SwitchHeadPower on" : "SwitchHeadPower off");
  }
};

class CameraManagerTest : public ::testing::Test {
 protected:
  CameraManagerTest() {
    machine.exposing = false;
    machine.log = [this](const std::string& call) { Log(call); };
    script.onCall = [this](const std::string& call) { Log(call); };
  }
  ~CameraManagerTest() override {
    manager.reset();
    // A camera thread let go must be gone before the script and the machine.
    script.Open();
    EXPECT_TRUE(Eventually([&] { return platform::Thread::LiveCount() == liveBefore; }));
  }

  // A manager on the test assistant; its script handed over, its assistant taken.
  CameraManager& WithAssistant() {
    const std::string path = libraries.Assistant();
    reg.WriteString(kRegistryRootKey, CameraManager::kLibrarySetting, path);
    manager = std::make_unique<CameraManager>(machine);
    EXPECT_TRUE(UseTestAssistantScript(path, &script));
    EXPECT_TRUE(manager->Init());
    return *manager;
  }
  void Log(const std::string& call) {
    std::lock_guard lock(logMutex);
    log.push_back(call);
  }
  std::vector<std::string> TakeLog() {
    std::lock_guard lock(logMutex);
    return std::exchange(log, {});
  }
  std::vector<std::string> Infos(int32_t code) {
    std::vector<std::string> infos;
    for (const Error& e : TestEnvironment::ListEntries(code)) infos.push_back(e.GetInfo());
    return infos;
  }
  bool LastInfoIs(const std::string& info) {
    const std::vector<std::string> infos = Infos(2029);
    return !infos.empty() && infos.back() == info;
  }
  void WaitForThreadEnd() {
    ASSERT_TRUE(Eventually([&] { return !manager->IsCameraThreadRunning(); }));
  }

  TestEnvironment env;
  RegistryAccess reg;
  TestAssistantLibraries libraries;
  TestAssistantScript script;
  const int liveBefore = platform::Thread::LiveCount();
  std::mutex logMutex;
  std::vector<std::string> log;
  // Held by pointer: a machine's destructor may throw, a fixture's may not.
  std::unique_ptr<CameraTestMachine> machinePtr = std::make_unique<CameraTestMachine>();
  CameraTestMachine& machine = *machinePtr;
  std::unique_ptr<CameraManager> manager;
};

TEST_F(CameraManagerTest, WithoutASettingTheSimulatedAssistantServesAndRefusesTheCamera) {
  manager = std::make_unique<CameraManager>(machine);
  std::string written = "unread";
  EXPECT_TRUE(reg.ReadString(kRegistryRootKey, CameraManager::kLibrarySetting, written, false));
  EXPECT_EQ(written, "");
  const auto notes = TestEnvironment::ListEntries(702);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].GetInfo(), "CameraAssistantLibrary");
  EXPECT_EQ(notes[0].GetLevel(), Error::INFO);

  ASSERT_TRUE(manager->Init());
  const auto version = TestEnvironment::ListEntries(2029);
  ASSERT_EQ(version.size(), 1u);
  EXPECT_EQ(version[0].GetInfo(), "Camera Assitant Version: 4712  Simulated Assistent!");
  EXPECT_EQ(version[0].GetLevel(), Error::DEBUG);

  EXPECT_FALSE(manager->StartCameraExposure(0, 0));
  EXPECT_TRUE(LastInfoIs("Camera init failed"));
  EXPECT_FALSE(manager->IsCameraThreadRunning());

  std::vector<CAMERA_MACRO> macros(3);
  EXPECT_TRUE(manager->GetCameraMacros(macros));
  EXPECT_TRUE(macros.empty());
}

TEST_F(CameraManagerTest, WithoutInitCameraWorkIsRefused) {
  manager = std::make_unique<CameraManager>(machine);
  EXPECT_FALSE(manager->StartCameraExposure(0, 0));
  EXPECT_EQ(Infos(2029), std::vector<std::string>{"Camera not initialized"});
  std::vector<CAMERA_MACRO> macros(1);
  EXPECT_FALSE(manager->GetCameraMacros(macros));
  EXPECT_EQ(macros.size(), 1u);
  EXPECT_EQ(Infos(2029), (std::vector<std::string>{"Camera not initialized", "Camera not initialized"}));
  EXPECT_TRUE(TakeLog().empty());
}

TEST_F(CameraManagerTest, AnUntrustedLibraryLeavesTheCameraUninitialised) {
  const std::string path = libraries.Assistant(0666);
  reg.WriteString(kRegistryRootKey, CameraManager::kLibrarySetting, path);
  manager = std::make_unique<CameraManager>(machine);
  EXPECT_FALSE(manager->Init());
  const std::vector<std::string> reports = Infos(2029);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find(path), std::string::npos) << reports[0];
  EXPECT_FALSE(manager->StartCameraExposure(0, 0));
  EXPECT_TRUE(LastInfoIs("Camera not initialized"));
}

// Texts 1 to 11 of a command; unnamed ones empty.
CAMERACOMMANDSTRUCT Command(std::vector<std::pair<int, std::string>> texts) {
  CAMERACOMMANDSTRUCT command;
  command.commandId = 77;
  for (auto& [number, text] : texts) command.texts[number - 1] = text;
  return command;
}

struct RecordCase {
  const char* label;
  std::vector<std::pair<int, std::string>> texts;
  double value;
  int32_t kind;
  int32_t at304;
};

class CommandRecord : public CameraManagerTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(CommandRecord, ValueKindAndTruncatedText5) {
  const CameraCommandRecord r = CameraManager::BuildCommandRecord(Command(GetParam().texts));
  EXPECT_EQ(r.value, GetParam().value);
  EXPECT_EQ(r.valueKind, GetParam().kind);
  EXPECT_EQ(At<int32_t>(r, 304), GetParam().at304);
  EXPECT_EQ(r.commandId, 77);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CommandRecord,
    ::testing::Values(
        RecordCase{"Text4", {{2, "0"}, {4, "1.5"}, {5, "2.7"}, {8, "0"}}, 1.5, 1, 2},
        RecordCase{"Text8OverText4", {{2, "0"}, {4, "1.5"}, {5, "2.7"}, {8, "2.5"}}, 2.5, 2, 2},
        RecordCase{"Text2", {{2, "3.25"}, {4, "1.5"}, {5, "2.7"}}, 3.25, 0, 0},
        RecordCase{"Text8OverText2", {{2, "-4"}, {8, "9"}}, 9.0, 2, 0},
        RecordCase{"NegativeText5TowardZero", {{4, "1"}, {5, "-2.7"}}, 1.0, 1, -2},
        RecordCase{"HugeText5Held", {{4, "1"}, {5, "1e30"}}, 1.0, 1, 2147483647},
        RecordCase{"NothingSet", {{5, "2.7"}}, 0.0, 0, 0}),
    [](const auto& info) { return std::string(info.param.label); });

// The numbers of the texts reach the assistant's record only when they are finite; the
// command is refused with the camera's 2029 before the heads are switched.
TEST_F(CameraManagerTest, TextsThatReadAsNaNOrInfinityRefuseTheCommand) {
  struct Case {
    int number;
    const char* text;
  };
  const Case cases[] = {{2, "nan"}, {2, "-inf"}, {4, "INF"}, {4, "infinity"}, {5, "nan(1)"},
                        {8, " +Inf"}, {8, "NAN"},  {2, "1e999"}};
  machine.SetAutoMode(0, false);
  CameraManager& m = WithAssistant();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "text " << c.number << " \"" << c.text << "\"");
    // Every other value text holds a number, so only the case's text can refuse.
    const CAMERACOMMANDSTRUCT command = [&] {
      CAMERACOMMANDSTRUCT made = Command({{2, "0"}, {4, "1.5"}, {5, "2"}, {8, "2.5"}});
      made.texts[static_cast<size_t>(c.number - 1)] = c.text;
      return made;
    }();
    const std::string info = "Camera command rejected. Text " + std::to_string(c.number) + " is not a finite number.";
    EXPECT_EQ(ThrownError([&] { (void)CameraManager::BuildCommandRecord(command); }), std::make_pair(2029, info));
    EXPECT_EQ(ThrownError([&] { m.ExecuteCameraCommand(command); }), std::make_pair(2029, info));
    EXPECT_TRUE(TakeLog().empty());  // no head switched
  }
  // Finite texts around them still pass.
  EXPECT_TRUE(m.ExecuteCameraCommand(Command({{2, "0"}, {4, "1e308"}, {5, "-1e30"}, {8, "-0"}})));
}

TEST_F(CameraManagerTest, TheCommandRecordTakesTheIntegerTexts) {
  const CameraCommandRecord r = CameraManager::BuildCommandRecord(
      Command({{1, " 12abc"}, {3, "-3"}, {6, "0"}, {7, "x"}, {10, "macro.txt"}, {11, "+8"}}));
  EXPECT_EQ(r.text1, 12);
  EXPECT_EQ(r.text3, -3);
  EXPECT_EQ(r.text7, 0);
  EXPECT_EQ(r.text11, 8);
  EXPECT_FALSE(r.text6);
  EXPECT_STREQ(r.text, "macro.txt");
  EXPECT_TRUE(CameraManager::BuildCommandRecord(Command({{6, "3"}})).text6);
  EXPECT_TRUE(Infos(2029).empty());

  const CameraCommandRecord cut = CameraManager::BuildCommandRecord(Command({{10, std::string(300, 'a')}}));
  EXPECT_EQ(std::strlen(cut.text), 259u);
  EXPECT_EQ(Infos(2029).size(), 1u);
}

TEST_F(CameraManagerTest, RefusalsComeInOrderAndTouchNoHead) {
  CameraManager& m = WithAssistant();
  machine.exposing = true;
  machine.SetAutoMode(2, false);
  EXPECT_EQ(ThrownError([&] { m.ExecuteCameraCommand(Command({})); }),
            std::make_pair(2029, std::string("Camera command rejected. Machine is exposing.")));
  EXPECT_FALSE(m.StartCameraExposure(0, 0));
  EXPECT_TRUE(LastInfoIs("Camera command rejected. Machine is exposing."));

  machine.exposing = false;
  EXPECT_EQ(ThrownError([&] { m.ExecuteCameraCommand(Command({})); }),
            std::make_pair(2029, std::string("Camera command rejected. Machine is in automatic mode.")));
  EXPECT_FALSE(m.StartCameraExposure(0, 0));
  EXPECT_TRUE(LastInfoIs("Camera command rejected. Machine is in automatic mode."));
  EXPECT_TRUE(TakeLog().empty());  // no head switched, the assistant not asked

  machine.SetAutoMode(0, false);
  EXPECT_TRUE(m.ExecuteCameraCommand(Command({{2, "1"}})));
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"SwitchHeadPower on", "SwitchHeadPower off"}));
}

TEST_F(CameraManagerTest, AWrongHeadIsRefusedAfterTheCameraIsInitialised) {
  script.initAnswer = true;
  CameraManager& m = WithAssistant();
  EXPECT_FALSE(m.StartCameraExposure(2, 0));
  EXPECT_TRUE(LastInfoIs("Invalid head selection for camera exposure. Only one-head exposure is allowed."));
  EXPECT_FALSE(m.IsCameraThreadRunning());
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"InitCamera 0 2"});
}

TEST_F(CameraManagerTest, ACameraExposureRunsBothStepsBetweenTheHeadSwitches) {
  script.initAnswer = true;
  script.secondStepAnswer = 99;
  CameraManager& m = WithAssistant();
  ASSERT_TRUE(m.StartCameraExposure(1, 5));
  WaitForThreadEnd();
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"InitCamera 5 1", "SwitchHeadPower on", "ExposeFirstStep",
                                                 "ExposeSecondStep", "SwitchHeadPower off"}));
  std::lock_guard lock(script.mutex);
  ASSERT_EQ(script.parameters.size(), 2u);
  for (const CameraExposureParameters& p : script.parameters) {
    EXPECT_EQ(At<int32_t>(p, 4), 5150);
    EXPECT_EQ(At<double>(p, 8), 7.0);
    EXPECT_EQ(At<int32_t>(p, 16), 100);
    EXPECT_EQ(At<int32_t>(p, 20), 5000);
    EXPECT_EQ(At<int32_t>(p, 60), 100);
    EXPECT_EQ(At<int32_t>(p, 64), 5000);
  }
  // A fresh command record, not a GUI command.
  ASSERT_EQ(script.commands.size(), 2u);
  const CameraCommandRecord fresh;
  EXPECT_EQ(std::memcmp(&script.commands[0], &fresh, sizeof fresh), 0);
}

TEST_F(CameraManagerTest, AFalseFirstStepSkipsTheSecondAndANewStartFollows) {
  script.initAnswer = true;
  script.firstStepAnswer = false;
  CameraManager& m = WithAssistant();
  ASSERT_TRUE(m.StartCameraExposure(0, 1));
  WaitForThreadEnd();
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"InitCamera 1 0", "SwitchHeadPower on", "ExposeFirstStep",
                                                 "SwitchHeadPower off"}));
  ASSERT_TRUE(m.StartCameraExposure(0, 2));  // the finished thread is closed first
  WaitForThreadEnd();
  EXPECT_EQ(TakeLog().front(), "InitCamera 2 0");
}

TEST_F(CameraManagerTest, AHeldExposureRefusesASecondAndOutlivesTheManagerSafely) {
  script.initAnswer = true;
  script.holdFirstStep = true;
  CameraManager& m = WithAssistant();
  ASSERT_TRUE(m.StartCameraExposure(0, 3));
  ASSERT_TRUE(script.WaitFor([](TestAssistantScript& s) { return s.inFirstStep; }));

  EXPECT_FALSE(m.StartCameraExposure(1, 3));
  EXPECT_TRUE(LastInfoIs("Camera command rejected. Camera exposure is running."));
  // A command would switch the heads off under the running exposure.
  EXPECT_EQ(ThrownError([&] { m.ExecuteCameraCommand(Command({})); }),
            std::make_pair(2029, std::string("Camera command rejected. Camera exposure is running.")));

  int64_t took = 0;
  {
    ClockTicker ticker(env.Clock());
    const int64_t start = env.Clock().NowMs();
    manager.reset();
    took = env.Clock().NowMs() - start;
  }
  EXPECT_GE(took, CameraManager::kThreadEndMs);
  EXPECT_EQ(Infos(736), std::vector<std::string>{"Camera thread"});
  {
    std::lock_guard lock(script.mutex);
    EXPECT_EQ(script.liveObjects, 1);  // the thread still holds the assistant and its library
  }

  script.Open();
  ASSERT_TRUE(script.WaitFor([](TestAssistantScript& s) { return s.liveObjects == 0; }));
  ASSERT_TRUE(Eventually([&] { return platform::Thread::LiveCount() == liveBefore; }));
  const std::vector<std::string> calls = TakeLog();
  // The second step ran; the machine the manager let go of was not touched again.
  EXPECT_EQ(calls, (std::vector<std::string>{"InitCamera 3 0", "SwitchHeadPower on", "ExposeFirstStep",
                                             "ExposeSecondStep", "Release 1", "Release 0"}));
}

TEST_F(CameraManagerTest, MacrosComeInTheAssistantsOrderIntoAnEmptiedList) {
  script.macros = {CAMERA_MACRO{4, "Focus", "focus.mac"}, CAMERA_MACRO{9, "Grid", ""}};
  CameraManager& m = WithAssistant();
  std::vector<CAMERA_MACRO> macros(2, CAMERA_MACRO{1, "old", "old"});
  ASSERT_TRUE(m.GetCameraMacros(macros));
  ASSERT_EQ(macros.size(), 2u);
  EXPECT_EQ(macros[0].id, 4);
  EXPECT_EQ(macros[0].text1, "Focus");
  EXPECT_EQ(macros[0].text2, "focus.mac");
  EXPECT_EQ(macros[1].id, 9);
  EXPECT_EQ(macros[1].text1, "Grid");
  EXPECT_EQ(macros[1].text2, "");

  script.macros.clear();
  EXPECT_TRUE(m.GetCameraMacros(macros));
  EXPECT_TRUE(macros.empty());
}

}  // namespace
