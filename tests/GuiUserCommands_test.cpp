// ORVIX_CONCURRENCY_TEST: user commands run on their own threads beside the connection thread.
// The GUI's user commands end to end: the GUI-protocol client sends each code through the
// real listeners, and the recording fakes show which operation the Kommunikator reached
// with which arguments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/ErrorList.h"
#include "app/Kommunikator.h"
#include "app/RegistryAccess.h"
#include "app/UserLogin.h"
#include "tests/support/LinkHarness.h"

namespace {

using Clock = std::chrono::steady_clock;
using guiclient::Message;
using guiclient::Reply;

std::string Col(const std::string& text, size_t width) {
  const std::string cut = text.substr(0, width);
  return std::string(width - cut.size(), ' ') + cut + ";";
}
std::string Num(long long value, size_t width) { return Col(std::to_string(value), width); }
std::string Job(int dock, const std::string& file, int id) {
  return Num(dock, 8) + Col(file, 160) + Num(id, 32) + Num(9999, 8);
}

// The block of the test moves: fields of eight characters and a separator.
std::string TestMoveBlock(std::vector<long long> fields) {
  std::string block;
  for (long long f : fields) block += Num(f, 8);
  block.resize(223, ' ');
  return block;
}

// An 8-bit grey bitmap of the frame's size.
std::string XgaBitmap() {
  const uint32_t width = 1024, height = 768, offset = 14 + 40 + 1024;
  std::string b(offset + width * height, '\0');
  auto put32 = [&b](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
  };
  b[0] = 'B';
  b[1] = 'M';
  put32(2, static_cast<uint32_t>(b.size()));
  put32(10, offset);
  put32(14, 40);
  put32(18, width);
  put32(22, height);
  b[26] = 1;
  b[28] = 8;
  put32(34, width * height);
  for (int i = 0; i < 256; ++i) b[54 + 4 * i] = b[55 + 4 * i] = b[56 + 4 * i] = static_cast<char>(i);
  return b;
}

bool WaitUntil(const std::function<bool()>& condition, int64_t timeoutMs = 5000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// expected appears in entries in this order (other entries may lie between).
::testing::AssertionResult InOrder(const std::vector<std::string>& entries, const std::vector<std::string>& expected) {
  size_t next = 0;
  for (const std::string& e : entries)
    if (next < expected.size() && e == expected[next]) ++next;
  if (next == expected.size()) return ::testing::AssertionSuccess();
  std::string all;
  for (const std::string& e : entries) all += "\n  " + e;
  return ::testing::AssertionFailure() << "missing \"" << expected[next] << "\" in:" << all;
}

class GuiUserCommandsTest;

struct Case {
  int32_t code;
  int32_t head;
  std::vector<std::string> elements;
  // The calls on the fakes, in order; empty: no call at all.
  std::vector<std::string> expected;
  // Prefixes of calls that must not happen.
  std::vector<std::string> absent = {};
  std::function<void(GuiUserCommandsTest&)> check = {};
  std::function<void(FakeMachine&)> arrange = {};
};

// Codes whose work is done before the acknowledgement.
bool IsTableA(int32_t code) {
  for (int32_t a : {1422, 1423, 1531, 1532, 1550, 1560, 1561, 1572, 1740, 2200, 2210, 2211})
    if (a == code) return true;
  return false;
}

class GuiUserCommandsTest : public ::testing::Test {
 protected:
  GuiUserCommandsTest() {
    EXPECT_TRUE(h.K().Init());
    MACHINESTATUSSTRUCT status;
    status.coverClosed = 1;
    status.headX = {111, 222};
    status.headY = {333, 444};
    Machine().SetStatus(status);
    client = h.Connect();
  }
  ~GuiUserCommandsTest() override { UserLogin::Instance().ExecuteCommand(UserLogin::kLogout, "", ""); }

  Reply Send(int32_t code, int32_t head, std::vector<std::string> elements) {
    Message m;
    m.msgID = ++msgID;
    m.code = code;
    m.head = head;
    m.elements = std::move(elements);
    std::string error;
    auto reply = client->Request(m, &error);
    EXPECT_TRUE(reply) << error;
    return reply ? *reply : Reply{};
  }

  bool WaitIdle() {
    return WaitUntil([this] { return h.K().GetMessageProcessor().RunningCommandCount() == 0; });
  }

  std::vector<std::string> Calls() {
    std::vector<std::string> calls = Machine().Log().Entries();
    for (std::string& e : Workflow().Log().Entries()) calls.push_back(std::move(e));
    return calls;
  }

  void Run(const Case& c) {
    SCOPED_TRACE("code " + std::to_string(c.code) + " head " + std::to_string(c.head));
    Machine().exposureRunning = false;
    ErrorList::Instance().Clear();
    if (c.arrange) c.arrange(Machine());
    Machine().Log().Clear();
    Workflow().Log().Clear();
    const Reply reply = Send(c.code, c.head, c.elements);
    EXPECT_EQ(reply.code, c.code);
    EXPECT_EQ(reply.count, 0);
    // Table A: the work is done when the acknowledgement arrives.
    const bool before = IsTableA(c.code);
    if (before) {
      EXPECT_TRUE(InOrder(Calls(), c.expected)) << "done before the acknowledgement";
      if (c.check) c.check(*this);
    }
    ASSERT_TRUE(WaitIdle());
    const std::vector<std::string> calls = Calls();
    if (c.expected.empty()) {
      EXPECT_THAT(calls, ::testing::IsEmpty());
    } else {
      EXPECT_TRUE(InOrder(calls, c.expected));
    }
    for (const std::string& prefix : c.absent)
      for (const std::string& call : calls) EXPECT_NE(call.rfind(prefix, 0), 0u) << call;
    if (c.check && !before) c.check(*this);
  }

 public:
  FakeMachine& Machine() { return *h.Machine(); }
  FakeWorkflowManager& Workflow() { return dynamic_cast<FakeWorkflowManager&>(*h.K().GetWorkflowManager()); }

  LinkHarness h;
  std::unique_ptr<guiclient::Client> client;
  int32_t msgID = 700;
  size_t jobsBefore = 0;
};

void ExpectTriple(GuiUserCommandsTest& t, bool flag, int32_t second, int32_t first) {
  const std::optional<ParameterTriple> triple = t.Machine().LastParameterTriple();
  ASSERT_TRUE(triple);
  EXPECT_EQ(triple->flag, flag);
  EXPECT_EQ(triple->second, second);
  EXPECT_EQ(triple->first, first);
}

std::function<void(GuiUserCommandsTest&)> Jobs(size_t added) {
  return [added](GuiUserCommandsTest& t) { EXPECT_EQ(t.h.K().GetJobQueue().Copy().size(), t.jobsBefore + added); };
}

std::function<void(GuiUserCommandsTest&)> Reported(int32_t code, std::string info) {
  return [code, info](GuiUserCommandsTest&) {
    EXPECT_EQ(LinkHarness::CountReports(code, info), 1) << info;
    ErrorList::Instance().Clear();
  };
}

std::vector<std::string> Texts(int n) {
  std::vector<std::string> texts;
  for (int i = 0; i < n; ++i) texts.push_back("t" + std::to_string(i));
  return texts;
}

// Every row of both command tables: code, head, elements -> the operation reached.
TEST_F(GuiUserCommandsTest, EveryCodeReachesItsOperationWithItsArguments) {
  const std::string picture = "C:\\Pictures\\xga.bmp";  // taken from the test-picture folder
  std::filesystem::create_directories(h.Env().Dir() + "/testpictures");
  TestEnvironment::WriteFile(h.Env().Dir() + "/testpictures/xga.bmp", XgaBitmap());
  const std::vector<std::string> noHeadCalls = {"Head", "Cover", "Cooler", "Flatbed", "Machine.Calibrate"};

  const std::vector<Case> cases = {
      // Table A: work before the acknowledgement.
      {1422, 1, {"5000"}, {"Machine.GetStatus()", "Machine.SetPosition(1, 5000, 444, true)"}},
      {1423, 0, {"7000"}, {"Machine.GetStatus()", "Machine.SetPosition(0, 111, 7000, true)"}},
      {1531, 1, {"25"}, {"Machine.StartCameraExposure(1, 25)"}},
      {1531, 1, {}, {}},
      {1532, 3, Texts(11), {"Machine.ExecuteCameraCommand(3)"}, {},
       [](GuiUserCommandsTest& t) {
         const std::optional<CAMERACOMMANDSTRUCT> command = t.Machine().LastCameraCommand();
         ASSERT_TRUE(command);
         EXPECT_EQ(command->commandId, 3);
         EXPECT_EQ(command->texts[0], "t0");
         EXPECT_EQ(command->texts[10], "t10");
       }},
      {1532, 3, Texts(10), {}},
      {1550, 0, {Job(1, "C:\\a.tif", 1), Job(2, "C:\\b.tif", 2), Job(3, "C:\\c.tif", 3)}, {}, {}, Jobs(3)},
      {1560, 0, {Job(1, "C:\\a.tif", 4), "", Job(2, "C:\\b.tif", 5)}, {}, {}, Jobs(2)},
      {1561, 0, {Job(1, "C:\\m.tif", 6), "8"}, {}, {}, Jobs(1)},
      {1572, 0, {Job(1, "C:\\a.tif", 7), "", Job(2, "C:\\b.tif", 8), ""}, {}, {}, Jobs(2)},
      {1740, 0, {"12", "34"}, {"Machine.SetFocusParameter(0, 12, 34)"}},
      {2200, 0, {"/hot/in", "*.tif", "7", "JDF"}, {"WorkflowManager.AddFolder(\"/hot/in\", \"*.tif\", \"JDF\", 7)"}},
      {2210, 0, {"/hot/in"}, {"WorkflowManager.DeleteFolder(\"/hot/in\")"}},
      {2211, 0, {}, {"WorkflowManager.ResetHotFolders()"}},

      // Table B: head data and head commands.
      {1000, 1, {}, {"Machine.SetHeadData(1000, 1, false)"}},
      {1010, 0, {}, {"Machine.SetHeadData(1010, 0, false)"}},
      {1011, 9999, {}, {"Machine.SetHeadData(1011, 9999, false)"}},
      {1002, 1, {"1234"}, {"Machine.SetHeadData(1234, 1, false)"}},
      {1003, 0, {"77"}, {"Machine.ExecuteMachineCommand(77)"}},
      {1004, 1, {"1494", "1", "2", "3", "9", "txt"}, {"Machine.HeadCommand(1494, 1, 9, \"txt\")"}, {},
       [](GuiUserCommandsTest& t) { ExpectTriple(t, true, 2, 1); }},
      {1004, 1, {"1494", "5"}, {"Machine.HeadCommand(1494, 1, 5, \"\")"}, {},
       [](GuiUserCommandsTest& t) { ExpectTriple(t, false, -1, -1); }},
      {1004, 0, {"4711", "4", "5", "0"}, {"Machine.HeadCommandAll(4711)"}, {},
       [](GuiUserCommandsTest& t) { ExpectTriple(t, false, 5, 4); }},
      {1004, 0, {"4712", "1", "2", "1", "t"}, {"Machine.HeadCommand(4712, 0, -1, \"t\")"}, {},
       [](GuiUserCommandsTest& t) { ExpectTriple(t, true, 2, 1); }},
      {1004, 0, {"999", "1", "2", "3"}, {}},
      {1012, 0, {"q"}, {"Machine.GetHeadData(1012, 0, \"q\")"}},
      {1013, 1, {}, {"Machine.GetHeadData(1013, 1, \"\")"}},
      {1020, 0, {}, {"Machine.SetHeadData(1020, 9999, false)", "Machine.GetStatus()", "Cooler.SwitchPower(false)"}},
      {1030, 0, {}, {"Machine.SetHeadData(1030, 9999, false)", "Machine.GetStatus()", "Cooler.SwitchPower(true)"}},
      {1040, 1, {}, {"Head1.LightSource.ResetLampCounter()"}, {"Head0"}},
      {1040, 9999, {}, {"Head0.LightSource.ResetLampCounter()", "Head1.LightSource.ResetLampCounter()"}},
      {1040, 5, {}, {}},
      {1080, 0, {}, {"Machine.ExecuteMachineCommand(1080)"}},
      {1090, 0, {}, {"Machine.ExecuteMachineCommand(1090)"}},
      {1120, 0, {}, {"Machine.ResetHeadLogic()"}},
      {1160, 0, {"4"}, {"Machine.DropOnDock(4)"}},
      {1160, 0, {}, {"Machine.DropOnDock(-1)"}},
      {1170, 0, {"3"}, {"Flatbed.RemoveFromDock(3)"}},
      {1350, 0, {}, {"Machine.SetHeadData(1350, 0, false)", "Machine.SetHeadData(1350, 1, false)"}},
      {1351, 7, {}, {"Machine.SetHeadData(1351, 0, false)", "Machine.SetHeadData(1351, 1, false)"}},
      {1533, 0, {}, {"Machine.SetHeadData(1533, 0, false)", "Machine.SetHeadData(1533, 1, false)"}},
      {1534, 0, {}, {"Machine.SetHeadData(1534, 0, false)", "Machine.SetHeadData(1534, 1, false)"}},

      // Moves and test moves.
      {1420, 1, {Num(1500, 12).substr(0, 12), Num(-2500, 12).substr(0, 12)},
       {"Machine.SetPosition(1, 1500, -2500, true)"}},
      {1420, 9999, {Num(1500, 12).substr(0, 12), Num(-2500, 12).substr(0, 12)}, {}},
      {1421, 9999, {}, {"Machine.SetPosition(0, 0, true)", "Machine.SetPosition(1, 0, true)"}},
      {1421, 7, {}, {}},
      {1424, 0, {}, {"Machine.SetPosition(0, 4, true)", "Machine.SetPosition(1, 4, true)"}},
      {1430, 1, {TestMoveBlock({11, 22, 33, 44, 55, 1, 66, 1, 88})}, {"Machine.StartTestMoves(1)"}, {},
       [](GuiUserCommandsTest& t) {
         const std::optional<TestMoveRecord> r = t.Machine().LastTestMoves();
         ASSERT_TRUE(r);
         EXPECT_TRUE(r->backAndForth);
         EXPECT_EQ(r->head, 1);
         EXPECT_EQ(std::vector<int32_t>({r->p1, r->p2, r->p3, r->p4, r->p5, r->p6, r->p8}),
                   std::vector<int32_t>({11, 22, 33, 44, 55, 66, 88}));
         EXPECT_TRUE(r->p7);
       }},
      {1440, 0, {TestMoveBlock({1, 2, 3, 4, 5, 0, 66, 0, -8})}, {"Machine.StartTestMoves(0)"}, {},
       [](GuiUserCommandsTest& t) {
         const std::optional<TestMoveRecord> r = t.Machine().LastTestMoves();
         ASSERT_TRUE(r);
         EXPECT_FALSE(r->backAndForth);
         EXPECT_EQ(r->p6, 0) << "its flag is not above 0";
         EXPECT_FALSE(r->p7);
         EXPECT_EQ(r->p8, -8);
       }},
      {1450, 0, {}, {}},
      {1460, 1, {}, {}},
      {1470, 0, {}, {"Machine.StopTestMoves()"}},

      // Exposure, test pictures, focus.
      {1500, 0, {}, {"Machine.StartExposure()"}},
      {1521, 0, {}, {"Machine.StartExposure()"}},
      {1540, 0, {}, {"Machine.CancelExposure()"}, {}, {}, [](FakeMachine& m) { m.exposureRunning = true; }},
      {1600, 0, {picture}, {"Head0.ShowTestPic()", "Head1.ShowTestPic()"}},
      {1601, 0, {picture}, {"Head0.ShowTestPicForCamera()", "Head1.ShowTestPicForCamera()"}},
      {1610, 0, {}, {"Head0.CancelTestPicture()", "Head1.CancelTestPicture()"}},
      {1700, 1, {}, {"Machine.ExecuteFocusCmd(1, 3, 0)"}},
      {1710, 1, {}, {"Machine.ExecuteFocusCmd(1, 4, 0)"}},
      {1720, 1, {}, {"Machine.ExecuteFocusCmd(1, 5, 0)"}},
      {1730, 0, {}, {"Machine.ExecuteFocusCmd(0, 8, 0)"}},
      {1750, 0, {}, {"Machine.ExecuteFocusCmd(0, 7, 0)"}},
      {1760, 0, {}, {"Machine.ExecuteFocusCmd(0, 6, 0)"}},
      {1780, 0, {"250"}, {"Machine.ExecuteFocusCmd(0, 9, 250)"}},
      {1790, 1, {"-3"}, {"Machine.ExecuteFocusCmd(1, 10, -3)"}},

      // Cassettes and the automatic exposure start.
      {2220, 0, {"load", "A"}, {"Machine.ExecuteCassetteCommand(\"load\", \"A\")"}},
      {2221, 0, {"1", "7"}, {"Machine.SetCassetteActive(1, 7)"}},
      {2221, 0, {"-3", "2"}, {"Machine.SetCassetteActive(0, 2)"}},
      {2222, 0, {"4"}, {"Machine.RefillCassette(4)"}},
      {2223, 0, {"3", "2", "40"}, {"Machine.SetCassetteParameters(2)"}, {},
       [](GuiUserCommandsTest& t) {
         const std::vector<PLATESTACK_STRUCT> stacks = t.Machine().LastPlateStacks();
         ASSERT_EQ(stacks.size(), 1u);
         EXPECT_EQ(stacks[0].cassetteIndex, 3);
         EXPECT_EQ(stacks[0].plateCount, 40);
         EXPECT_EQ(stacks[0].type, 0) << "the rest keeps its defaults";
         EXPECT_EQ(stacks[0].autoProgram, -1);
       }},
      {2224, 0,
       {"5", "name", "6", "x", "1", "3", "layout A", "500", "600", "7", "punch", "40", "2", "1200", "y", "0", "9",
        "unused"},
       {"Machine.ReloadCassette(\"name\", 5, 6)"}, {},
       [](GuiUserCommandsTest& t) {
         const std::vector<PLATESTACK_STRUCT> s = t.Machine().LastPlateStacks();
         ASSERT_EQ(s.size(), 2u);
         EXPECT_EQ(s[0].type, 3);
         EXPECT_EQ(s[0].platesEmpty, 0);
         EXPECT_EQ(s[0].plateCount, 40);
         EXPECT_EQ(s[0].cassetteIndex, -1);
         EXPECT_EQ(s[0].plateEdgeX, 1200);
         EXPECT_EQ(s[0].sizeX, 500);
         EXPECT_EQ(s[0].sizeY, 600);
         EXPECT_EQ(s[0].thickness, 7);
         EXPECT_EQ(GetText(s[0].punchProgram), "punch");
         EXPECT_EQ(s[0].autoProgram, 2);
         EXPECT_EQ(GetText(s[0].plateLayout), "layout A");
         EXPECT_EQ(s[1].type, -1) << "absent";
         EXPECT_EQ(s[1].plateCount, -1);
       }},
      {2224, 0, {"1", "n2", "2", "x", "0", "9", "y", "1", "4", std::string(300, 'L'), "1", "2", "3", "p", "5", "6", "7"},
       {"Machine.ReloadCassette(\"n2\", 1, 2)"}, {},
       [](GuiUserCommandsTest& t) {
         const std::vector<PLATESTACK_STRUCT> s = t.Machine().LastPlateStacks();
         ASSERT_EQ(s.size(), 2u);
         EXPECT_EQ(s[0].type, -1);
         EXPECT_EQ(s[1].type, 4) << "the second stack's elements follow the first's three";
         EXPECT_EQ(GetText(s[1].plateLayout), std::string(259, 'L')) << "cut to its field";
         EXPECT_EQ(s[1].plateEdgeX, 7);
       }},
      {2252, 0, {}, {"Machine.StartAutoExposure()"}},
      {2253, 0, {}, {"Machine.StopAutoExposure()"}},

      // Workflow and login.
      {2501, 0, {"ignored"}, {"WorkflowManager.ExecuteCommand(2501, \"\", 0)"}},
      {2502, 0, {"f"}, {"WorkflowManager.ExecuteCommand(2502, \"f\", 0)"}},
      {2503, 0, {"g", "5"}, {"WorkflowManager.ExecuteCommand(2503, \"g\", 0)"}},
      {2504, 0, {"f", "9"}, {"WorkflowManager.ExecuteCommand(2504, \"f\", 9)"}},
      {2600, 0, {"anna", "3"}, {}, {},
       [](GuiUserCommandsTest&) {
         EXPECT_EQ(UserLogin::Instance().GetUserName(), "anna");
         EXPECT_EQ(UserLogin::Instance().GetLevel(), 3);
       }},
      {2606, 0, {"x"}, {}, {}, Reported(2029, "Unknown command in function \"UserLogin::ExecuteCommand\"")},
      {2603, 0, {}, {}, {}, Reported(2029, "Unknown command in function \"UserLogin::ExecuteCommand\"")},
      {2607, 0, {}, {}, {}, [](GuiUserCommandsTest&) { EXPECT_TRUE(UserLogin::Instance().IsNoUser()); }},

      // Automation.
      {4001, 0, {"4102", "a", "b"},
       {"Machine.LogExposureStatus()", "Machine.ExecuteAutomationCommand(4102, \"a\", \"b\")"}},
      {4001, 0, {"77", "a"}, {"Machine.ExecuteAutomationCommand(77, \"a\")"}},
      {4001, 0, {"77", "a", "b", "c"}, {"Machine.ExecuteAutomationCommand(77, \"\")"}},
      {4002, 0, {"55", "x"}, {"Machine.ExecuteBumpCommand(55, \"x\")"}},
      {4002, 0, {"55", "x", "y"}, {"Machine.ExecuteBumpCommand(55, \"\")"}},
      {4010, 0, {}, {"Machine.SetAutoMode(2, true)"}},
      {4011, 0, {}, {"Machine.SetAutoMode(1, true)"}},
      {4012, 0, {}, {"Machine.SetAutoMode(0, true)"}},
      {4013, 0, {}, {"Machine.SetAutoMode(3, true)"}},
      {4100, 0, {"t"}, {"Machine.ExecuteAutomationCommand(4100, \"t\")"}},
      {4999, 0, {"a", "b"}, {"Machine.ExecuteAutomationCommand(4999, \"\")"}},
      {4102, 0, {}, {"Machine.LogExposureStatus()", "Machine.ExecuteAutomationCommand(4102, \"\")"}},

      // Manual control: machine command words.
      {1410, 0, {}, {"Cooler.SwitchPower(true)", "Cover.Lock()", "Head0.SetMotorPower(true)"}, {"Head1"}},
      {1400, 0, {}, {"Head0.SetMotorPower(false)", "Cover.Unlock()"}, {"Head1"}},
      {1480, 1, {}, {"Machine.CalibrateHead(1)"}, {"Machine.CalibrateHead(0)", "Machine.CalibrateHeads"}},
      {1480, 9999, {}, {"Machine.CalibrateHeads(true)"}, {"Machine.CalibrateHead("}},
      {1110, 9999, {}, {"Head1.SwitchHeadElectronics(true)", "Head0.SwitchHeadLogic(true)", "Head1.SwitchHeadLogic(true)"}},
      {1110, 7, {}, {"Machine.GetStatus()"}, noHeadCalls},
      {1100, 0, {}, {"Head0.SwitchHeadLogic(false)"}, {"Head1"}},
      {1060, 1, {}, {"Head1.CloseShutter(1, 1)"}, {"Head0"}},
      {1050, 0, {}, {"Head0.CloseShutter(0, 0)"}, {"Head1"}},
      {1061, 0, {}, {"Head0.SetShutterHold(true)"}},
      {1062, 1, {}, {"Head1.SetShutterHold(false)"}},
      {1900, 0, {}, {"Head0.SetLightSourceHold(true)", "Head1.SetLightSourceHold(true)"}},
      {1910, 1, {}, {"Head0.SetLightSourceHold(false)", "Head1.SetLightSourceHold(false)"}},
      {1920, 0, {}, {"Machine.GetStatus()"}, {}, Reported(10000, "SetNoFocus")},
      {1930, 1, {}, {"Machine.GetStatus()"}, {}, Reported(10000, "SetNoFocus")},
      {1940, 0, {}, {"Machine.GetStatus()"}, {}, Reported(10000, "SetNoMotor")},
      {1950, 0, {}, {"Machine.GetStatus()"}, {}, Reported(10000, "SetNoMotor")},
      {1960, 0, {}, {"Machine.SetDisableVacuum(true)"}},
      {1970, 0, {}, {"Machine.SetDisableVacuum(false)"}},
      {1320, 0, {}, {"Machine.ReconnectInterbus()"}},
      {4000, 0, {}, {"Machine.StartAutomation()"}},
      {1800, 0, {}, {"Flatbed.RaiseAllPins()"}},
      {1810, 0, {}, {"Flatbed.LowerAllPins()"}},
      {1580, 0, {}, {"Machine.SetRepeatExposure(true)"}},
      {1581, 0, {}, {"Machine.SetRepeatExposure(false)"}},
      {2100, 0, {}, {"Machine.GetStatus()"}, noHeadCalls},
      {2110, 0, {}, {"Machine.GetStatus()"}, noHeadCalls},
      {1140, 0, {}, {"Machine.CloseCover()"}},
      {1150, 0, {}, {"Machine.OpenCover()"}},
      {2250, 0, {}, {"Machine.SetAutoCover(true)"}},
      {2251, 0, {}, {"Machine.SetAutoCover(false)"}},
      {1151, 0, {}, {"Cover.Unlock()"}},
      {1200, 0, {}, {"Flatbed.SwitchVacuum(false, 4294967295)"}},
      {1210, 0, {}, {"Flatbed.SwitchVacuum(true, 4294967295)"}},
      {1220, 0, {"3"}, {"Flatbed.SwitchVacuum(true, 8)"}},
      {1220, 0, {}, {"Flatbed.SwitchVacuum(true, 2147483648)"}},
      {1220, 0, {"35"}, {"Flatbed.SwitchVacuum(true, 8)"}},
      {1220, 0, {"-2"}, {"Flatbed.SwitchVacuum(true, 1073741824)"}},

      // A code in neither table.
      {1999, 0, {"x"}, {}},
  };
  for (const Case& c : cases) {
    jobsBefore = h.K().GetJobQueue().Copy().size();
    Run(c);
  }
}

// ---------------------------------------------------------------------------------------
// The words of the manual-control codes

TEST(MachineCommandWordsFor, EachCodeSetsItsBit) {
  struct Row {
    int32_t code;
    int32_t head;
    int32_t value;
    MachineCommandWords words;
  };
  const std::vector<Row> rows = {
      {1410, 0, -1, {0x4, 0, 0, 0, 0, 0}},
      {1410, 1, -1, {0, 0x4, 0, 0, 0, 0}},
      {1410, 9999, -1, {0x4, 0x4, 0, 0, 0, 0}},
      {1410, 7, -1, {0, 0, 0, 0, 0, 0}},
      {1400, 0, -1, {0x8, 0, 0, 0, 0, 0}},
      {1480, 1, -1, {0, 0x20, 0, 0, 0, 0}},
      {1480, 9999, -1, {0, 0, 0, 0, 0x10000000, 0}},
      {1110, 9999, -1, {0x100, 0x100, 0, 0, 0, 0}},
      {1100, 1, -1, {0, 0x200, 0, 0, 0, 0}},
      {1060, 0, -1, {0x40000, 0, 0, 0, 0, 0}},
      {1050, 0, -1, {0x80000, 0, 0, 0, 0, 0}},
      {1061, 0, -1, {0x100000, 0, 0, 0, 0, 0}},
      {1062, 9999, -1, {0x200000, 0x200000, 0, 0, 0, 0}},
      {1920, 7, -1, {0x1000, 0x1000, 0, 0, 0, 0}},
      {1930, 0, -1, {0x2000, 0x2000, 0, 0, 0, 0}},
      {1900, 0, -1, {0x4000, 0x4000, 0, 0, 0, 0}},
      {1910, 1, -1, {0x8000, 0x8000, 0, 0, 0, 0}},
      {1940, 0, -1, {0x10000, 0x10000, 0, 0, 0, 0}},
      {1950, 0, -1, {0x20000, 0x20000, 0, 0, 0, 0}},
      {1030, 0, -1, {0, 0, 0, 0, 0x1, 0}},
      {1020, 0, -1, {0, 0, 0, 0, 0x2, 0}},
      {1960, 0, -1, {0, 0, 0, 0, 0x4, 0}},
      {1970, 0, -1, {0, 0, 0, 0, 0x8, 0}},
      {1320, 0, -1, {0, 0, 0, 0, 0x10, 0}},
      {4000, 0, -1, {0, 0, 0, 0, 0x20, 0}},
      {1800, 0, -1, {0, 0, 0, 0, 0x2000, 0}},
      {1810, 0, -1, {0, 0, 0, 0, 0x4000, 0}},
      {1580, 0, -1, {0, 0, 0, 0, 0x8000, 0}},
      {1581, 0, -1, {0, 0, 0, 0, 0x10000, 0}},
      {2100, 0, -1, {0, 0, 0, 0, 0x20000, 0}},
      {2110, 0, -1, {0, 0, 0, 0, 0x40000, 0}},
      {1140, 0, -1, {0, 0, 0, 0, 0x80000, 0}},
      {1150, 0, -1, {0, 0, 0, 0, 0x100000, 0}},
      {2250, 0, -1, {0, 0, 0, 0, 0x200000, 0}},
      {2251, 0, -1, {0, 0, 0, 0, 0x400000, 0}},
      {1151, 0, -1, {0, 0, 0, 0, 0x2000000, 0}},
      {1200, 0, -1, {0, 0, 0, -1, 0, 0}},
      {1210, 0, -1, {0, 0, -1, 0, 0, 0}},
      {1220, 0, 3, {0, 0, 0x8, 0, 0, 0}},
      {1220, 0, -1, {0, 0, static_cast<int32_t>(0x80000000u), 0, 0, 0}},
      {1220, 0, 32, {0, 0, 0x1, 0, 0, 0}},
      {1220, 0, INT32_MIN, {0, 0, 0x1, 0, 0, 0}},
      {1220, 0, INT32_MAX, {0, 0, static_cast<int32_t>(0x80000000u), 0, 0, 0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("code " + std::to_string(r.code) + " head " + std::to_string(r.head));
    MachineCommandWords w{7, 7, 7, 7, 7, 7};
    ASSERT_TRUE(MessageProcessor::MachineCommandWordsFor(r.code, r.head, r.value, w));
    EXPECT_EQ(w.firstHeadCommands, r.words.firstHeadCommands);
    EXPECT_EQ(w.secondHeadCommands, r.words.secondHeadCommands);
    EXPECT_EQ(w.vacuumOnMask, r.words.vacuumOnMask);
    EXPECT_EQ(w.vacuumOffMask, r.words.vacuumOffMask);
    EXPECT_EQ(w.machineCommands, r.words.machineCommands);
    EXPECT_EQ(w.reserved, 0);
  }
  MachineCommandWords w;
  for (int32_t code : {0, 1000, 1310, 1540, 4001, 4100, 4999, 5000, -1})
    EXPECT_FALSE(MessageProcessor::MachineCommandWordsFor(code, 0, 0, w)) << code;
  // Every code of the table is dispatched as a manual-control command, and no other.
  std::set<int32_t> codes;
  for (const Row& r : rows) codes.insert(r.code);
  const std::vector<int32_t>& dispatched = MessageProcessor::MachineCommandCodes();
  EXPECT_EQ(std::set<int32_t>(dispatched.begin(), dispatched.end()), codes);
}

TEST(CommandParameters, PositionsAndTestMovesReadOnlyWhatIsThere) {
  int32_t x = 1, y = 1;
  MessageProcessor::ParsePosition(std::string(178, ' ') + "        1234", x, y);
  EXPECT_EQ(x, 1234);
  EXPECT_EQ(y, 0);
  MessageProcessor::ParsePosition("", x, y);
  EXPECT_EQ(x, 0);

  MessageHeader header;
  header.code = 1430;
  header.head = 1;
  const TestMoveRecord r = MessageProcessor::ParseTestMoves(header, std::string(178, ' ') + "       5;      -6;");
  EXPECT_TRUE(r.backAndForth);
  EXPECT_EQ(r.p1, 5);
  EXPECT_EQ(r.p2, -6);
  EXPECT_EQ(r.p3, 0);
  EXPECT_EQ(r.p8, 0);

  header.elementCount = 2;
  const std::string sent = guiclient::Element("1") + guiclient::Element("2");
  std::string body = sent;
  const ParameterTriple below = MessageProcessor::ParseParameterTriple(header, body);
  EXPECT_EQ(below.first, -1);
  EXPECT_FALSE(below.flag);
  EXPECT_EQ(body, sent) << "nothing taken";
}

// ---------------------------------------------------------------------------------------
// Failures

TEST_F(GuiUserCommandsTest, AnErrorAbortsTheCommandWithItsOwnCode) {
  auto gate = std::make_shared<platform::Event>(platform::Event::Reset::Manual);
  Machine().HoldOn("ResetHeadLogic", gate);
  Machine().ThrowOn("ResetHeadLogic", 700);
  EXPECT_EQ(Send(1120, 0, {}).code, 1120) << "acknowledged before its work";
  ASSERT_TRUE(Machine().Log().WaitFor("Machine.ResetHeadLogic()"));

  // Other messages while it runs: a status poll, other commands.
  Send(5000, 0, {});
  Send(1470, 0, {});
  Send(1003, 0, {"5"});
  ASSERT_TRUE(Machine().Log().WaitFor("Machine.ExecuteMachineCommand(5)"));
  gate->Set();
  ASSERT_TRUE(WaitIdle());
  const std::vector<Error> reports = TestEnvironment::ListEntries(1802);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetInfo(), "Aborting the execution of user command 1120 after an application error: 700");
  EXPECT_EQ(reports[0].GetLevel(), Error::WARNING);
  Machine().ClearHold("ResetHeadLogic");
}

TEST_F(GuiUserCommandsTest, WithoutAMachineTheCommandIsAbortedOrDoesNothing) {
  h.K().DeleteMachine();
  ErrorList::Instance().Clear();
  for (int32_t code : {1120, 1420, 1470, 1410}) {
    Message m;
    m.msgID = ++msgID;
    m.code = code;
    m.head = 0;
    std::string error;
    ASSERT_TRUE(client->Request(m, &error)) << error;
  }
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(LinkHarness::CountReports(1802, "user command 1120 after an application error: 1800"), 1);
  EXPECT_EQ(LinkHarness::CountReports(1802, "user command 1420 after an application error: 1800"), 1);
  EXPECT_EQ(LinkHarness::CountReports(1802), 2) << "1470 and the command words need no report of their own";
  EXPECT_EQ(LinkHarness::CountReports(1800, "theMachine"), 2);
}

// Of a picture's name only its last part counts: it is read from the test-picture folder.
TEST_F(GuiUserCommandsTest, TestPictureNamesReachOnlyTheTestPictureFolder) {
  std::filesystem::create_directories(h.Env().Dir() + "/testpictures");
  TestEnvironment::WriteFile(h.Env().Dir() + "/x.bmp", XgaBitmap());  // outside the folder
  Send(1601, 0, {"../x.bmp"});
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(Machine().Log().Count("Head0.ShowTestPicForCamera()"), 0);
  EXPECT_EQ(LinkHarness::CountReports(1911, "testpictures/x.bmp"), 1) << "reported missing in the folder";

  TestEnvironment::WriteFile(h.Env().Dir() + "/testpictures/x.bmp", XgaBitmap());
  Send(1601, 0, {"../x.bmp"});
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(Machine().Log().Count("Head0.ShowTestPicForCamera()"), 1);
  std::string folder;
  EXPECT_TRUE(RegistryAccess().ReadString(kRegistryRootKey, "TestPictureFolder", folder, false));
  EXPECT_EQ(folder, ".\\testpictures\\");
}

TEST_F(GuiUserCommandsTest, AFailingFocusParameterIsReportedAs311) {
  Machine().ThrowOn("SetFocusParameter", 700);
  ErrorList::Instance().Clear();
  Send(1740, 1, {"1", "2"});
  ASSERT_TRUE(WaitIdle());
  const std::vector<Error> reports = TestEnvironment::ListEntries(311);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetInfo(), "");
  EXPECT_EQ(reports[0].GetLevel(), Error::FATAL);
  EXPECT_EQ(LinkHarness::CountReports(1802), 0);
}

// Commands from both ports at once: every one reaches the machine once.
TEST_F(GuiUserCommandsTest, CommandsFromBothPortsAllArrive) {
  auto second = h.Connect(1);
  ASSERT_TRUE(second);
  constexpr int kEach = 10;
  auto sendMany = [](guiclient::Client& client, int32_t firstId, int32_t dockBase) {
    for (int i = 0; i < kEach; ++i) {
      Message m;
      m.msgID = firstId + i;
      m.code = 1160;
      m.elements = {std::to_string(dockBase + i)};
      std::string error;
      EXPECT_TRUE(client.Request(m, &error)) << error;
    }
  };
  Machine().Log().Clear();
  std::thread other([&] { sendMany(*second, 20000, 2000); });
  sendMany(*client, 10000, 1000);
  other.join();
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(Machine().Log().Count("Machine.DropOnDock("), 2 * kEach);
  for (int i = 0; i < kEach; ++i) {
    EXPECT_TRUE(Machine().Log().Contains("Machine.DropOnDock(" + std::to_string(1000 + i) + ")"));
    EXPECT_TRUE(Machine().Log().Contains("Machine.DropOnDock(" + std::to_string(2000 + i) + ")"));
  }
}

}  // namespace
