// ProjectorCommands of one head: overlay masks from margin values and overlay files with
// their overlap files (confined to the overlay folder), the trigger-count check, still
// pictures from a test bitmap, standby and the memory test; the board ones against the
// simulated formatter board.
#include "exposure_hw/ProjectorCommands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/TestPictureBitmap.h"
#include "exposure_hw/ProjectorFrames.h"
#include "tests/support/ProjectorTestSupport.h"
#include "tests/support/FakeMachine.h"

namespace {

using projtest::HeadKey;
using projtest::ListHas;

// Lines switched off at the top of a column of a frame.
int TopLinesOff(const std::vector<uint8_t>& frame, int column) {
  int n = 0;
  while (n < 768 && !ProjectorFrames::IsOn(frame, n, column)) ++n;
  return n;
}

bool AllOn(const std::vector<uint8_t>& frame) {
  return std::all_of(frame.begin(), frame.end(), [](uint8_t b) { return b == 0xFF; });
}

void WriteText(const std::string& path, const std::string& text) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream(path, std::ios::binary) << text;
}

// 1024 counted lines (comments and a blank line between them): column c keeps value(c).
std::string OverlayText(const std::function<int(int)>& value, int count = 1024) {
  std::string text = "# overlay of plate 7\n";
  for (int c = 0; c < count; ++c) {
    text += std::to_string(value(c)) + "\r\n";
    if (c == 100) text += "// half way\n\n";
  }
  return text;
}

class ProjectorCommandsTest : public projtest::ProjectorFixture {
 protected:
  void MakeCommands(MachinePort<ErrorHandler> errors = {}) {
    commands = std::make_unique<ProjectorCommands>(0, errors);
    if (board) {
      commands->GetProjectorHw().Connect();
      ASSERT_TRUE(commands->GetProjectorHw().IsConnected());
      board->ClearReceivedFrames();
    }
  }
  void TearDown() override {
    commands.reset();
    ProjectorFixture::TearDown();
  }
  std::unique_ptr<ProjectorCommands> commands;
};

// ---- overlay masks ----

TEST_F(ProjectorCommandsTest, MarginValuesSwitchOffTheTopLinesOfTheColumns) {
  Simulated();
  MakeCommands();
  struct Case {
    const char* value;
    int column0, column511, column1023;  // -1: the frame is all on
  } cases[] = {{"12_30", 30, 21, 12}, {"-5", 0, 2, 5}, {"7", 7, 4, 0}, {"0", -1, -1, -1}, {"", -1, -1, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ErrorList::Instance().Clear();
    const std::vector<uint8_t> frame = commands->BuildOverlayFrame(Job(2, c.value));
    ASSERT_EQ(frame.size(), 98304u);
    if (c.column0 < 0) {
      EXPECT_TRUE(AllOn(frame));
      EXPECT_TRUE(TestEnvironment::ListEntries(2029).empty());
      continue;
    }
    EXPECT_EQ(TopLinesOff(frame, 0), c.column0);
    EXPECT_EQ(TopLinesOff(frame, 511), c.column511);
    EXPECT_EQ(TopLinesOff(frame, 1023), c.column1023);
    // Below its margin every column is on to the bottom.
    EXPECT_TRUE(ProjectorFrames::IsOn(frame, 767, 0));
    EXPECT_TRUE(ProjectorFrames::IsOn(frame, c.column0, 0));
    EXPECT_TRUE(ListHas(2029, "Using overlayvalue Left " + std::to_string(c.column1023) + " to Right " +
                                  std::to_string(c.column0) + " for Head 0",
                        Error::DEBUG));
  }
}

TEST_F(ProjectorCommandsTest, SbxJobUsesThePlateTypeOverlayOnlyWithOption0x800) {
  Simulated();
  MakeCommands();
  EXPECT_TRUE(AllOn(commands->BuildOverlayFrame(Job(1, "12_30"))));
  SetDebug("ExposerDebugOptions", 0x800);
  EXPECT_EQ(TopLinesOff(commands->BuildOverlayFrame(Job(1, "12_30")), 0), 30);
}

TEST_F(ProjectorCommandsTest, OverlayFileColumnsAreCutByTheOverlapFile) {
  Simulated();
  MakeCommands();
  WriteText("overlays/plate.txt", OverlayText([](int c) { return c < 10 ? 900 : 700; }));
  // Area 24; columns 0 and 1 at 50 %, the rest 100 %.
  std::string overlap = "24\n";
  for (int c = 0; c < 1024; ++c) overlap += c < 2 ? "50.0\n" : "100\n";
  WriteText("overlays/plate.txt.ovlap", overlap);
  EXPECT_EQ(commands->OverlayFolder(), ".\\overlays\\");

  EXPOSUREJOBSTRUCT job = Job(2, "C:\\plates\\plate.txt");
  job.plateTypeBlock[0].stripOverlap = 24;  // the overlap area
  job.plateTypeBlock[0].overlapLines = 40;  // the overlap lines
  commands->LoadOverlapFile(job);
  EXPECT_FLOAT_EQ(commands->Overlap()[0], 50.0f);
  EXPECT_FLOAT_EQ(commands->Overlap()[2], 100.0f);
  EXPECT_TRUE(TestEnvironment::ListEntries(431).empty());

  const std::vector<uint8_t> frame = commands->BuildOverlayFrame(job);
  // Column 0: 768 lines (900 cut to 768), s = 768 + 40 - 768 = 40, reduced by 40 x 50 % = 20.
  EXPECT_EQ(768 - TopLinesOff(frame, 0), 748);
  EXPECT_EQ(768 - TopLinesOff(frame, 2), 768);
  // Column 10: 700 lines, 100 % overlap: kept.
  EXPECT_EQ(768 - TopLinesOff(frame, 10), 700);
  EXPECT_TRUE(TestEnvironment::ListEntries(431).empty());
}

TEST_F(ProjectorCommandsTest, OverlapFileWithAnotherAreaWarnsAndIsStillRead) {
  Simulated();
  MakeCommands();
  std::string overlap = "30\n";
  for (int c = 0; c < 1024; ++c) overlap += "150\n";  // above 100: 100
  overlap[3] = '8';
  WriteText("overlays/p.txt.ovlap", "30\n80.5\n" + overlap.substr(3));
  EXPOSUREJOBSTRUCT job = Job(2, "p.txt");
  job.plateTypeBlock[0].stripOverlap = 24;
  commands->LoadOverlapFile(job);
  EXPECT_TRUE(ListHas(431, "Invalid parameter 'overlapArea' in overlapping file.", Error::WARNING));
  EXPECT_FLOAT_EQ(commands->Overlap()[0], 80.5f);
  EXPECT_FLOAT_EQ(commands->Overlap()[5], 100.0f);
  // 1025 values: one column too many.
  EXPECT_TRUE(ListHas(431,
                      "Invalid overlap file \"p.txt.ovlap\". The number of columns (1025) in the file differs from the "
                      "display width (1024).",
                      Error::FATAL));
}

TEST_F(ProjectorCommandsTest, OverlayFileWithTooFewColumnsGivesTheAllOnFrame) {
  Simulated();
  MakeCommands();
  WriteText("overlays/short.txt", OverlayText([](int) { return 100; }, 1023));
  EXPECT_TRUE(AllOn(commands->BuildOverlayFrame(Job(2, "short.txt"))));
  EXPECT_TRUE(ListHas(431,
                      "Invalid overlay file \"short.txt\". The number of columns (1023) in the file differs from the "
                      "display width (1024).",
                      Error::FATAL));
}

TEST_F(ProjectorCommandsTest, JobNamesCannotReachOutsideTheOverlayFolder) {
  Simulated();
  MakeCommands();
  // Files beside and above the folder that a path in the job would name.
  WriteText("secret.txt", OverlayText([](int) { return 0; }));
  WriteText("secret.txt.ovlap", "0\n" + std::string(1024 * 2, '\0'));
  for (const char* name : {"..\\secret.txt", "../secret.txt", "overlays/../secret.txt", "..", "plates\\..", ""}) {
    SCOPED_TRACE(name);
    std::string path;
    const bool named = commands->OverlayPath(name, path);
    if (named) {
      EXPECT_EQ(path, "overlays/secret.txt");
    }
    ErrorList::Instance().Clear();
    EXPECT_TRUE(AllOn(commands->BuildOverlayFrame(Job(2, name))));
    if (std::string(name).find(".txt") != std::string::npos) {
      EXPECT_TRUE(ListHas(431, std::string("Overlay file \"") + name + "\" not found.", Error::FATAL));
    }
    commands->LoadOverlapFile(Job(2, name));
    EXPECT_FLOAT_EQ(commands->Overlap()[0], 100.0f) << "no overlap file outside the folder is read";
  }
}

TEST_F(ProjectorCommandsTest, LoadOverlayPutsTheMaskIntoOverlayMemory) {
  StartBoard(3);
  MakeCommands();
  commands->LoadOverlay(Job(2, "12_30"));
  const std::vector<uint8_t> expected = ProjectorFrames::Margins(12, 30);
  EXPECT_EQ(Memory(sim::MemorySpace::Overlay, 0, expected.size()), expected);
  EXPECT_EQ(fmttest::FramesOf(*board, 50).size(), 1u);
  EXPECT_TRUE(TestEnvironment::ListEntries(4630).empty());
}

// ---- trigger counts ----

TEST_F(ProjectorCommandsTest, TriggerCountsGiveTheirReportsAndLevels) {
  Simulated();
  FakeMachine machine;
  MakeCommands(machine.Ports().errors);
  struct Case {
    const char* what;
    int32_t instructions;
    uint32_t processed, received, missed;
    bool result;
    uint32_t levels;         // levels of the 3809 reports, ORed
    size_t reports;
    uint32_t machineMask;
  } cases[] = {
      {"all there", 1000, 1000, 1000, 0, true, 0, 0, 0},
      {"ten missed, one in a row", 1000, 990, 1000, 1, false, Error::DEBUG, 1, 0},
      {"ten missed, two in a row", 1000, 990, 1000, 2, false, Error::WARNING | Error::FATAL, 2, 0},
      {"200 missed", 1000, 800, 1000, 1, false, Error::WARNING, 1, 0},
      {"more processed", 1000, 1010, 1000, 0, false, Error::WARNING, 1, 0},
      {"received wrong", 1000, 900, 900, 0, false, Error::WARNING, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ErrorList::Instance().Clear();
    machine.errorMask = 0;
    ProjectorCommands::TriggerCounts counts{c.instructions, c.processed, c.received, c.missed};
    EXPECT_EQ(commands->EvaluateTriggerCounts(counts, 7, "job.tif"), c.result);
    const auto reports = TestEnvironment::ListEntries(3809);
    EXPECT_EQ(reports.size(), c.reports);
    uint32_t levels = 0;
    for (const Error& e : reports) levels |= e.GetLevel();
    EXPECT_EQ(levels, c.levels);
    EXPECT_EQ(machine.errorMask, c.machineMask);
    EXPECT_EQ(ListHas(3809, "Job name:  'job.tif'  Please check the exposure result.", Error::FATAL), c.missed > 1);
  }
  ErrorList::Instance().Clear();
  commands->EvaluateTriggerCounts({1000, 990, 1000, 1}, 7, "job.tif");
  EXPECT_TRUE(ListHas(3809,
                      "Invalid triggercount during strip 7. (ProjectorCommands::CheckProcessedTriggers\tFirstHead\\\t"
                      "Missed 10 triggers during strip 7. Trigger received on formatter: 1000. Trigger executed by "
                      "the formatter: 990. Max missing Triggers in row: 1)"));
}

TEST_F(ProjectorCommandsTest, CheckProcessedTriggersReadsTheBoardsCounts) {
  StartBoard(3);
  MakeCommands();
  ProjectorHw& hw = commands->GetProjectorHw();
  std::vector<KZ_INSTRUCTION> list(50);
  for (uint32_t i = 0; i < list.size(); ++i) {
    list[i].imageAddress = 0x10000;
    list[i].lineCount = 768;
    list[i].nextInstruction = i + 1 < list.size() ? 16 * (i + 1) : 0;
  }
  ASSERT_EQ(hw.LoadInstructions(0, list.data(), 50, false), 50u);
  FORMATTERSTARTDATA start;
  start.runMode = 1;
  start.instructionCount = 50;
  ASSERT_TRUE(commands->StartExposure(start));
  EXPECT_EQ(commands->GetInstructionCount(), 50);
  board->InjectTriggers(20);
  board->Board().MissNext(1);
  board->InjectTriggers(31);
  EXPECT_FALSE(commands->CheckProcessedTriggers(1, "job.tif"));
  EXPECT_TRUE(ListHas(3809, "Wrong Triggercount during strip 1. Number of instructions for exposure: 50, Trigger "
                            "received on formatter: 51",
                      Error::WARNING));
  EXPECT_TRUE(ListHas(3809, "Missed 1 triggers during strip 1", Error::DEBUG));

  ErrorList::Instance().Clear();
  ASSERT_TRUE(commands->StartExposure(start));
  board->InjectTriggers(50);
  EXPECT_TRUE(commands->CheckProcessedTriggers(2, "job.tif"));
  EXPECT_TRUE(TestEnvironment::ListEntries(3809).empty());
}

TEST_F(ProjectorCommandsTest, WithoutTriggerCardTheBoardTriggersItselfForTheRecordThatRuns) {
  StartBoard(4, 0x1000000, false);
  MakeCommands();
  EXPECT_FALSE(commands->IsTriggerCardActive());
  FORMATTERSTARTDATA start;
  start.runMode = 1;
  start.instructionCount = 3;
  start.lastRecord = 0;  // a bump unit's record: no run, no triggers
  start.unit = 2;
  ASSERT_TRUE(commands->StartExposure(start));
  EXPECT_TRUE(fmttest::FramesOf(*board, 28).empty());
  start.lastRecord = 1;
  start.unit = 1;
  commands->GetProjectorHw().SetWriteAdress(0, 0);
  ASSERT_TRUE(commands->StartExposure(start));
  const auto triggers = fmttest::FramesOf(*board, 28);
  ASSERT_EQ(triggers.size(), 1u);
  EXPECT_EQ(triggers[0].word[0], 3u) << "count";
}

// ---- still pictures, standby, memory test ----

TEST_F(ProjectorCommandsTest, StillPictureOfATestBitmapReachesTheMirrors) {
  StartBoard(3);
  MakeCommands();
  TestEnvironment::WriteFile("pic.bmp", projtest::MakeBitmap(1024, 768, [](int x, int y) {
                               return static_cast<uint8_t>((x / 64 + y / 48) % 2 ? 255 : (x == y ? 200 : 100));
                             }));
  TestPictureBitmap picture("pic.bmp");
  commands->ShowStillImage(picture.GetBits(), 0, 768);
  const std::vector<uint8_t> expected = ProjectorFrames::FromGreyPicture(picture.GetBits());
  EXPECT_TRUE(ProjectorFrames::IsOn(expected, 5, 5)) << "200 is above 128";
  EXPECT_FALSE(ProjectorFrames::IsOn(expected, 5, 6));
  std::vector<sim::ShownLines> direct;
  for (const auto& e : board->Board().Shown())
    if (e.direct) direct.push_back(e);
  ASSERT_EQ(direct.size(), 1u);
  const std::string shown = board->Board().RenderFrame(direct[0]);
  EXPECT_EQ(std::vector<uint8_t>(shown.begin(), shown.end()), expected);
  EXPECT_TRUE(ListHas(2029, "ProjectorCommands: Show still picture", Error::DEBUG));
  EXPECT_TRUE(TestEnvironment::ListEntries(4630).empty());
}

TEST_F(ProjectorCommandsTest, StillPictureFaultsAreReportedNotThrown) {
  Simulated();
  MakeCommands();
  const std::vector<uint8_t> picture(768 * 1024, 255);
  commands->ShowStillImage(nullptr, 0, 768);
  EXPECT_TRUE(ListHas(3814, "Kalvex::ShowStillImage !data", Error::FATAL));
  commands->ShowStillImage(picture.data(), 0, 700);
  EXPECT_TRUE(ListHas(3810, "Kalvex::ShowStillImage startLine+lineCount>displaylines", Error::FATAL));
  EXPECT_EQ(TestEnvironment::ListEntries(4630).size(), 2u);
  EXPECT_TRUE(ListHas(4630, "FirstHead\\ ShowStillImage()", Error::WARNING));
}

TEST_F(ProjectorCommandsTest, StandbyLeavesWhiteAndBlackFramesAndALoopInBank0) {
  StartBoard(3);
  MakeCommands();
  // Something in the black frame's place, so the upload of zeros shows.
  const std::vector<uint8_t> noise = projtest::Pattern(98304, 3);
  board->Board().CopyIn(sim::MemorySpace::Sdram0, 98304, noise.data(), noise.size());
  ASSERT_TRUE(commands->SetStandbyMode(true));
  EXPECT_TRUE(commands->IsStandbyOn());
  EXPECT_EQ(Memory(sim::MemorySpace::Sdram0, 0, 98304), std::vector<uint8_t>(98304, 0xFF));
  EXPECT_EQ(Memory(sim::MemorySpace::Sdram0, 98304, 98304), std::vector<uint8_t>(98304, 0x00));
  const auto loop = Records(sim::MemorySpace::Sdram0, 2 * 98304, 2);
  EXPECT_EQ(loop[0].imageAddress, 0u);
  EXPECT_EQ(loop[0].lineCount, 768);
  EXPECT_EQ(loop[0].nextInstruction, 2 * 98304u + 16);
  EXPECT_EQ(loop[1].imageAddress, 98304u);
  EXPECT_EQ(loop[1].nextInstruction, 2 * 98304u) << "the list loops";
  EXPECT_TRUE(board->Board().State().running);
  const auto triggers = fmttest::FramesOf(*board, 25);
  ASSERT_EQ(triggers.size(), 1u);
  EXPECT_EQ(triggers[0].word[2], 0xFFFFu);
  EXPECT_TRUE(ListHas(463, "FirstHead\\", Error::INFO));
  // Two triggers show white, then black.
  board->Board().ClearShown();
  board->InjectTriggers(2);
  const auto shown = board->Board().Shown();
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown[shown.size() - 2].image, 0u);
  EXPECT_EQ(shown.back().image, 98304u);

  ASSERT_TRUE(commands->SetStandbyMode(false));
  EXPECT_FALSE(commands->IsStandbyOn());
  EXPECT_FALSE(board->Board().State().running);
  EXPECT_TRUE(ListHas(464, "FirstHead\\", Error::INFO));
}

TEST_F(ProjectorCommandsTest, ReducedStandbyLinesAreReportedAndUsed) {
  StartBoard(3);
  RegistryAccess().WriteDword(HeadKey() + "Standby", "UsedDMDLinesForStandby", 700);
  MakeCommands();
  EXPECT_TRUE(ListHas(1109, "DMD lines are reduced in Standby mode (Registry parameter: \"UsedDMDLinesForStandby\").",
                      Error::FATAL));
  ASSERT_TRUE(commands->Standby());
  const auto loop = Records(sim::MemorySpace::Sdram0, 2 * 98304, 2);
  EXPECT_EQ(loop[0].lineCount, 700);
  EXPECT_EQ(loop[1].lineCount, 700);
}

TEST_F(ProjectorCommandsTest, MissingSettingsAreWrittenBack) {
  Simulated();
  MakeCommands();
  RegistryAccess reg;
  uint32_t v = 0;
  EXPECT_TRUE(reg.ReadDword(HeadKey() + "Standby", "SwitchTimeForStandby", v, false));
  EXPECT_EQ(v, 1000000u);
  EXPECT_TRUE(reg.ReadDword(HeadKey() + "Trigger", "IsActive[bool]", v, false));
  EXPECT_EQ(v, 0u);
  EXPECT_TRUE(ListHas(402, HeadKey() + "Standby\\UsedDMDLinesForStandby", Error::INFO));
  std::string folder;
  EXPECT_TRUE(reg.ReadString(HeadKey() + "Projector\\", "OverlayFolder", folder, false));
  EXPECT_EQ(folder, ".\\overlays\\");
}

TEST_F(ProjectorCommandsTest, MemoryTestRunsFourPatternsAndEndsInStandby) {
  StartBoard(4, 0x1000000);
  MakeCommands();
  commands->MemoryTest();
  EXPECT_TRUE(ListHas(4631, "FirstHead\\ Starting MemoryTest"));
  EXPECT_TRUE(ListHas(4631, "FirstHead\\ MemoryTest finished: Result: OK"));
  EXPECT_TRUE(commands->IsStandbyOn());
  EXPECT_TRUE(commands->SetStandbyMode(false));
}

}  // namespace
