// The projector API of a head against a simulated formatter board: its service face, the
// strip uploads of every variant (what lands in the board's memory and in the start-data
// FIFO), the starts of the command thread and the cancel side. Upd_ and Cmd_ operations
// are called by the test while the API's threads wait for an exposure.
#include "exposure_hw/ProjectorAPI.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "exposure_hw/ProjectorFrames.h"
#include "tests/support/ProjectorTestSupport.h"

namespace {

using projtest::HeadKey;
using projtest::ListHas;
using projtest::MakeStrip;
using List = ProjectorInstructionList;

constexpr uint32_t kLine = 128;

class ProjectorAPITest : public projtest::ProjectorFixture {};

// Bump images in units 2 and 3 of every DataStrip with lines.
void AddBumpImageTo(ExposureStrip& strip) {
  uint32_t seed = 50;
  strip.StartIteration();
  while (DataStrip* d = strip.GetNext()) {
    if (d->validLines <= 0) continue;
    projtest::AddBumpImage(*d, 2, seed++);
    projtest::AddBumpImage(*d, 3, seed++);
  }
}

std::vector<uint8_t> ImageOf(const ExposureStrip& strip, int index, int unit = 1) {
  auto it = strip.DataStrips().begin();
  std::advance(it, index);
  const uint8_t* p = unit == 1 ? it->image.get() : it->bumpImage[unit - 2].image.get();
  return std::vector<uint8_t>(p, p + static_cast<size_t>(it->validLines) * kLine);
}

// ---- service face ----

TEST(ProjectionInterfaceTest, BaseVersionsThrow10000NamingTheMethod) {
  ProjectionInterface base;
  FOCUSCMDSTRUCT focus;
  struct Case {
    std::function<void()> call;
    const char* signature;
  } cases[] = {
      {[&] { base.ShowTestPic(nullptr, 0, 0); }, "ProjectionInterface::ShowTestPic(unsigned char*,unsigned int,unsigned int)"},
      {[&] { base.CancelTestPic(); }, "ProjectionInterface::CancelTestPic()"},
      {[&] { base.LoadOverlay(nullptr); }, "ProjectionInterface::LoadOverlay(unsigned char*)"},
      {[&] { base.UnloadOverlay(true); }, "ProjectionInterface::UnloadOverlay(bool)"},
      {[&] { base.GetStatus(); }, "ProjectionInterface::GetStatus()"},
      {[&] { base.TestConnection(); }, "ProjectionInterface::TestConnection()"},
      {[&] { base.GetFocusConfig(); }, "ProjectionInterface::GetFocusConfig()"},
      {[&] { base.SetFocusConfig(); }, "ProjectionInterface::SetFocusConfig()"},
      {[&] { base.SendFocusCmd(focus); }, "ProjectionInterface::SendFocusCmd(FOCUSCMDSTRUCT)"},
  };
  TestEnvironment env;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signature);
    try {
      c.call();
      ADD_FAILURE() << "returned";
    } catch (const Error& e) {
      EXPECT_EQ(e.GetCode(), 10000);
      EXPECT_EQ(e.GetLevel(), Error::FATAL);
      EXPECT_EQ(e.GetInfo(), c.signature);
      EXPECT_EQ(e.GetSystemError(), 0u);
    }
  }
}

TEST_F(ProjectorAPITest, ProjectorKeepsTheThrowingBaseForOverlayAndFocus) {
  Simulated();
  Make();
  ProjectionInterface& face = *api;
  EXPECT_THROW(face.LoadOverlay(nullptr), Error);
  EXPECT_THROW(face.SendFocusCmd(FOCUSCMDSTRUCT{}), Error);
  EXPECT_TRUE(ListHas(10000, "ProjectionInterface::SendFocusCmd(FOCUSCMDSTRUCT)", Error::FATAL));
  EXPECT_FALSE(face.GetStatus()) << "a simulated head is not connected before Connect";
  EXPECT_FALSE(api->GetIsActive());
  EXPECT_EQ(base().GetHwType(), HwType::Projector);
}

TEST_F(ProjectorAPITest, SettingsAreReadAndMissingOnesWrittenBack) {
  Simulated();
  SetDebug("ToTop_TopLinesOff", 5);
  SetDebug("UsedDMDLinesForSBX", 1000);
  Make();
  const ProjectorAPI::Settings& s = api->GetSettings();
  EXPECT_EQ(s.toTopTopLinesOff, 5u);
  EXPECT_EQ(s.usedDMDLinesForSBX, 768u) << "bounded to 768";
  EXPECT_EQ(s.toBottomTopLinesOff, 1u);
  EXPECT_EQ(s.minStripsUploadBeforeExposure, 3u);
  uint32_t v = 0;
  EXPECT_TRUE(RegistryAccess().ReadDword(HeadKey() + "DebugOptions\\", "MinStripsUploadBeforeExposure", v, false));
  EXPECT_EQ(v, 3u);
  EXPECT_TRUE(ListHas(402, HeadKey() + "DebugOptions\\RestrictProjectorDataUpload[bool]", Error::INFO));
  EXPECT_TRUE(ListHas(402, HeadKey() + "Projector\\UsableDMDLines", Error::INFO));
  EXPECT_EQ(api->StartDataFifo().Capacity(), 128);
  EXPECT_EQ(api->StartDataFifo().Name(), "FirstHead\\Projector\\FormatterStartData");
  EXPECT_EQ(api->WriteBankChangeEvent().Name().rfind("ProjectorAPI/hWriteBankChange/First/", 0), 0u);
}

TEST_F(ProjectorAPITest, TestPictureTurnsTheStatusSpecialAndAnExposureCancelsIt) {
  StartBoard(3);
  Make();
  const std::vector<uint8_t> picture(768 * 1024, 255);
  EXPECT_TRUE(api->ShowTestPic(const_cast<uint8_t*>(picture.data()), 0, 0));
  EXPECT_EQ(base().GetStatus(), HwStatus::Special);
  EXPECT_EQ(fmttest::FramesOf(*board, 19).size(), 1u);
  EXPECT_TRUE(api->GetStatus()) << "connected";

  // The next exposure clears the picture first.
  PrimeJob(Job(2));
  EXPECT_EQ(base().GetStatus(), HwStatus::Idle);

  EXPECT_TRUE(api->ShowTestPic(const_cast<uint8_t*>(picture.data()), 0, 0));
  EXPECT_TRUE(api->CancelTestPic());
  EXPECT_EQ(base().GetStatus(), HwStatus::Idle);
}

TEST_F(ProjectorAPITest, StandbyCommandsTurnTheStatusAndCancelTestPicEndsStandby) {
  StartBoard(3);
  Make();
  api->ExecuteCommand(10001);
  EXPECT_TRUE(api->GetProjectorCommands().IsStandbyOn());
  EXPECT_EQ(base().GetStatus(), HwStatus::Special);
  EXPECT_TRUE(board->Board().State().running);
  api->ExecuteCommand(10002);
  EXPECT_FALSE(api->GetProjectorCommands().IsStandbyOn());
  EXPECT_EQ(base().GetStatus(), HwStatus::Idle);
  EXPECT_FALSE(board->Board().State().running);

  // Standby stopped through the test-picture cancel: its loop and triggers end too.
  api->ExecuteCommand(811);
  EXPECT_TRUE(api->GetProjectorCommands().IsStandbyOn());
  EXPECT_EQ(base().GetStatus(), HwStatus::Special);
  EXPECT_TRUE(ListHas(4631, "Trigger received: 0 (AllTriggers),   Trigger processed: 0 (ValidTriggers)", Error::INFO));
  board->ClearReceivedFrames();
  EXPECT_TRUE(api->CancelTestPic());
  EXPECT_FALSE(api->GetProjectorCommands().IsStandbyOn());
  EXPECT_FALSE(board->Board().State().running);
  EXPECT_FALSE(fmttest::FramesOf(*board, 25).empty()) << "the board's own triggers are stopped";
  EXPECT_EQ(base().GetStatus(), HwStatus::Idle);
}

TEST_F(ProjectorAPITest, ServiceCommandsDuringAnExposureDoNothing) {
  StartBoard(3);
  Make();
  // An exposure under way: the update thread waits for strips.
  ASSERT_TRUE(api->DoPreCondition(Job(2)));
  ASSERT_TRUE(projtest::Signalled(events->hUpdPreCondDone.get()));
  board->ClearReceivedFrames();
  for (uint32_t command : {10001u, 10002u, 810u, 811u, 1130u}) {
    SCOPED_TRACE(command);
    api->ExecuteCommand(command);
    EXPECT_TRUE(board->ReceivedFrames().empty());
    EXPECT_FALSE(api->GetProjectorCommands().IsStandbyOn());
    EXPECT_EQ(base().GetStatus(), HwStatus::Running);
  }
  EXPECT_TRUE(ListHas(4500, "Unable to change status: (actStatus: \"running\" (ID: 3)  newStatus: \"special\" (ID: 8))"));
  fifo.FinishProducer();
  ASSERT_TRUE(projtest::Signalled(events->hUpdReady.get()));
}

TEST_F(ProjectorAPITest, OverlayTableFilesAreTakenFromTheOverlayFolderOnly) {
  Simulated();
  Make();
  std::string table(8 + 8 + 768 * 1024 * 8 + 4, '\0');
  std::memcpy(table.data(), "overlay", 7);
  const uint32_t sizes[2] = {1024, 768};
  std::memcpy(table.data() + 8, sizes, 8);
  const uint32_t checksum = 1024 + 768;
  std::memcpy(table.data() + table.size() - 4, &checksum, 4);
  std::filesystem::create_directories("overlays");
  TestEnvironment::WriteFile("overlays/good.bin", table);
  TestEnvironment::WriteFile("outside.bin", table);
  EXPECT_TRUE(api->LoadOverlayTable(Job(2, "C:\\plates\\good.bin")));
  EXPECT_TRUE(api->Overlay().HasTable());
  for (const char* name : {"..\\outside.bin", "../outside.bin", "overlays/../../outside.bin"}) {
    SCOPED_TRACE(name);
    ErrorList::Instance().Clear();
    EXPECT_FALSE(api->LoadOverlayTable(Job(2, name)));
    EXPECT_TRUE(ListHas(431, std::string("Overlay file \"") + name + "\" not found.", Error::FATAL));
    EXPECT_FALSE(api->Overlay().HasTable());
  }
}

// ---- the main upload ----

TEST_F(ProjectorAPITest, MainUploadPlacesDataAndChainedInstructionsAndStartsThem) {
  StartBoard(3);
  Make();
  PrimeJob(Job(2));
  ExposureStrip strip = MakeStrip(1, {100});
  ASSERT_TRUE(api->Upd_UpdateStrip(strip));

  // Layout in bank 0: lead blank (1 line), 768 blank lines, the image, 768 blank lines,
  // the lead blank again, then the instructions.
  const uint32_t a0 = 0, a1 = 128;
  const uint32_t e = a1 + (768 + 870 - 2) * kLine + 128;
  EXPECT_EQ(hw().GetWriteBank(), 0);
  const auto memory = Memory(sim::MemorySpace::Sdram0, 0, e);
  EXPECT_TRUE(std::all_of(memory.begin(), memory.begin() + a1 + 768 * kLine, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(std::vector<uint8_t>(memory.begin() + a1 + 768 * kLine, memory.begin() + a1 + 868 * kLine),
            ImageOf(strip, 0));
  EXPECT_TRUE(std::all_of(memory.begin() + a1 + 868 * kLine, memory.end(), [](uint8_t b) { return b == 0; }));

  List::MainParams p;
  p.blankAddress = a0;
  p.baseAddress = a1;
  p.instructionBase = e;
  p.lines = 870;
  p.count = 870;
  bool ok = false;
  const std::vector<KZ_INSTRUCTION> expected = List::BuildMain(p, ok);
  const std::vector<KZ_INSTRUCTION> stored = Records(sim::MemorySpace::Sdram0, e, 870);
  ASSERT_EQ(std::memcmp(stored.data(), expected.data(), 870 * sizeof(KZ_INSTRUCTION)), 0);
  EXPECT_EQ(stored[0].imageAddress, a1 + 868 * kLine);
  EXPECT_EQ(stored[869].nextInstruction, 0u);
  EXPECT_EQ(stored[868].imageAddress, a0);

  ASSERT_EQ(api->StartDataFifo().Count(), 1);
  // The command thread's part: start the record, let the trigger card's 870 triggers run.
  EXPECT_TRUE(api->Cmd_ExposeStrip());
  const auto reg = fmttest::FramesOf(*board, 10);
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].word[3] & 0x0FFFFFFF, e) << "instruction address";
  EXPECT_EQ((reg[0].word[0] >> 28) & 3, 1u) << "run mode 1: bank 0";
  EXPECT_EQ((reg[0].word[2] >> 28) & 1, 1u) << "flag of a TIFF job";
  EXPECT_EQ(api->StartDataFifo().Count(), 0);
  EXPECT_EQ(hw().GetWriteBank(), 1) << "the start switched the write bank";
  EXPECT_EQ(api->GetStripTimeMs(), 87u) << "8680 um at 100 mm/s";
  board->InjectTriggers(870);
  const auto shown = board->Board().Shown();
  ASSERT_EQ(shown.size(), 870u);
  for (size_t i = 0; i < shown.size(); ++i) ASSERT_EQ(shown[i].image, stored[i].imageAddress) << i;
  // Instruction 467 shows the window 400 lines into the data: the image on lines 368-467.
  const std::string frame = board->Board().RenderFrame(shown[467]);
  const std::vector<uint8_t> image = ImageOf(strip, 0);
  EXPECT_EQ(std::memcmp(frame.data() + 368 * kLine, image.data(), image.size()), 0);
  EXPECT_TRUE(std::all_of(frame.begin(), frame.begin() + 368 * kLine, [](char b) { return b == 0; }));

  bool ready = false;
  EXPECT_TRUE(api->Cmd_IsExposureReady(ready));
  EXPECT_TRUE(ready);
  EXPECT_TRUE(TestEnvironment::ListEntries(3809).empty()) << "870 triggers for 870 instructions";
}

TEST_F(ProjectorAPITest, NewFormatterUploadCarriesTheOverlayLineTable) {
  StartBoard(4, 0x1000000);
  Make();
  PrimeJob(Job(2, "0.5"));
  EXPECT_TRUE(api->Overlay().ByValue());
  ExposureStrip strip = MakeStrip(2, {50, 30});
  ASSERT_TRUE(api->Upd_UpdateStrip(strip));
  ASSERT_EQ(api->StartDataFifo().Count(), 1);
  FORMATTERSTARTDATA* slot = nullptr;
  ASSERT_EQ(api->StartDataFifo().Get(true, &slot), fifo::kOk);  // looked at, left for the start
  const FORMATTERSTARTDATA r = *slot;
  const uint32_t lines = 2 + 50 + 768 + 30 + 768;
  const uint32_t e = 128 + (768 + lines - 2) * kLine + 128 + 2048;
  EXPECT_EQ(r.instructionAddress, e);
  EXPECT_EQ(r.instructionCount, lines);
  EXPECT_EQ(r.runMode, 1u);
  EXPECT_EQ(r.flag, 1);
  EXPECT_EQ(r.overlayOffset, (768u - 384u) / 2);
  EXPECT_EQ(r.usedUnits, 1u);
  // The table behind the data: 0 in column 0 rising to 384 in column 1023.
  std::vector<uint16_t> table(1024);
  board->Board().CopyOut(sim::MemorySpace::Ddr, e - 2048, reinterpret_cast<uint8_t*>(table.data()), 2048);
  EXPECT_EQ(table[0], 0);
  EXPECT_EQ(table[1023], 384);
  // The list as addresses with the end mark; the downward list walks forward from the
  // data's start (its first instruction blanked).
  const auto words = Words(e, lines + 1);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 128u + kLine);
  EXPECT_EQ(words[lines], 0xFFFFFFFFu);

  // Started: run mode, strip parameters, the overlay table's address, run.
  board->ClearReceivedFrames();
  EXPECT_TRUE(api->Cmd_ExposeStrip());
  std::vector<uint16_t> commands = fmttest::Commands(*board);
  commands.erase(std::remove(commands.begin(), commands.end(), uint16_t{12}), commands.end());  // run-state reads
  EXPECT_EQ(commands, (std::vector<uint16_t>{23, 11, 13, 16}));
  const auto param = fmttest::FramesOf(*board, 11).at(0);
  EXPECT_EQ(param.word[0], 1u);
  EXPECT_EQ(param.word[2], e);
  const auto overlay = fmttest::FramesOf(*board, 13).at(0);
  EXPECT_EQ(overlay.word[1], e - 2048);
  EXPECT_EQ(overlay.word[2], 192u);
}

TEST_F(ProjectorAPITest, ThreeStartRecordsOfABumpStripStartInOneCallMainLast) {
  StartBoard(4, 0x1000000);
  Make();
  EXPOSUREJOBSTRUCT job = Job(2);
  job.headBump[0].active = 1;
  job.headBump[0].value = 1;  // units run together on the board
  PrimeJob(job);
  ExposureStrip strip = MakeStrip(1, {40});
  AddBumpImageTo(strip);
  ASSERT_TRUE(api->Upd_UpdateStrip(strip));
  ASSERT_EQ(api->StartDataFifo().Count(), 3);
  EXPECT_TRUE(api->Cmd_ExposeStrip());
  EXPECT_EQ(api->StartDataFifo().Count(), 0);
  std::vector<uint32_t> units;
  for (const auto& f : board->ReceivedFrames())
    if (f.command == 11) units.push_back(f.word[0]);
  EXPECT_EQ(units, (std::vector<uint32_t>{2, 3, 1}));
  const auto commands = fmttest::Commands(*board);
  const auto run = std::find(commands.begin(), commands.end(), uint16_t{16});
  ASSERT_NE(run, commands.end());
  EXPECT_EQ(std::count(run, commands.end(), uint16_t{11}), 0) << "the run starts after the last unit";
  ASSERT_EQ(fmttest::FramesOf(*board, 23).size(), 1u);
  EXPECT_EQ(fmttest::FramesOf(*board, 23)[0].word[0] & 0x7FFFFFFF, 3u) << "three units";
  // Each trigger steps all three units.
  board->InjectTriggers(5);
  const auto shown = board->Board().Shown();
  EXPECT_EQ(shown.size(), 15u);
}

TEST_F(ProjectorAPITest, BankChangeBetweenBumpUnitsUploadsTheStripAgainInTheNewBank) {
  StartBoard(4, 0x1000000);
  Make();
  EXPOSUREJOBSTRUCT job = Job(2);
  job.headBump[0].active = 1;
  job.headBump[0].value = 1;
  PrimeJob(job);
  ExposureStrip strip = MakeStrip(1, {40});
  AddBumpImageTo(strip);
  // The command thread starts the previous strip (in bank 0) right after unit 2.
  int switches = 0;
  api->SetUnitUploadedHook([&](int unit) {
    if (unit != 2 || switches++ != 0) return;
    FORMATTERSTARTDATA previous;
    previous.runMode = 1;
    previous.unit = 2;
    previous.lastRecord = 0;
    ASSERT_TRUE(hw().StartAt(previous, false));
  });
  ASSERT_TRUE(api->Upd_UpdateStrip(strip));
  EXPECT_TRUE(ListHas(2700, "FirstHead\\Bank change during bump data upload. Starting retry (1)", Error::DEBUG));
  const auto records = TakeRecords();
  ASSERT_EQ(records.size(), 3u) << "no record of the first attempt is left";
  std::vector<uint32_t> units, last;
  for (const auto& r : records) {
    EXPECT_EQ(r.runMode, 2u) << "bank 1";
    EXPECT_EQ(r.usedUnits, 3u);
    units.push_back(r.unit);
    last.push_back(r.lastRecord);
  }
  EXPECT_EQ(units, (std::vector<uint32_t>{2, 3, 1}));
  EXPECT_EQ(last, (std::vector<uint32_t>{0, 0, 1}));
  // The whole strip lies in bank 1: each unit's list entries point into it, at its image.
  const uint32_t bank1 = hw().GetBankSize();
  for (const auto& r : records) {
    const auto words = Words(bank1 + r.instructionAddress, 4);
    EXPECT_GE(words[2], bank1);
    EXPECT_LT(words[2], 2 * bank1);
  }
  const uint32_t a1 = 128;
  EXPECT_EQ(Memory(sim::MemorySpace::Ddr, bank1 + a1 + 768 * kLine, 40 * kLine), ImageOf(strip, 0, 2))
      << "unit 2's image at the start of bank 1";
}

TEST_F(ProjectorAPITest, BumpUnitsMixIntoTheMainListWithoutMultiUnits) {
  StartBoard(3);
  Make();
  EXPOSUREJOBSTRUCT job = Job(2);
  job.headBump[0].active = 1;
  job.headBump[0].entries[0].bumpWidth = 50.0f;  // unit 2 takes half the instructions
  PrimeJob(job);
  ExposureStrip strip = MakeStrip(1, {40});
  AddBumpImageTo(strip);
  ASSERT_TRUE(api->Upd_UpdateStrip(strip));
  const auto records = TakeRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].unit, 1u);
  EXPECT_EQ(records[0].usedUnits, 1u);
  // Unit 2 was uploaded first, so its addresses lie below the main unit's data.
  const auto list = Records(sim::MemorySpace::Sdram0, records[0].instructionAddress, records[0].instructionCount);
  const uint32_t mainBase = records[0].instructionAddress - (768 + 40 + 768 + 1 + 768) * kLine;
  int fromUnit2 = 0;
  for (size_t i = 3; i + 3 < list.size(); ++i) fromUnit2 += list[i].imageAddress < mainBase;
  EXPECT_NEAR(fromUnit2, static_cast<int>(list.size() - 6) / 2, 2);
}

TEST_F(ProjectorAPITest, StepAndRepeatPutsFourInstructionsBehindTheFrame) {
  StartBoard(3);
  SetDebug("ExposerDebugOptions", 0x800 | 0x200);
  SetDebug("UsedDMDLinesForSBX", 700);
  Make();
  PrimeJob(Job(1));
  ExposureStrip strip = MakeStrip(1, {768}, 0, 768, ExposureStrip::STEPANDREPEAT);
  ASSERT_TRUE(api->Upd_UpdateStrip(strip));
  const uint32_t frame = 768 * kLine;
  // An empty bank first gets the blank the other instructions show.
  EXPECT_EQ(Memory(sim::MemorySpace::Sdram0, 0, frame), std::vector<uint8_t>(frame, 0));
  EXPECT_EQ(Memory(sim::MemorySpace::Sdram0, frame, frame), ImageOf(strip, 0));
  const auto list = Records(sim::MemorySpace::Sdram0, 2 * frame, 4);
  const uint32_t addresses[4] = {0, frame, 0, 0};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(list[i].imageAddress, addresses[i]) << i;
    EXPECT_EQ(list[i].lineCount, 700) << "option 0x200";
    EXPECT_EQ(list[i].nextInstruction, i < 3 ? 2 * frame + 16 * (i + 1) : 0u) << i;
  }
  const auto records = TakeRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].instructionAddress, 2 * frame);
  EXPECT_EQ(records[0].instructionCount, 4u);
  EXPECT_EQ(records[0].flag, 1) << "option 0x800";
  EXPECT_EQ(records[0].modeWord, 512u);

  // The second strip of the bank needs no blank; a first step keeps its own line count.
  ExposureStrip first = MakeStrip(1, {768}, 0, 768, ExposureStrip::FIRSTSTEP);
  ASSERT_TRUE(api->Upd_UpdateStrip(first));
  const auto second = TakeRecords();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].instructionAddress, 2 * frame + 2048 + frame);
  EXPECT_EQ(second[0].stripIndex, 0) << "a first step restarts the count";
  EXPECT_EQ(second[0].stripTime, 1u);
  EXPECT_EQ(Records(sim::MemorySpace::Sdram0, second[0].instructionAddress, 1)[0].lineCount, 768);
}

TEST_F(ProjectorAPITest, ScrollUploadWritesPatternFramesAndPausesTheNextUpload) {
  StartBoard(3);
  Make();
  EXPOSUREJOBSTRUCT job = Job(3);
  job.alternative.overlayAmplitude = 4;  // ramp length
  PrimeJob(job);
  ExposureStrip strip = MakeStrip(1, {100});
  strip.StartIteration();
  DataStrip* d = strip.GetNext();
  d->stepMode = 2;
  d->stepCount = 1;
  d->projectorCycle = 16;
  ASSERT_TRUE(api->Upd_UpdateStrip(strip));
  EXPECT_TRUE(hw().IsPaused());
  const uint32_t frame = 98304;
  EXPECT_EQ(Memory(sim::MemorySpace::Sdram0, 0, frame), std::vector<uint8_t>(frame, 0));
  EXPECT_EQ(Memory(sim::MemorySpace::Sdram0, frame, 4 * frame), ProjectorFrames::ScrollPattern(false));
  List::ScrollParams p;
  p.lines = 870;
  p.count = 870;
  p.period = 16;
  p.stepMode = 2;
  p.stepCount = 1;
  p.rampLength = 4;
  bool ok = false;
  const auto expected = List::BuildScroll(p, ok);
  const auto stored = Records(sim::MemorySpace::Sdram0, 5 * frame, 870);
  EXPECT_EQ(std::memcmp(stored.data(), expected.data(), 870 * sizeof(KZ_INSTRUCTION)), 0);
  const auto records = TakeRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].instructionAddress, 5 * frame);
  EXPECT_EQ(records[0].runMode, 1u);
  EXPECT_EQ(records[0].modeWord, 0x8100u) << "upward";
  EXPECT_EQ(records[0].flag, 1);
  EXPECT_EQ(records[0].instructionCount, 870u);
}

TEST_F(ProjectorAPITest, OtherStripsOfAnOldFormatterScrollJobUseTheWholeFrame) {
  StartBoard(3);
  Make();
  PrimeJob(Job(3));
  ExposureStrip strip = MakeStrip(2, {20}, 100, 500, ExposureStrip::FIRST);
  ASSERT_TRUE(api->Upd_UpdateStrip(strip));
  EXPECT_TRUE(hw().IsPaused());
  const auto records = TakeRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].startLine, 0u);
  EXPECT_EQ(records[0].lineCount, 768u);
  EXPECT_EQ(records[0].flag, 0) << "not a TIFF job";
  EXPECT_EQ(records[0].instructionCount, 2u + 20 + 500);
  const auto list = Records(sim::MemorySpace::Sdram0, records[0].instructionAddress, 3);
  EXPECT_EQ(list[1].startLine, 100) << "the instructions keep the strip's lines";
  EXPECT_EQ(list[1].lineCount, 500);
}

TEST_F(ProjectorAPITest, AFailedTransferFailsTheStripAndQueuesNothing) {
  StartBoard(4, 0x1000000);
  Make();
  PrimeJob(Job(2));
  board->FailReplies(52, 0x80000002, 1);
  EXPECT_FALSE(api->Upd_UpdateStrip(MakeStrip(1, {100})));
  EXPECT_EQ(api->StartDataFifo().Count(), 0);
  EXPECT_EQ(base().GetErrorCode(), 3859);
  EXPECT_TRUE(ListHas(10001, "SYSTEMERROR in \"ProjectorAPI::Upd_UpdateStrip\" (Position: 20)", Error::FATAL));
}

TEST_F(ProjectorAPITest, RefusedAndImpossibleStrips) {
  StartBoard(4, 0x1000000);
  Make();
  struct Case {
    const char* what;
    int kind;
    std::vector<int> lines;
    int32_t code;
    std::string text;
  } cases[] = {
      {"unknown data kind", 0, {10}, 4605, "FirstHead\\ Upd_UpdStrip() 0"},
      {"empty strip", 2, {}, 4602, "Empty ExposureStrip"},
      {"larger than a bank", 2, {70000}, 4600, "FirstHead\\ Upd_UpdateStrip() SCR (strip needs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PrimeJob(Job(c.kind));
    EXPECT_FALSE(api->Upd_UpdateStrip(MakeStrip(1, c.lines)));
    EXPECT_TRUE(ListHas(c.code, c.text, Error::FATAL));
    EXPECT_EQ(api->StartDataFifo().Count(), 0);
    EXPECT_EQ(hw().GetWriteAddress(0), 0u) << "nothing written";
  }
}

TEST_F(ProjectorAPITest, UploadWaitsAreSkippedWhenNotRestricted) {
  Simulated();
  Make();
  PrimeJob(Job(2));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(api->WaitForUploadAllowed(10000));
  SetDebug("RestrictProjectorDataUpload[bool]", 1);
  api.reset();
  events = std::make_shared<HwEventSet>("FirstHead\\projectorAPI\\");  // the old one was shut down
  Make();
  PrimeJob(Job(2));
  EXPECT_TRUE(api->GetSettings().restrictProjectorDataUpload);
  EXPECT_TRUE(api->WaitForUploadAllowed(10000)) << "exposure index equals transmission index";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST_F(ProjectorAPITest, CancelClosesTheStartDataFifoOnBothSides) {
  StartBoard(3);
  Make();
  PrimeJob(Job(2));
  ASSERT_TRUE(api->Upd_UpdateStrip(MakeStrip(1, {10})));
  hw().SetWriteAdress(1, 0x1000);
  EXPECT_TRUE(api->Cnc_Stop());
  EXPECT_TRUE(api->Cnc_Clear());
  FORMATTERSTARTDATA* slot = nullptr;
  EXPECT_EQ(api->StartDataFifo().GetWriteSlot(true, &slot), fifo::kConsumerReady);
  // The post-condition puts both write addresses back.
  EXPECT_TRUE(api->Cmd_DoPostCondition());
  EXPECT_EQ(hw().GetWriteAddress(0), 0u);
  EXPECT_EQ(hw().GetWriteAddress(1), 0u);
  EXPECT_TRUE(api->Cmd_DoPreCondition());
  EXPECT_TRUE(api->Upd_DoPostCondition());
}

}  // namespace
