// The machine command words and the command mask, as tables of (machine state, words)
// against what the FakeMachine is asked and what is reported; the mask also through a
// real GUI connection, so that the peer address it trusts is the connection's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/Kommunikator.h"
#include "app/UserLogin.h"
#include "tests/support/LinkHarness.h"

namespace {

using ::testing::ElementsAreArray;

LinkHarness::Config NoListeners(int heads = 2) {
  LinkHarness::Config config;
  config.startListeners = false;
  config.headCount = heads;
  return config;
}

std::vector<std::string> Actions(const CallLog& log) {
  std::vector<std::string> out;
  for (std::string& e : log.Entries())
    if (e != "Machine.GetStatus()") out.push_back(std::move(e));
  return out;
}

struct Report {
  int32_t code;
  std::string info;
};

struct WordsCase {
  const char* name;
  std::function<void(FakeMachine&, MACHINESTATUSSTRUCT&)> setup;
  MachineCommandWords words;
  bool result;
  std::vector<std::string> actions;
  std::vector<Report> reports;
};

MachineCommandWords Head0(int32_t bits) { return MachineCommandWords{bits, 0, 0, 0, 0, 0}; }
MachineCommandWords Head1(int32_t bits) { return MachineCommandWords{0, bits, 0, 0, 0, 0}; }
MachineCommandWords Machine(int32_t bits) { return MachineCommandWords{0, 0, 0, 0, bits, 0}; }

void CoverClosed(FakeMachine&, MACHINESTATUSSTRUCT& s) { s.coverClosed = 1; }
void Exposing(FakeMachine&, MACHINESTATUSSTRUCT& s) { s.exposing = 1; }

const std::vector<std::string> kMoveToZero = {
    "Cover.Lock()",          "Cooler.SwitchPower(true)",        "Head0.SetMotorPower(true)",
    "Head1.SetMotorPower(true)", "Head0.CheckPosition(0, 1)",   "Machine.SetPosition(0, 0, true)",
    "Machine.SetPosition(1, 0, true)", "Head0.SetMotorPower(false)", "Head1.SetMotorPower(false)",
    "Cover.Unlock()"};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<WordsCase> Cases() {
  return {
      // Head bits.
      {"motors on", CoverClosed, Head0(0x4), true,
       {"Cooler.SwitchPower(true)", "Cover.Lock()", "Head0.SetMotorPower(true)"}, {}},
      {"motors on with the cover open", nullptr, Head0(0x4), false, {}, {{1802, "Cover open while MotorOn."}}},
      {"motors on when the cooler fails", [](FakeMachine& m, MACHINESTATUSSTRUCT& s) {
         s.coverClosed = 1;
         m.cooler.switchResult = false;
       },
       Head1(0x4), false, {"Cooler.SwitchPower(true)"}, {{1802, "Cooler failure."}}},
      {"motors off, the last powered head", nullptr, Head1(0x8), true,
       {"Head1.SetMotorPower(false)", "Cover.Unlock()"}, {}},
      {"motors off, the other head still powered", [](FakeMachine& m, MACHINESTATUSSTRUCT&) {
         m.heads[0]->motorPowered = true;
       },
       Head1(0x8), true, {"Head1.SetMotorPower(false)"}, {}},
      {"head bits in their order", CoverClosed, Head0(0x4 | 0x8 | 0x10), true,
       {"Cooler.SwitchPower(true)", "Cover.Lock()", "Head0.SetMotorPower(true)", "Head0.ResetMotors()",
        "Head0.SetMotorPower(false)", "Cover.Unlock()"},
       {}},
      {"both head logics on: second electronics first", nullptr, MachineCommandWords{0x100, 0x100, 0, 0, 0, 0}, true,
       {"Head1.SwitchHeadElectronics(true)", "Head0.SwitchHeadLogic(true)", "Head1.SwitchHeadLogic(true)"}, {}},
      {"first head logic on alone", nullptr, Head0(0x100), true, {"Head0.SwitchHeadLogic(true)"}, {}},
      {"head logic off", nullptr, Head1(0x200), true, {"Head1.SwitchHeadLogic(false)"}, {}},
      {"service flags and shutters", nullptr, Head0(0x4000 | 0x100000 | 0x40000 | 0x80000), true,
       {"Head0.SetLightSourceHold(true)", "Head0.CloseShutter(1, 1)", "Head0.CloseShutter(0, 0)",
        "Head0.SetShutterHold(true)"},
       {}},
      {"service flags cleared", nullptr, Head1(0x8000 | 0x200000), true,
       {"Head1.SetLightSourceHold(false)", "Head1.SetShutterHold(false)"}, {}},
      {"calibration that succeeds moves the heads to position 0", CoverClosed, Head0(0x20), true,
       Join({"Machine.CalibrateHead(0)"}, Join(kMoveToZero, {"Cover.Unlock()"})), {}},
      {"calibration that fails moves nothing", [](FakeMachine& m, MACHINESTATUSSTRUCT&) {
         m.SetResult("CalibrateHead", false);
       },
       Head1(0x20), true, {"Machine.CalibrateHead(1)"}, {}},
      {"unsupported head bits stop after what came before", CoverClosed, Head0(0x4 | 0x10000), false,
       {"Cooler.SwitchPower(true)", "Cover.Lock()", "Head0.SetMotorPower(true)"}, {{10000, "SetNoMotor"}}},
      {"no image", nullptr, Head1(0x800), false, {}, {{10000, "SetNoImage"}}},
      {"no focus on the second head after the first", nullptr, MachineCommandWords{0x200, 0x1000, 0, 0, 0, 0}, false,
       {"Head0.SwitchHeadLogic(false)"}, {{10000, "SetNoFocus"}}},

      // While exposing.
      {"a head word while exposing", Exposing, Head0(0x4), false, {}, {{1801, "Command 4 at FirstHead while exposing"}}},
      {"the second head word while exposing", Exposing, Head1(0x100), false, {},
       {{1801, "Command 256 at SecondHead while exposing"}}},
      {"repeat exposure is not refused while exposing", Exposing, Machine(0x8000), true,
       {"Machine.SetRepeatExposure(true)"}, {}},
      {"repeat exposure off ends the command", nullptr, Machine(0x10000 | 0x1), true,
       {"Machine.SetRepeatExposure(false)"}, {}},
      {"machine bits while exposing", Exposing, Machine(0x1), false, {}, {{1801, "Command 0 while exposing"}}},
      {"vacuum while exposing names the vacuum word", Exposing, MachineCommandWords{0, 0, 5, 0, 0, 0}, false, {},
       {{1801, "Command 5 while exposing"}}},
      {"reserved bits while exposing", Exposing, MachineCommandWords{0, 0, 0, 0, 0, 0x4}, false, {},
       {{1801, "Command 0 while exposing"}}},
      {"harmless bits while exposing", Exposing, Machine(0x40000000), true, {}, {}},

      // Automatic cover.
      {"automatic cover on", nullptr, Machine(0x200000), true, {"Machine.SetAutoCover(true)"}, {}},
      {"automatic cover on while the automatic exposure start runs", [](FakeMachine& m, MACHINESTATUSSTRUCT&) {
         m.autoStartState = 2;
       },
       Machine(0x200000), true, {},
       {{1802, "\"Automatic cover move\" not allowed while \"Automatic exposure start\" running."}}},
      {"automatic cover off", nullptr, Machine(0x400000 | 0x2000), true, {"Machine.SetAutoCover(false)"}, {}},

      // Machine bits.
      {"vacuum, cooler and pins in their order", nullptr, MachineCommandWords{0, 0, 3, 4, 0x2000 | 0x1, 0}, true,
       {"Flatbed.SwitchVacuum(true, 3)", "Flatbed.SwitchVacuum(false, 4)", "Cooler.SwitchPower(true)",
        "Flatbed.RaiseAllPins()"},
       {}},
      {"cooler failure is reported and the command goes on", [](FakeMachine& m, MACHINESTATUSSTRUCT&) {
         m.cooler.switchResult = false;
       },
       Machine(0x1 | 0x4000), true, {"Cooler.SwitchPower(true)", "Flatbed.LowerAllPins()"},
       {{1802, "Cooler failure."}}},
      {"the rest of the machine bits in their order", nullptr,
       Machine(0x80000 | 0x100000 | 0x20 | 0x4 | 0x8 | 0x10 | 0x2000000 | 0x10000000), true,
       {"Machine.CloseCover()", "Machine.OpenCover()", "Machine.StartAutomation()", "Machine.SetDisableVacuum(true)",
        "Machine.SetDisableVacuum(false)", "Machine.ReconnectInterbus()", "Cover.Unlock()",
        "Machine.CalibrateHeads(true)"},
       {}},
      {"cooler off", nullptr, Machine(0x2), true, {"Cooler.SwitchPower(false)"}, {}},
      {"cooler off refused while a lamp and motors are on", [](FakeMachine&, MACHINESTATUSSTRUCT& s) {
         s.lampOn[0] = 1;
         s.motorPower[1] = 1;
       },
       Machine(0x2), true, {},
       {{1801, "Unable to switch off cooler. Cooling is required while lamps are switched on."},
        {1801, "Unable to switch off cooler. Cooling is required while motors are switched on."}}},
      {"cooler off refused while head electronics are on", [](FakeMachine&, MACHINESTATUSSTRUCT& s) {
         s.electronicsOn[1] = 1;
       },
       Machine(0x2), true, {},
       {{1801, "Unable to switch off cooler. Cooling is required while head electronics are switched on."}}},
  };
}

class MachineCommandWordsTest : public ::testing::Test {
 protected:
  MachineCommandWordsTest() : h(NoListeners()) {}
  LinkHarness h;
};

TEST_F(MachineCommandWordsTest, StatusAndWordsGiveTheMachineCallsAndRefusals) {
  for (const WordsCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    // A fresh machine per case (no old one whose powered heads Init would carry over).
    ASSERT_TRUE(h.K().Shutdown(false));
    ASSERT_TRUE(h.K().Init());
    auto machine = h.Machine();
    MACHINESTATUSSTRUCT status;
    if (c.setup) c.setup(*machine, status);
    machine->SetStatus(status);
    machine->Log().Clear();
    ErrorList::Instance().Clear();

    EXPECT_EQ(h.K().ExecuteMachineCommand(c.words), c.result);
    EXPECT_THAT(Actions(machine->Log()), ElementsAreArray(c.actions));
    std::vector<std::string> reported;
    for (const Error& e : ErrorList::Instance().Snapshot())
      if (e.GetCode() == 1801 || e.GetCode() == 1802 || e.GetCode() == 10000)
        reported.push_back(std::to_string(e.GetCode()) + " " + e.GetInfo());
    std::vector<std::string> expected;
    for (const Report& r : c.reports) expected.push_back(std::to_string(r.code) + " " + r.info);
    EXPECT_THAT(reported, ElementsAreArray(expected));
  }
}

TEST_F(MachineCommandWordsTest, WithoutAMachineNothingHappens) {
  EXPECT_FALSE(h.K().ExecuteMachineCommand(Machine(0x1)));
  EXPECT_EQ(LinkHarness::CountReports(1800, "theMachine"), 1);
}

TEST_F(MachineCommandWordsTest, OneHeadMachineLooksAtTheFirstWordOnly) {
  LinkHarness one(NoListeners(1));
  ASSERT_TRUE(one.K().Init());
  auto machine = one.Machine();
  MACHINESTATUSSTRUCT status;
  status.exposing = 1;
  machine->SetStatus(status);
  machine->Log().Clear();
  // The second word is not looked at, so nothing is refused while exposing.
  EXPECT_TRUE(one.K().ExecuteMachineCommand(Head1(0x4)));
  EXPECT_TRUE(Actions(machine->Log()).empty());
}

// ---------------------------------------------------------------------------------------
// Command mask

using Mask = std::array<uint32_t, 6>;

// Two heads, idle, cover closed, motors ready, projectors connected, automation mode 0,
// automatic exposure start idle, machine type 5.
constexpr Mask kIdle = {0x3FFEF, 0x3FFEF, 1, 1, 0xED801FFF, 0xF};

struct MaskCase {
  const char* name;
  std::function<void(FakeMachine&, MACHINESTATUSSTRUCT&, MessageHeader&)> setup;
  Mask expected;
};

class CommandMaskTest : public ::testing::Test {
 protected:
  CommandMaskTest() : h(NoListeners()) { UserLogin::Instance().ExecuteCommand(2600, "operator", "2"); }
  ~CommandMaskTest() override { UserLogin::Instance().ExecuteCommand(2607, "", ""); }

  static MACHINESTATUSSTRUCT IdleStatus() {
    MACHINESTATUSSTRUCT s;
    s.coverClosed = 1;
    s.motorsReady = {1, 1};
    return s;
  }
  static MessageHeader LocalHeader() {
    MessageHeader header;
    header.peerAddress = "127.0.0.1";
    // A Linux host name may be longer than the 15 characters of old; the name is not what counts.
    header.longText = "a-host-name-longer-than-fifteen";
    return header;
  }

  LinkHarness h;
};

TEST_F(CommandMaskTest, MaskFromTheMachineState) {
  const std::vector<MaskCase> cases = {
      {"idle", nullptr, kIdle},
      {"GUI reporting localhost in capitals", [](FakeMachine&, MACHINESTATUSSTRUCT&, MessageHeader& hd) {
         hd.longText = "LOCALHOST";
       },
       kIdle},
      {"exposing", [](FakeMachine&, MACHINESTATUSSTRUCT& s, MessageHeader&) { s.exposing = 1; },
       {0, 0, 0, 0, 0x1450, 0}},
      {"exposing in automatic mode", [](FakeMachine& m, MACHINESTATUSSTRUCT& s, MessageHeader&) {
         s.exposing = 1;
         m.automationMode = 2;
       },
       {0, 0, 0, 0, 0x20001470, 0}},
      {"automatic mode", [](FakeMachine& m, MACHINESTATUSSTRUCT&, MessageHeader&) { m.automationMode = 2; },
       {0x3FFEF, 0x3FFEF, 1, 1, 0xE00017FF, 0xB}},
      {"automation mode 4", [](FakeMachine& m, MACHINESTATUSSTRUCT&, MessageHeader&) { m.automationMode = 4; },
       {0x3FFEF, 0x3FFEF, 1, 1, 0xEC001FFF, 0xF}},
      {"cover open, automatic cover on, second head's motors not ready",
       [](FakeMachine& m, MACHINESTATUSSTRUCT& s, MessageHeader&) {
         s.coverClosed = 0;
         s.motorsReady[1] = 0;
         m.autoCover = true;
       },
       {0x3FFCB, 0x3FFCB, 1, 1, 0xED801F7F, 0xB}},
      {"cover open but the automatic cover on", [](FakeMachine& m, MACHINESTATUSSTRUCT& s, MessageHeader&) {
         s.coverClosed = 0;
         m.autoCover = true;
       },
       {0x3FFCB, 0x3FFCB, 1, 1, 0xED801FFF, 0xB}},
      {"a lamp on, head electronics on", [](FakeMachine&, MACHINESTATUSSTRUCT& s, MessageHeader&) {
         s.lampOn[1] = 1;
         s.electronicsOn[0] = 1;
       },
       {0x3FFEC, 0x3FFEF, 1, 1, 0xED801FFD, 0xF}},
      {"head control allowed while exposing", [](FakeMachine& m, MACHINESTATUSSTRUCT& s, MessageHeader&) {
         s.electronicsOn[0] = 1;
         m.headControlEnabledWhileExposing = true;
       },
       kIdle},
      {"automatic exposure start running", [](FakeMachine& m, MACHINESTATUSSTRUCT&, MessageHeader&) {
         m.autoStartState = 2;
       },
       {0x3FFEF, 0x3FFEF, 1, 1, 0xED801FDF, 0x7}},
      {"no projector connected, machine type 6", [](FakeMachine& m, MACHINESTATUSSTRUCT&, MessageHeader&) {
         m.heads[0]->projectorConnected = false;
         m.heads[1]->projectorConnected = false;
         m.machineType = 6;
       },
       {0x3FFEF, 0x3FFEF, 1, 1, 0xED801FFF, 0x3}},
      {"automation busy", [](FakeMachine& m, MACHINESTATUSSTRUCT&, MessageHeader&) { m.automationIdle = false; },
       {0x3FFEF, 0x3FFEF, 1, 1, 0xED801FDF, 0xF}},
      {"emergency button pressed", [](FakeMachine& m, MACHINESTATUSSTRUCT&, MessageHeader&) {
         m.emergencyButtonOk = false;
       },
       {0, 0, 0, 0, 0, 0}},
      {"emergency stop latched", [](FakeMachine& m, MACHINESTATUSSTRUCT&, MessageHeader&) {
         m.emergencyStopLatched = true;
       },
       {0, 0, 0, 0, 0, 0}},
      {"remote GUI calling itself localhost", [](FakeMachine&, MACHINESTATUSSTRUCT&, MessageHeader& hd) {
         hd.peerAddress = "192.0.2.7";
         hd.longText = "localhost";
       },
       {0, 0, 0, 0, 0, 0}},
      {"unknown peer", [](FakeMachine&, MACHINESTATUSSTRUCT&, MessageHeader& hd) { hd.peerAddress.clear(); },
       {0, 0, 0, 0, 0, 0}},
  };
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(h.K().Init());
    auto machine = h.Machine();
    machine->machineType = 5;
    MACHINESTATUSSTRUCT status = IdleStatus();
    MessageHeader header = LocalHeader();
    if (c.setup) c.setup(*machine, status, header);
    machine->SetStatus(status);
    Mask words;
    words.fill(0xDEAD);
    h.K().GetStatusWords(words, header);
    EXPECT_EQ(words, c.expected) << std::hex << words[0] << " " << words[1] << " " << words[2] << " " << words[3]
                                 << " " << words[4] << " " << words[5];
  }
}

TEST_F(CommandMaskTest, OneHeadMachineLeavesTheSecondHeadWordAlone) {
  LinkHarness one(NoListeners(1));
  ASSERT_TRUE(one.K().Init());
  auto machine = one.Machine();
  MACHINESTATUSSTRUCT status = IdleStatus();
  status.motorsReady[1] = 0;  // not looked at with one head
  machine->SetStatus(status);
  Mask words;
  one.K().GetStatusWords(words, LocalHeader());
  EXPECT_EQ(words[0], 0x3FFEFu);
  EXPECT_EQ(words[1], 0x3FCECu) << "no head-own bits for a head that is not there";
  EXPECT_EQ(words[4] & 0x80u, 0x80u);
}

TEST_F(CommandMaskTest, NoUserOrNoMachineGivesZeros) {
  Mask words;
  words.fill(1);
  h.K().GetStatusWords(words, LocalHeader());
  EXPECT_EQ(words, (Mask{0, 0, 0, 0, 0, 0})) << "no machine";
  ASSERT_TRUE(h.K().Init());
  h.Machine()->SetStatus(IdleStatus());
  UserLogin::Instance().ExecuteCommand(2607, "", "");
  words.fill(1);
  h.K().GetStatusWords(words, LocalHeader());
  EXPECT_EQ(words, (Mask{0, 0, 0, 0, 0, 0})) << "nobody logged in";
}

TEST_F(CommandMaskTest, ARemoteGuiIsReportedWithBothNames) {
  ASSERT_TRUE(h.K().Init());
  h.Machine()->SetStatus(IdleStatus());
  MessageHeader header = LocalHeader();
  header.peerAddress = "198.51.100.20";
  header.longText = "LAB-PC";
  Mask words;
  h.K().GetStatusWords(words, header);
  EXPECT_EQ(words, (Mask{0, 0, 0, 0, 0, 0}));
  const std::string info = "User interface is running on remote computer. (Host computer: " +
                           h.K().GetComputerName() + "  GUI computer: LAB-PC)";
  EXPECT_EQ(LinkHarness::CountReports(2024, info), 1);
  for (const Error& e : TestEnvironment::ListEntries(2024))
    if (e.GetInfo() == info) {
      EXPECT_EQ(e.GetLevel(), Error::WARNING);
    }
}

// The mask through a real GUI connection on loopback: the header the processor hands on
// carries the connection's own peer address, whatever computer name the GUI sends.
TEST_F(CommandMaskTest, AGuiConnectedOverLoopbackGetsTheMask) {
  auto table = std::make_shared<DispatchTable>();
  AddCoordinatorHandlers(*table);
  table->AddQuery(5999, [](QueryContext& c) {
    Mask words;
    c.GetKommunikator().GetStatusWords(words, c.Header());
    std::string reply = c.BuildAnswerHead(6);
    for (uint32_t w : words) reply += MessageProcessor::MakeIntElement(w);
    return reply + "n;KZ-EOT";
  });
  LinkHarness::Config config;
  config.dispatch = table;
  LinkHarness link(config);
  ASSERT_TRUE(link.K().Init());
  link.Machine()->machineType = 5;
  link.Machine()->SetStatus(IdleStatus());
  auto client = link.Connect();
  ASSERT_TRUE(client);
  guiclient::Message message;
  message.code = 5999;
  message.longText = "SOMEBODY-ELSES-COMPUTER";
  std::string error;
  auto reply = client->Request(message, &error);
  ASSERT_TRUE(reply) << error;
  ASSERT_EQ(reply->elements.size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(std::stoul(reply->elements[i]), kIdle[i]) << i;
  EXPECT_EQ(LinkHarness::CountReports(2024, "remote computer"), 0);
}

}  // namespace
