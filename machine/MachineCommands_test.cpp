// The machine's numbered commands and its two diagnostic logs: the command table with
// the emergency report, the exposure-status report as a whole file (time stamps masked),
// two reports at once, a head that fails inside its part, and the IO snapshot.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/HeadStatusTable.h"
#include "app/LanguageDll.h"
#include "fieldio/IOEngine.h"
#include "fieldio/MemoryFieldBus.h"
#include "heads/judges/SetPosJudge.h"
#include "machine/Flatbed.h"
#include "machine/Machine.h"
#include "platform/DrivePacer.h"
#include "tests/support/FakeMachineHead.h"
#include "tests/support/FlatbedRegistry.h"
#include "tests/support/HeadsTestMachine.h"
#include "tests/support/IOTestPoints.h"
#include "tests/support/TestEnvironment.h"

namespace {

using namespace flatbedtest;

std::string ReadLog(const std::string& stem) {
  for (const auto& entry : std::filesystem::directory_iterator("logs")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(stem, 0) == 0) {
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
    }
  }
  return {};
}

std::string Masked(const std::string& text) {
  static const std::regex stamp(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d: )");
  return std::regex_replace(text, stamp, "<T> ");
}

class MachineCommandsTest : public ::testing::Test {
 protected:
  MachineCommandsTest() {
    ConfigureInterbus();
    engine = std::make_unique<IOEngine>(FieldBuses{bus, nullptr});
    WriteMachine85Flatbed();
    flatbed = std::make_unique<Flatbed>(*engine, judge, pacer);
    machine.Attach(Machine::Parts{engine.get(), flatbed.get(), nullptr, nullptr, {}});
    machine.Pacer(&pacer);
    machine.Heads({&head0, &head1});
    HeadStatusTable::Instance().Reset();
    ErrorList::Instance().Clear();
  }
  ~MachineCommandsTest() override { HeadStatusTable::Instance().Reset(); }

  std::string Lists() {
    std::ostringstream in;
    std::ostringstream out;
    engine->WriteInputList(&in);
    engine->WriteOutputList(&out);
    return "\nComplete Digital Input list (unsorted):\n" + in.str() + "\nComplete Digital Output list (unsorted):\n" +
           out.str();
  }

  TestEnvironment env;
  std::shared_ptr<MemoryFieldBus> bus = std::make_shared<MemoryFieldBus>("Interbus");
  std::unique_ptr<IOEngine> engine;
  SetPosJudge judge;
  platform::SteppingDrivePacer pacer{env.Clock()};
  std::unique_ptr<Flatbed> flatbed;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  FakeMachineHead head0{0, log};
  FakeMachineHead head1{1, log};
  std::unique_ptr<HeadsTestMachine> machinePtr = std::make_unique<HeadsTestMachine>();
  HeadsTestMachine& machine = *machinePtr;
};

TEST_F(MachineCommandsTest, MotorTableCommandsReachEveryHeadAfterTheEmergencyReport) {
  machine.AutomationSide().SetEmergencyButtonOk(false);
  machine.ExecuteMachineCommand(1495);
  machine.AutomationSide().SetEmergencyButtonOk(true);
  machine.ExecuteMachineCommand(1496);
  EXPECT_EQ(log->Entries(), (std::vector<std::string>{"Head0.ExecuteMotorCommand(1495, -1, \"\", false, -1, -1)",
                                                      "Head1.ExecuteMotorCommand(1495, -1, \"\", false, -1, -1)",
                                                      "Head0.ExecuteMotorCommand(1496, -1, \"\", false, -1, -1)",
                                                      "Head1.ExecuteMotorCommand(1496, -1, \"\", false, -1, -1)"}));
  EXPECT_EQ(TestEnvironment::ListEntries(756).size(), 1u);
}

TEST_F(MachineCommandsTest, LampCommandsAndUnknownCodes) {
  machine.ExecuteMachineCommand(1080);
  EXPECT_EQ(log->Count("Head0.SwitchLightSource(false"), 1);
  log->Clear();
  machine.ExecuteMachineCommand(1090);
  EXPECT_EQ(log->Count("Head1.SwitchLightSource(true, true"), 1);
  log->Clear();
  machine.ExecuteMachineCommand(1234);
  EXPECT_TRUE(log->Entries().empty());
  ASSERT_EQ(TestEnvironment::ListEntries(10000).size(), 1u);
  EXPECT_EQ(TestEnvironment::ListEntries(10000)[0].GetInfo(), "Unknown machine command: 1234");
}

TEST_F(MachineCommandsTest, OneHeadExposureReportIsWrittenWhole) {
  machine.Heads({&head0});
  head0.exposing = true;
  head0.jobFile = "plate\n1.tif";
  HeadStatusTable::Instance().SetHwManagerText(0, HeadStatusTable::Cell::ModuleName, "HwManager");
  HeadStatusTable::Instance().SetUpdateText(0, 1, HeadStatusTable::Cell::Condition, "wait");
  head0.onStatus = [](int32_t code) {
    LogFile log(".\\logs\\ExposureStatus.log", "");
    log << "head part " << code << "\n";
  };
  machine.LogExposureStatus();

  std::string rows;
  for (int i = 0; i < 9; ++i) {
    if (i == 0) rows += "HwManager\t \t \t \n";
    else if (i == 3) rows += " \t \t \twait\n";
    else rows += " \t \t \t \n";
  }
  const std::string expected =
      "\n\n<T> Status of exposure\n\nExposure not running\n\nFirst Head exposing\nCurrent job: " +
      LogFile::EscapeControls("plate\n1.tif") +
      "\n\nModule name\tProgram name\tCurrent state\tCondition to continue\t\n" + rows +
      "\nhead part 1002\n\n\n<T> Status of digital IOs\n" + Lists() + "\n<T> Status of xy-drives\nhead part 1004\n\n" +
      "<T> Report of exposure status finished\n\n";
  EXPECT_EQ(Masked(ReadLog("ExposureStatus")), expected);
  EXPECT_EQ(log->Entries(), (std::vector<std::string>{"Head0.ExecuteStatusCommand(1002, \"65535\")",
                                                      "Head0.ExecuteStatusCommand(1004, \"65535\")"}));
}

TEST_F(MachineCommandsTest, TwoReportsAtOnceDoNotInterleave) {
  std::thread other([&] { machine.LogExposureStatus(); });
  machine.LogExposureStatus();
  other.join();
  const std::string text = Masked(ReadLog("ExposureStatus"));
  const std::string start = "\n\n<T> Status of exposure\n";
  const std::string end = "<T> Report of exposure status finished\n\n";
  const size_t firstEnd = text.find(end);
  ASSERT_NE(firstEnd, std::string::npos);
  EXPECT_EQ(text.rfind(start, firstEnd), 0u) << "the second report starts after the first ended";
  EXPECT_EQ(text.substr(0, firstEnd + end.size()), text.substr(firstEnd + end.size()));
}

TEST_F(MachineCommandsTest, ASystemErrorInAHeadEndsTheReportAndTheNextIsWhole) {
  head1.onStatus = [](int32_t code) {
    if (code == 1004) throw std::runtime_error("drive gone");
  };
  machine.LogExposureStatus();
  ASSERT_EQ(TestEnvironment::ListEntries(2029).size(), 1u);
  EXPECT_EQ(TestEnvironment::ListEntries(2029)[0].GetInfo(), "Systemerror in function 'Machine::LogExposureStatus'.");
  EXPECT_EQ(Masked(ReadLog("ExposureStatus")).find("finished"), std::string::npos);

  head1.onStatus = nullptr;
  std::filesystem::remove_all("logs");
  machine.LogExposureStatus();
  const std::string text = Masked(ReadLog("ExposureStatus"));
  EXPECT_NE(text.find("Second Head not exposing"), std::string::npos);
  EXPECT_NE(text.find("Report of exposure status finished"), std::string::npos);
}

TEST_F(MachineCommandsTest, IOSnapshotHoldsBothLists) {
  machine.LogIOStatus();
  EXPECT_EQ(Masked(ReadLog("AutomationIOStatus")),
            "\n\n<T> Machine: Status of digital input and output signals\n" + Lists() + "\n");
  EXPECT_NE(Lists().find("SinkablePinChecker"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(MachineCommandsTest, ConfigurationCopiesTheLayoutAndEachHeadsLight) {
  head0.laser = true;
  JOBLAYOUTSTRUCT& record = machine.Layout();
  record.headCount = 2;
  record.automationType = 85;
  record.flags = 8;
  record.vacuumFields = {RECT{1, 2, 3, 4}};
  record.docks = {DOCKSTRUCT{nullptr, 10, 20, 3}};
  record.headAreas = {RECT{5, 6, 7, 8}, RECT{9, 10, 11, 12}};
  record.overlayPath1 = std::string(300, 'o');
  record.viewerPath = "viewer";
  record.databasePassword = "s3cret";
  record.punchProgramCount = 3;
  record.preBumpActive = 1;

  JOBLAYOUTSTRUCT first;
  first.vacuumFields = {RECT{0, 0, 0, 1}};  // the caller's entries stay in front
  machine.GetMachineConfiguration(first);
  EXPECT_EQ(first.headCount, 2);
  EXPECT_EQ(first.automationType, 85);
  EXPECT_EQ(std::vector<int32_t>({first.laserLight1, first.firstModule1, first.lastModule1}),
            std::vector<int32_t>({1, 3, 7}));
  EXPECT_EQ(std::vector<int32_t>({first.laserLight2, first.firstModule2, first.lastModule2}),
            std::vector<int32_t>({0, 0, 0}));
  EXPECT_EQ(first.vacuumFields, (std::vector<RECT>{RECT{0, 0, 0, 1}, RECT{1, 2, 3, 4}}));
  ASSERT_EQ(first.docks.size(), 1u);
  EXPECT_EQ(first.docks[0].type, 3u);
  EXPECT_EQ(first.headAreas.size(), 2u);
  EXPECT_EQ(first.overlayPath1.size(), 259u);
  EXPECT_EQ(first.viewerPath, "viewer");
  EXPECT_EQ(first.databasePassword, "s3cret");
  EXPECT_EQ(first.flags, 8);
  EXPECT_EQ(first.preBumpActive, 1);
  EXPECT_EQ(first.punchProgramNames,
            (std::vector<std::string>{LanguageDll::Instance().LoadText(532), "program 0", "program 1"}));

  JOBLAYOUTSTRUCT second;
  machine.GetMachineConfiguration(second);
  EXPECT_NE(first.fixedValue, 0);
  EXPECT_EQ(first.fixedValue, second.fixedValue);

  machine.Commands().SetPunchProgramTitle(false);
  machine.GetMachineConfiguration(second);
  EXPECT_EQ(second.punchProgramNames, (std::vector<std::string>{"program 0", "program 1", "program 2"}));
  machine.Commands().SetPunchProgramTitle(true);
  for (int32_t count : {0, 1}) {
    record.punchProgramCount = count;
    machine.GetMachineConfiguration(second);
    EXPECT_EQ(second.punchProgramNames.size(), static_cast<size_t>(count)) << count;
  }
}

}  // namespace
