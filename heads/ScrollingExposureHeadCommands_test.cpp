// The scrolling head's service commands on a lamp head over an Interbus memory bus: the
// trigger, projector and focus APIs are the recording fakes, the axes simulated drives
// whose table operations are recorded; then the focus commands on the focus controller
// behind a pseudo-terminal. ORVIX_CONCURRENCY_TEST: two threads write the status log.
#include "heads/ScrollingExposureHead.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/LogFile.h"
#include "app/MachineRecords.h"
#include "app/ParameterTable.h"
#include "fieldio/DigitalOut.h"
#include "fieldio/serial/ComNameTable.h"
#include "heads/LightSource.h"
#include "heads/judges/ImageJudge.h"
#include "heads/judges/SetPosJudge.h"
#include "sim/focus/FocusControllerSim.h"
#include "sim/trigger/FpgaCardSim.h"
#include "sim/trigger/TriggerCardSim.h"
#include "tests/support/CallLog.h"
#include "tests/support/FakeHwManagerApis.h"
#include "tests/support/HeadTestSetup.h"
#include "tests/support/ReportEntries.h"
#include "tests/support/TableRecordingDrive.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/ThrownError.h"
#include "tests/support/ScrollingHeadTestParts.h"
#include "trigger_focus/triggercard/TriggerCardFormats.h"

namespace {

using headtest::Root;

const std::string kHeads = Root() + "Heads\\";
const std::string kHeadKey = kHeads + "FirstHead\\";
const std::string kFocus = kHeadKey + "FocusControl\\";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class HeadCommandsTest : public ::testing::Test {
 protected:
  HeadCommandsTest() {
    headtest::WriteLampHead(0);
    RegistryAccess r;
    r.WriteDword(kFocus, "MinDistanceToFix[um]", 2500);
    r.WriteDword(kFocus, "IsActive[bool]", 0);
    r.WriteDword(kFocus, "PrePosition[steps]", 25000);
    r.WriteDword(kHeadKey + "Projector\\", "IsActive[bool]", 0);
    r.WriteDword(kHeadKey + "Trigger\\", "IsActive[bool]", 0);
    r.WriteDword(kHeadKey + "XYDrive\\", "IsActive[bool]", 1);
    // 12 hours left on the lamp.
    r.WriteDword(kHeadKey + "LampCounter\\", "Hours", 43200);
    r.WriteDword(Root() + "Backup\\Heads\\FirstHead\\Key-1\\", "Value", 43200);
  }
  ~HeadCommandsTest() override { head.reset(); }

  ScrollingHeadParts Parts(bool fakeApis) {
    ScrollingHeadParts parts = headtest::TestHeadParts(pacer, rig.idleCan, &driveX, &driveY, &setPosJudge, &imageJudge);
    if (!fakeApis) return parts;
    parts.apis.trigger = [this](int h, ExposureStripFifoInterface* f, std::shared_ptr<HwEventSet> e) {
      auto api = std::make_unique<FakeTriggerAPI>(h, f, std::move(e), log);
      api->statusText = "card status";
      api->onExecuteCommand = [this](uint32_t) { NoteShutter(); };
      return std::unique_ptr<TriggerAPIInterface>(std::move(api));
    };
    parts.apis.projector = [this](int h, ExposureStripFifoInterface* f, std::shared_ptr<HwEventSet> e) {
      auto api = std::make_unique<FakeProjectorAPI>(h, f, std::move(e), log, nullptr);
      api->onExecuteCommand = [this](uint32_t) { NoteShutter(); };
      return std::unique_ptr<ProjectorAPIInterface>(std::move(api));
    };
    parts.apis.focus = [this](int h, ExposureStripFifoInterface* f, std::shared_ptr<HwEventSet> e) {
      return std::unique_ptr<FocusAPIInterface>(std::make_unique<FakeFocusAPI>(h, f, std::move(e), log));
    };
    return parts;
  }
  ScrollingExposureHead& Make(bool fakeApis = true) {
    head = std::make_unique<ScrollingExposureHead>(0, rig.Engine(), nullptr, nullptr, Parts(fakeApis));
    log->Clear();
    return *head;
  }
  bool ShutterOpen() { return rig.bus->GetOutput(headtest::OutputNode(0), headtest::kShutterBit); }
  void NoteShutter() { log->Add(ShutterOpen() ? "shutter open" : "shutter closed"); }
  // Entries of the APIs' and drives' calls, without the shutter notes.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (const std::string& e : log->Entries())
      if (e.rfind("shutter", 0) != 0) out.push_back(e);
    return out;
  }
  void SupplyOn() { head->GetHeadElectronicsPower().Set(true); }

  TestEnvironment env;
  platform::SteppingDrivePacer pacer{env.Clock()};
  headtest::HeadRig rig;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  TableRecordingDrive driveX{"MotorX", rig.driveX, log};
  TableRecordingDrive driveY{"MotorY", rig.driveY, log};
  SetPosJudge setPosJudge;
  ImageJudge imageJudge;
  std::unique_ptr<ScrollingExposureHead> head;
};

TEST_F(HeadCommandsTest, ShutterCommandsOpenBeforeAndCloseAfterTheHardware) {
  auto& h = Make();
  ASSERT_TRUE(h.GetShutter().IsActive());
  EXPECT_TRUE(h.ExecuteCommand(810, nullptr));
  EXPECT_EQ(log->Entries(), (std::vector<std::string>{"shutter open", "Projector.ExecuteCommand(810)", "shutter open",
                                                      "Trigger.ExecuteCommand(810)"}));
  log->Clear();
  EXPECT_TRUE(h.ExecuteCommand(811, nullptr));
  EXPECT_EQ(log->Entries(), (std::vector<std::string>{"shutter open", "Trigger.ExecuteCommand(811)", "shutter open",
                                                      "Projector.ExecuteCommand(811)"}));
  EXPECT_FALSE(ShutterOpen());
}

TEST_F(HeadCommandsTest, PlainCommandsReachEveryApi) {
  auto& h = Make();
  for (int32_t command : {801, 809, 815, 1014, 1533}) {
    log->Clear();
    EXPECT_TRUE(h.ExecuteCommand(command, nullptr)) << command;
    const std::string c = "ExecuteCommand(" + std::to_string(command) + ")";
    EXPECT_EQ(Calls(), (std::vector<std::string>{"Projector." + c, "Trigger." + c, "Focus." + c})) << command;
  }
}

TEST_F(HeadCommandsTest, HeadLogicCommandsNeedTheHeadLogic) {
  auto& h = Make();
  EXPECT_FALSE(h.ExecuteCommand(812, nullptr));
  EXPECT_TRUE(h.ExecuteCommand(1130, nullptr));
  h.SetFocusConfig(3, 7);
  EXPECT_FALSE(h.ExecuteFocusCmd(9, 100));
  EXPECT_TRUE(Calls().empty()) << "nothing was sent";
  EXPECT_EQ(Infos(422), (std::vector<std::string>{"ScrollingExposureHead::SetFocusConfig",
                                                  "ScrollingExposureHead::ExecuteFocusCmd"}));

  h.SwitchHeadLogic(true);
  log->Clear();
  EXPECT_TRUE(h.ExecuteCommand(812, nullptr));
  EXPECT_TRUE(h.ExecuteCommand(1130, nullptr));
  h.SetFocusConfig(3, 7);
  EXPECT_TRUE(h.ExecuteFocusCmd(9, 100));
  EXPECT_EQ(h.GetFocusStatus(), 3);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"Projector.RestartFormatter()", "Projector.ExecuteCommand(1130)",
                                               "Trigger.ExecuteCommand(1130)", "Focus.ExecuteCommand(1130)",
                                               "Focus.SetConfig(3, 7)", "Focus.TestCommunication(9, 100)"}));
}

TEST_F(HeadCommandsTest, LampIsNotSwitchedWhileTheElectronicsRun) {
  auto& h = Make();
  h.GetLight().Switch(true);
  SupplyOn();
  EXPECT_TRUE(h.ExecuteCommand(1000, nullptr));
  EXPECT_TRUE(HasReport(1802, "Unable to switch off light source while the head electronic is running.",
                        Error::WARNING));
  EXPECT_TRUE(h.GetLight().IsOn());
  EXPECT_TRUE(h.ExecuteCommand(1010, nullptr));
  EXPECT_TRUE(HasReport(1802, "Unable to switch on light source while the head electronic is running.",
                        Error::WARNING));
}

TEST_F(HeadCommandsTest, LampOnWithoutAMachineThrowsCoolerFailure) {
  auto& h = Make();
  ASSERT_EQ(Parts(false).seams.machine.head.Get(), nullptr);
  EXPECT_EQ(ThrownError([&] { h.ExecuteCommand(1010, nullptr); }), std::make_pair(1802, std::string("Cooler failure.")));
  EXPECT_FALSE(h.GetLight().IsOn());
}

TEST_F(HeadCommandsTest, UnknownNumbersAreReportedAndRefused) {
  auto& h = Make();
  std::string text = "x";
  ParameterTable table;
  EXPECT_FALSE(h.ExecuteCommand(1003, nullptr));
  EXPECT_FALSE(h.ExecuteStatusCommand(1003, text));
  EXPECT_FALSE(h.ExecuteMotorCommand(4710, table));
  EXPECT_FALSE(h.ExecuteMotorCommand(1495, 0, "", table));
  EXPECT_EQ(Infos(10000), (std::vector<std::string>{"Unknown head command: 1003", "Unknown head command: 1003",
                                                    "Unknown motor command: 4710", "Unknown motor command: 1495"}));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(HeadCommandsTest, MotorRecordsSelectTheDriveByTheirAxis) {
  auto& h = Make();
  ParameterTable table;
  struct Case {
    int32_t axis;
    bool answer;
    std::string call;
  };
  for (const Case& c : std::vector<Case>{{1, true, "MotorX.GetMotorParameterTable(1)"},
                                         {2, true, "MotorX.GetMotorParameterTable(2)"},
                                         {3, true, "MotorY.GetMotorParameterTable(3)"},
                                         {4, false, ""},
                                         {0, false, ""},
                                         {-1, false, ""}}) {
    log->Clear();
    table.axis = c.axis;
    EXPECT_EQ(h.ExecuteCommand(4713, &table), c.answer) << c.axis;
    EXPECT_EQ(Calls(), c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call}) << c.axis;
  }
  // No record, or one of another kind.
  FocusConfigTable focus;
  EXPECT_FALSE(h.ExecuteCommand(4713, nullptr));
  EXPECT_FALSE(h.ExecuteCommand(4713, &focus));

  log->Clear();
  table.axis = 7;
  EXPECT_TRUE(h.ExecuteMotorCommand(1496, table));
  EXPECT_TRUE(h.ExecuteMotorCommand(1495, table));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"MotorX.SetMotorTableOnline(true, 7)", "MotorY.SetMotorTableOnline(true, 7)",
                                               "MotorX.SetMotorTableOnline(false, 7)",
                                               "MotorY.SetMotorTableOnline(false, 7)"}));
  log->Clear();
  table.axis = 3;
  table.unitMode = 1;
  EXPECT_TRUE(h.ExecuteMotorCommand(4711, table));
  EXPECT_TRUE(h.ExecuteMotorCommand(1494, 1, "3.5", table));
  EXPECT_FALSE(h.ExecuteMotorCommand(1494, 31, "3.5", table)) << "a row the drive lacks";
  EXPECT_TRUE(h.ExecuteMotorCommand(4712, -1, "axis.tbl", table));
  for (const char* name : {"", "../axis.tbl", "/etc/passwd", "C:\\x.tbl", "a\nb"})
    EXPECT_FALSE(h.ExecuteMotorCommand(4712, -1, name, table)) << name;
  EXPECT_EQ(Calls(), (std::vector<std::string>{"MotorY.SaveMotorParameterTable(3)",
                                               "MotorY.SetMotorParamAtIndex(1, \"3.5\", 1, 3)",
                                               "MotorY.SaveAsMotorParameterTable(\"axis.tbl\", 3)"}));
  table.axis = 4;
  EXPECT_FALSE(h.ExecuteMotorCommand(4711, table)) << "the second head's axis";
}

TEST_F(HeadCommandsTest, ModuleTextsAreWholeNumbersOfExistingModules) {
  auto& h = Make();
  std::string all = "-1";
  EXPECT_TRUE(h.ExecuteStatusCommand(1013, all));
  EXPECT_EQ(h.GetLight().GetModuleBits(), 0);
  EXPECT_TRUE(h.ExecuteStatusCommand(1012, all));
  EXPECT_EQ(h.GetLight().GetModuleBits(), 0xFFFFF);
  for (std::string bad : {"25", "20", "-2", "abc", "", " 3", "3x", "99999999999"}) {
    EXPECT_FALSE(h.ExecuteStatusCommand(1013, bad)) << bad;
    EXPECT_EQ(h.GetLight().GetModuleBits(), 0xFFFFF) << bad;
  }
  std::string three = "3";
  EXPECT_TRUE(h.ExecuteStatusCommand(1013, three));
  EXPECT_EQ(h.GetLight().GetModuleBits(), 0xFFFFF & ~0x8);
}

TEST_F(HeadCommandsTest, LampCounterLineIsAppendedToTheLampLog) {
  auto& h = Make();
  ASSERT_EQ(h.GetLight().GetLampCounter(), 43200u);
  EXPECT_TRUE(h.ExecuteCommand(1041, nullptr));
  EXPECT_EQ(ReadFile("Lamp.log"),
            "\n01.01.2026  00:00:00  Heads\\FirstHead\\  Reset DMD Counter.  Current Lamp Counter: 12 h.");
  EXPECT_EQ(h.GetLight().GetLampCounter(), 43200u) << "nothing is reset";
}

TEST_F(HeadCommandsTest, AutoStartAndDemandFlags) {
  auto& h = Make();
  EXPECT_TRUE(h.ExecuteCommand(1350, nullptr));
  EXPECT_TRUE(h.GetAutoStartHeadLogic());
  uint32_t value = 9;
  EXPECT_TRUE(RegistryAccess().ReadDword(kHeads, "AutoStartHeadLogic[bool]", value, false));
  EXPECT_EQ(value, 1u);
  EXPECT_TRUE(h.ExecuteCommand(1351, nullptr));
  EXPECT_FALSE(h.GetAutoStartHeadLogic());
  EXPECT_TRUE(RegistryAccess().ReadDword(kHeads, "AutoStartHeadLogic[bool]", value, false));
  EXPECT_EQ(value, 0u);
  EXPECT_TRUE(h.ExecuteCommand(1030, nullptr));
  EXPECT_TRUE(LightSource::GetLightSourceDemand());
  EXPECT_TRUE(h.ExecuteCommand(1020, nullptr));
  EXPECT_FALSE(LightSource::GetLightSourceDemand());
}

TEST_F(HeadCommandsTest, StatusBlocksOfConcurrentCallersStayWhole) {
  auto& h = Make();
  driveX.errorCode = 0x21;
  std::string status = "65535";
  EXPECT_TRUE(h.ExecuteStatusCommand(1001, status));
  EXPECT_EQ(status, "card status");
  const std::string path = LogFile::DailyPath(".\\logs\\ExposureStatus.log", 1);
  const std::string trigger = "\n\n01.01.2026 00:00:00: FirstHead: Status of TriggerCard\ncard status\n";
  const std::string motors =
      "\n\nFirstHead\\ X-Motor: Status code: 0x21 text of 33\n\n MotorX state \n\n\n"
      "FirstHead\\ Y-Motor: Status code: 0x0 text of 0\n\n MotorY state \n\n\n";
  constexpr int kRounds = 50;
  std::thread a([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::string text = "65535";
      h.ExecuteStatusCommand(1002, text);
    }
  });
  std::thread b([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::string text = "65535";
      h.ExecuteStatusCommand(1004, text);
    }
  });
  a.join();
  b.join();
  const std::string content = ReadFile(path);
  int triggers = 0;
  int drives = 0;
  for (size_t at = 0; at < content.size();) {
    if (content.compare(at, trigger.size(), trigger) == 0) {
      at += trigger.size();
      ++triggers;
    } else if (content.compare(at, motors.size(), motors) == 0) {
      at += motors.size();
      ++drives;
    } else {
      FAIL() << "a broken block at " << at << ": " << content.substr(at, 120);
    }
  }
  EXPECT_EQ(triggers, kRounds);
  EXPECT_EQ(drives, kRounds);
}

// The handshake commands on the head's real trigger API and a simulated card of each kind.
struct CardKind {
  const char* name;
  uint32_t type, hardwareType;
  uint64_t io, control;  // the register addresses the card's requests carry
};
void PrintTo(const CardKind& c, std::ostream* os) { *os << c.name; }

class HeadCardCommandsTest : public HeadCommandsTest, public ::testing::WithParamInterface<CardKind> {
 protected:
  HeadCardCommandsTest() {
    using sim::trigger::FpgaCardSim;
    using sim::trigger::TriggerCardSim;
    RegistryAccess r;
    r.WriteDword(kHeadKey + "Trigger\\", "IsActive[bool]", 1);
    r.WriteDword(kHeadKey + "Trigger\\", "Type", GetParam().type);
    r.WriteDword(kHeadKey + "Trigger\\", "HardwareType", GetParam().hardwareType);
    r.WriteString(kFocus, "Port", "COM5");  // the focus API is made, though switched off
    if (GetParam().hardwareType == 1) {
      card = std::make_unique<FpgaCardSim>(FpgaCardSim::Config{34'000'000.0, 0, 0x010000, &env.Clock()});
    } else {
      TriggerCardSim::Config c;
      c.kind = GetParam().type == 0 ? TriggerCardSim::Kind::TR8 : TriggerCardSim::Kind::TR;
      c.clock = &env.Clock();
      card = std::make_unique<TriggerCardSim>(c);
    }
  }
  ~HeadCardCommandsTest() override { head.reset(); }
  std::vector<uint32_t> Writes(uint64_t address) const {
    std::vector<uint32_t> out;
    for (const sim::trigger::RequestRecord& r : card->Requests(sim::trigger::Request::RegisterWrite))
      if (r.address == address) out.push_back(r.value);
    return out;
  }
  std::unique_ptr<sim::trigger::SimCard> card;
};

TEST_P(HeadCardCommandsTest, HandshakeCommandsDriveTheCardsServoClearances) {
  struct Case {
    int32_t command;
    std::vector<uint32_t> io;
    std::vector<std::string> steps;
  };
  const std::string on = "FirstHead\\switching handshake signals on";
  const std::string off = "FirstHead\\switching handshake signals off";
  const Case cases[] = {
      {803, {0, 0xE0000, 0, 0xE0000}, {off, on, off, on}},
      {805, {0}, {off}},
      {804, {0xE0000}, {on}},
  };
  auto& h = Make(false);
  ASSERT_NE(h.GetHwManager().GetTriggerAPI(), nullptr);
  ASSERT_TRUE(h.GetHwManager().GetTriggerAPI()->GetIsActive());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    card->ClearRequests();
    ErrorList::Instance().Clear();
    EXPECT_TRUE(h.ExecuteCommand(c.command, nullptr));
    EXPECT_EQ(Writes(GetParam().io), c.io);
    EXPECT_EQ(Infos(4112), c.steps);
    // The outputs are the test's only while it runs: CONTROL gets 0x20, then loses it.
    const std::vector<uint32_t> control = Writes(GetParam().control);
    ASSERT_EQ(control.size(), 2u);
    EXPECT_EQ(control[0] & 0x20, 0x20u);
    EXPECT_EQ(control[1], control[0] & ~0x20u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cards, HeadCardCommandsTest,
    ::testing::Values(CardKind{"TR8", 0, 0, triggercard::TR8_ACTUAL_IO, triggercard::TR8_CONTROL},
                      CardKind{"TR", 1, 0, triggercard::TR_ACTUAL_IO, triggercard::TR_CONTROL},
                      CardKind{"FPGA", 1, 1, sim::trigger::FpgaCardSim::kBlockBase[0] + 4 * 25,
                               sim::trigger::FpgaCardSim::kBlockBase[0] + 4 * 16}),
    [](const ::testing::TestParamInfo<CardKind>& info) { return std::string(info.param.name); });

// The focus commands on the real focus API and the controller behind its pty.
class HeadFocusCommandsTest : public HeadCommandsTest {
 protected:
  HeadFocusCommandsTest() {
    std::string error;
    if (!focusSim.Start(&error)) ADD_FAILURE() << error;
    headtest::WriteFocusOnPty(kFocus, focusSim.SlavePath());
    RegistryAccess r;
    r.WriteString(kFocus + "ZDriveOverHeadPCParams\\5\\", "Name", "Gain");
    r.WriteDword(kFocus + "ZDriveOverHeadPCParams\\5\\", "CanRead[bool]", 1);
    r.WriteDword(kFocus + "ZDriveOverHeadPCParams\\5\\", "CanWrite[bool]", 1);
  }
  sim::FocusControllerSim focusSim;
};

TEST_F(HeadFocusCommandsTest, FocusCommandsReachTheControllerOnlyWithTheHeadLogic) {
  auto& h = Make(false);
  const size_t before = focusSim.Frames().size();
  EXPECT_FALSE(h.ExecuteFocusCmd(8, 0));
  EXPECT_EQ(focusSim.Frames().size(), before);

  h.SwitchHeadLogic(true);
  ASSERT_TRUE(h.IsHeadLogicOn());
  const size_t connected = focusSim.Frames().size();
  EXPECT_GT(connected, before) << "the controller was switched on";
  EXPECT_TRUE(h.ExecuteFocusCmd(8, 0));
  EXPECT_GT(focusSim.Frames().size(), connected) << "the functions were read";
  const size_t read = focusSim.Frames().size();
  h.SetFocusConfig(5, 42);
  EXPECT_GT(focusSim.Frames().size(), read) << "the value was written";

  FocusConfigTable table;
  ASSERT_TRUE(h.ExecuteCommand(5730, &table));
  EXPECT_EQ(table.texts[5], "5 : Gain");
  EXPECT_EQ(table.texts[6], "6 : ");
  EXPECT_FALSE(h.ExecuteCommand(5730, nullptr));
}

}  // namespace
