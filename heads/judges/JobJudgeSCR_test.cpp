// The job allocation across real job files (TIFF written by libtiff, SBX and SDF by the
// fixture writers), the registry of a TestEnvironment and stand-in heads with fixed
// settings: plate positioning, job rectangles, resolution, screening phase, middle line,
// allocation to heads and passes, hand-out and speed equalising.
#include "heads/judges/JobJudgeSCR.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/Error.h"
#include "app/JobList.h"
#include "app/RegistryAccess.h"
#include "tests/support/FakeJobJudgeHead.h"
#include "tests/support/SbxSdfFixtures.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TiffTestFiles.h"

namespace {

constexpr int32_t kAny = EXPOSUREJOBSTRUCT::kAnyHead;
constexpr double kPitch = 10.0;  // µm per pixel with the image sizes below (2540 dpi)

std::string Root(const std::string& relative) { return std::string(kRegistryRootKey) + relative; }

struct Settings {
  uint32_t screeningX = 16;
  uint32_t screeningY = 24;
  uint32_t shuffleX = 0;
  uint32_t shuffleY = 0;
  std::string connected = "0";
  bool allowSmallJobDistance = false;
  bool writeScreeningSize = true;
};

class JobJudgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Error::SetLogMask(0xFFFF);  // the judge traces at level JOB
    Error::SetGuiMask(0xFFFF);
  }

  void WriteSettings(const Settings& s) {
    if (s.writeScreeningSize) {
      reg.WriteDword(Root("Heads\\Screening\\Size\\"), "X[pixel]", s.screeningX);
      reg.WriteDword(Root("Heads\\Screening\\Size\\"), "Y[pixel]", s.screeningY);
    }
    const std::string d = Root("Heads\\Screening\\Displacement\\");
    reg.WriteString(d, "ConnectedHeadDisplacement[pixel]", s.connected);
    reg.WriteDword(d, "ShuffleDisplacementX[pixel]", s.shuffleX);
    reg.WriteDword(d, "ShuffleDisplacementY[pixel]", s.shuffleY);
    reg.WriteDword(d, "DisplacementX[pixel]", 0);
    reg.WriteDword(d, "DisplacementY[pixel]", 0);
    reg.WriteDword(Root("Heads\\Screening\\"), "Typing", 0);
    reg.WriteDword(Root("Heads\\"), "AllowSmallJobDistance[bool]", s.allowSmallJobDistance ? 1 : 0);
  }

  JobJudgeSCR& MakeJudge(const Settings& s = {}) {
    WriteSettings(s);
    judge = std::make_unique<JobJudgeSCR>();
    ErrorList::Instance().Clear();
    return *judge;
  }

  // Head 0 covers Y 0 to 600 mm, head 1 300 to 900 mm, both X 0 to 1 m.
  FakeJobJudgeHead& Head(int index, int32_t speed = 100000) {
    FakeJobJudgeHead::Settings s;
    s.head = index;
    s.drivingArea = index == 0 ? RECT{0, 600000, 1000000, 0} : RECT{0, 900000, 1000000, 300000};
    s.speed = speed;
    heads.push_back(std::make_unique<FakeJobJudgeHead>(s));
    return *heads.back();
  }

  void Dock(int n, int32_t x, int32_t y, uint32_t type) {
    const std::string key = Root("Area\\Dockings\\Dockpoint" + std::to_string(n) + "\\");
    reg.WriteString(key, "X[um]", std::to_string(x));
    reg.WriteString(key, "Y[um]", std::to_string(y));
    reg.WriteDword(key, "Type", type);
  }

  // A job record of the plate type that gives 10 µm pixels.
  static EXPOSUREJOBSTRUCT Record(int32_t id, const std::string& file) {
    EXPOSUREJOBSTRUCT job;
    job.jobID = id;
    SetText(job.fileName, file);
    job.dockpoint = id;
    job.headSelection = kAny;
    for (PLATETYPEBLOCK& b : job.plateTypeBlock) {
      b.imageWidth = 10240;
      b.imageHeight = 7680;
      b.lightTime = 10.0f;
    }
    return job;
  }

  // A TIFF job: rows along Y (the file's width), columns along X (its length).
  EXPOSUREJOBSTRUCT TiffJob(int32_t id, uint32_t rowsY, uint32_t columnsX, float dpi = 2540.0f) {
    const std::string path = env.Dir() + "/job" + std::to_string(id) + ".tif";
    TiffImage image{rowsY, columnsX, std::vector<uint8_t>(static_cast<size_t>((rowsY + 7) / 8) * columnsX, 0)};
    TiffWriteShape shape;
    shape.resolution = dpi;
    EXPECT_TRUE(WriteTiffImage(path, image, shape));
    return Record(id, path);
  }

  // An SBX job: the header alone, so its size costs nothing.
  EXPOSUREJOBSTRUCT SbxJob(int32_t id, int32_t pixelsY, int32_t pixelsX) {
    const std::string path = env.Dir() + "/job" + std::to_string(id) + ".sbx";
    SbxShape shape;
    shape.resolutionX = shape.resolutionY = 2540;
    shape.pixelsY = pixelsY;
    shape.pixelsX = pixelsX;
    EXPECT_TRUE(WriteSbxFile(path, shape));
    return Record(id, path);
  }

  EXPOSUREJOBSTRUCT SdfJob(int32_t id, int32_t pixelsY, int32_t pixelsX) {
    const std::string path = env.Dir() + "/job" + std::to_string(id) + ".sdf";
    SdfShape shape;
    shape.header.fileResolutionX = shape.header.fileResolutionY = 2540;
    shape.header.pixelsY = pixelsY;
    shape.header.pixelsX = pixelsX;
    EXPECT_TRUE(WriteSdfFile(path, shape));
    return Record(id, path);
  }

  // An SBX job filling a plate at (left, bottom) of width × height µm, left and bottom
  // aligned, on a dock of type 5 (the dock is the plate's top-left corner).
  EXPOSUREJOBSTRUCT PlacedJob(int32_t id, int32_t left, int32_t bottom, int32_t width, int32_t height) {
    EXPOSUREJOBSTRUCT job = SbxJob(id, static_cast<int32_t>(height / kPitch), static_cast<int32_t>(width / kPitch));
    Dock(id, left, bottom + height, 5);
    job.plateWidth = width;
    job.plateHeight = height;
    job.alignX = EXPOSUREJOBSTRUCT::kAlignLeft;
    job.alignY = EXPOSUREJOBSTRUCT::kAlignBottom;
    return job;
  }

  static JobList ListOf(const std::vector<EXPOSUREJOBSTRUCT>& jobs) {
    JobList list;
    for (const EXPOSUREJOBSTRUCT& job : jobs) list.AddTail(job);
    return list;
  }

  static std::vector<std::string> Infos(int32_t code) {
    std::vector<std::string> infos;
    for (const Error& e : TestEnvironment::ListEntries(code)) infos.push_back(e.GetInfo());
    return infos;
  }

  static bool Reported(int32_t code, const std::string& part) {
    for (const std::string& info : Infos(code))
      if (info.find(part) != std::string::npos) return true;
    return false;
  }

  // The job id each head exposes at each index (0 where it has none).
  std::vector<std::vector<int32_t>> HandedOut() {
    std::vector<std::vector<int32_t>> passes;
    for (int k = 0; k < 8; ++k) {
      std::vector<int32_t> pass;
      bool any = false;
      for (int h = 0; h < 2; ++h) {
        EXPOSUREJOBSTRUCT job;
        any |= judge->GetJobForHead(h, static_cast<uint8_t>(k), job, false);
        pass.push_back(job.jobID);
      }
      if (!any) break;
      passes.push_back(pass);
    }
    return passes;
  }

  TestEnvironment env;
  RegistryAccess reg;
  std::unique_ptr<JobJudgeSCR> judge;
  std::vector<std::unique_ptr<FakeJobJudgeHead>> heads;
};

using PassTable = std::vector<std::vector<int32_t>>;

// ---- settings ----

TEST_F(JobJudgeTest, MissingSettingsAreReportedAndOnlyTypingAndSmallDistanceWrittenBack) {
  judge = std::make_unique<JobJudgeSCR>();  // empty registry
  EXPECT_TRUE(Reported(2104, "JobJudge::JobJudge (SBX-Size)"));
  EXPECT_TRUE(Reported(2103, "JobJudge::JobJudge (ConnectedHeadDisplacement)"));
  EXPECT_TRUE(Reported(2103, "JobJudge::JobJudge (Shuffle-DisplacementX)"));
  EXPECT_TRUE(Reported(2103, "JobJudge::JobJudge (Shuffle-DisplacementY)"));
  EXPECT_TRUE(Reported(702, "Screening parameter \"Heads\\Screening\\Typing\" not found, Create new entry."));
  EXPECT_TRUE(Reported(402, "AllowSmallJobDistance[bool]"));
  uint32_t value = 7;
  EXPECT_TRUE(reg.ReadDword(Root("Heads\\Screening\\"), "Typing", value, false));
  EXPECT_EQ(value, 0u);
  EXPECT_TRUE(reg.ReadDword(Root("Heads\\"), "AllowSmallJobDistance[bool]", value, false));
  EXPECT_FALSE(reg.ReadDword(Root("Heads\\Screening\\Size\\"), "X[pixel]", value, false));

  // Without a screening size no job list is taken: its heads would get 0 lines.
  judge->RegisterHead(&Head(0));
  ErrorList::Instance().Clear();
  Dock(1, 0, 100000, 5);
  EXPECT_FALSE(judge->RegisterJobList(ListOf({TiffJob(1, 64, 64)})));
  EXPECT_FALSE(Infos(2104).empty());
  EXPECT_TRUE(judge->GetJobs().empty());
}

// ---- plate positioning ----

struct DockCase {
  uint32_t type;
  bool registerPlate;
  int32_t left, top;  // expected
  bool warns;
};

TEST_F(JobJudgeTest, DockTypesPlaceThePlateCorner) {
  MakeJudge();
  const int32_t X = 500000, Y = 400000, W = 300000, H = 200000, RX = 7000, RY = 9000;
  const DockCase cases[] = {
      {1, false, X - W, Y, false},         {1, true, X - W, Y, true},
      {2, false, X, Y + H, true},          {2, true, X - RX, Y + H - RY, false},
      {3, false, X, Y + H, true},          {3, true, X - RX, Y + H - RY, false},
      {4, false, X - W, Y + H, false},     {4, true, X - W, Y + H, true},
      {5, false, X, Y, false},             {5, true, X, Y, true},
      {6, false, X, Y + H, false},         {6, true, X, Y + H, true},
  };
  for (const DockCase& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type) + (c.registerPlate ? " register" : ""));
    ErrorList::Instance().Clear();
    Dock(4, X, Y, c.type);
    EXPOSUREJOBSTRUCT job = Record(1, "a.tif");
    job.dockpoint = 4;
    job.plateWidth = W;
    job.plateHeight = H;
    job.registerPlate = c.registerPlate ? 1 : 0;
    job.registerX = RX;
    job.registerY = RY;
    ASSERT_TRUE(judge->CalculatePlatePositioning(job, false));
    EXPECT_EQ(job.plateRect, (RECT{c.left, c.top, c.left + W, c.top - H}));
    const std::vector<std::string> warnings = Infos(711);
    EXPECT_EQ(warnings.size(), c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_EQ(warnings[0], c.registerPlate
                                 ? "Registerplate should dock to hor. or vert. Dock. Register ignored."
                                 : "Non-Registerplate docked to horizontal or vertical Dock. No register position given.");
    }
  }
}

TEST_F(JobJudgeTest, UnknownDockTypeThrowsAndMissingDockValuesAreReported) {
  MakeJudge();
  EXPOSUREJOBSTRUCT job = Record(1, "a.tif");
  job.dockpoint = 3;
  Dock(3, 0, 0, 7);
  try {
    judge->CalculatePlatePositioning(job, false);
    ADD_FAILURE() << "no throw";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 711);
    EXPECT_EQ(e.GetInfo(), "Unknown Docktype");
    EXPECT_EQ(e.GetLevel() & Error::FATAL, Error::FATAL);
  }

  const std::string key = Root("Area\\Dockings\\Dockpoint3\\");
  struct {
    const char* value;  // deleted; null: the whole key
    std::string info;
  } const cases[] = {
      {"Type", "JobJudge::CalculatePlatePositioning\tDockpoint:" + key + " Type"},
      {"Y[um]", "JobJudge::CalculatePlatePositioning\tDockpoint:" + key + " Y[um]"},
      {"X[um]", "JobJudge::CalculatePlatePositioning\tDockpoint:" + key + " X[um]"},
      {nullptr, "JobJudge::CalculatePlatePositioning\tDockpoint: " + key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info);
    ErrorList::Instance().Clear();
    Dock(3, 0, 0, 5);
    if (c.value != nullptr)
      reg.DeleteValue(key, c.value);
    else
      reg.DeleteKey(Root("Area\\Dockings\\"), "Dockpoint3");
    EXPECT_FALSE(judge->CalculatePlatePositioning(job, false));
    EXPECT_EQ(Infos(2108), std::vector<std::string>{c.info});
  }
}

TEST_F(JobJudgeTest, AJobWithoutDockValueOrWithAnUnknownDockRefusesTheList) {
  MakeJudge();
  judge->RegisterHead(&Head(0));
  EXPOSUREJOBSTRUCT good = TiffJob(1, 64, 64);
  Dock(1, 0, 100000, 5);
  EXPOSUREJOBSTRUCT noType = TiffJob(2, 64, 64);
  Dock(2, 100000, 100000, 5);
  reg.DeleteValue(Root("Area\\Dockings\\Dockpoint2\\"), "Type");
  ErrorList::Instance().Clear();
  EXPECT_FALSE(judge->RegisterJobList(ListOf({good, noType})));
  EXPECT_TRUE(Reported(2108, "Dockpoint2\\ Type"));
  EXPECT_EQ(HandedOut(), PassTable{});  // nothing half-allocated is handed out

  Dock(2, 100000, 100000, 9);
  EXPECT_FALSE(judge->RegisterJobList(ListOf({good, noType})));
  EXPECT_TRUE(Reported(711, "Unknown Docktype"));
  EXPECT_EQ(HandedOut(), PassTable{});
}

TEST_F(JobJudgeTest, ClippingKeepsAPlateInsideTheReachAndCutsOneBeyondIt) {
  MakeJudge();
  judge->RegisterHead(&Head(0));
  judge->RegisterHead(&Head(1));
  ASSERT_TRUE(judge->RegisterJobList(ListOf({PlacedJob(1, 0, 100000, 100000, 100000)})));
  // Reach in Y: 0 to 900 mm less one line (no used lines yet) and the speed-up distance,
  // 10 + 10000 µm, at each end.
  const int32_t reachTop = 900000 - 10010;
  EXPOSUREJOBSTRUCT job = Record(5, "b.tif");
  job.plateTypeBlock[0].speedUpDistance = job.plateTypeBlock[1].speedUpDistance = 10000;
  job.plateWidth = 200000;
  job.plateHeight = 300000;
  job.marginTop = 2000;
  job.marginBottom = 3000;
  job.marginLeft = 4000;
  job.marginRight = 5000;
  Dock(5, 100000, reachTop, 5);
  ASSERT_TRUE(judge->CalculatePlatePositioning(job, true));
  EXPECT_EQ(job.plateRect, (RECT{100000, reachTop, 300000, reachTop - 300000}));
  EXPECT_EQ(job.marginTop, 2000);
  EXPECT_EQ(job.marginBottom, 3000);

  Dock(5, 100000, reachTop + 10000, 5);
  ASSERT_TRUE(judge->CalculatePlatePositioning(job, true));
  EXPECT_EQ(job.plateRect, (RECT{100000, reachTop, 300000, reachTop - 290000}));
  EXPECT_EQ(job.marginTop, 2000 - 10000);
  EXPECT_EQ(job.marginBottom, 3000);
  EXPECT_EQ(job.marginLeft, 4000);
  EXPECT_EQ(job.marginRight, 5000);
}

// What its plate shows of a job must lie inside the heads' reach, or the clip to the reach
// would cut rows off it: such a list is refused before anything is handed out, naming the
// job, the head and the side. Head 0 reaches Y 10010 to 589990 µm (one line and the
// speed-up distance inside its driving area) and X 0 to 1 m; head 1 Y 310010 to 889990.
TEST_F(JobJudgeTest, AJobIsTakenOnlyWhenWhatItsPlateShowsLiesInsideTheReach) {
  struct Case {
    const char* name;
    int head;
    int32_t left, bottom;          // of the plate, 100 mm square
    int32_t imageMarginBottom;     // the image's bottom from the plate's bottom
    int32_t imageHeight;           // µm of image along Y (whole bytes of rows)
    const char* refused;           // the report's side and limit; null: taken
  };
  const Case cases[] = {
      {"at the bottom edge", 0, 100000, 10010, 0, 100000, nullptr},
      {"a line below the bottom", 0, 100000, 10000, 0, 100000,
       "the first head: its bottom at Y 10000 um lies outside Y 10010 to 589990 um"},
      {"at the top edge", 0, 100000, 489990, 0, 100000, nullptr},
      {"a line above the top", 0, 100000, 490000, 0, 100000,
       "the first head: its top at Y 590000 um lies outside Y 10010 to 589990 um"},
      {"at the left edge", 0, 0, 200000, 0, 100000, nullptr},
      {"a line left of the left", 0, -10, 200000, 0, 100000,
       "the first head: its left at X -10 um lies outside X 0 to 1000000 um"},
      {"at the right edge", 0, 900000, 200000, 0, 100000, nullptr},
      {"a line right of the right", 0, 900010, 200000, 0, 100000,
       "the first head: its right at X 1000010 um lies outside X 0 to 1000000 um"},
      // The plate reaches beyond, the image on it does not: the plate alone is cut.
      {"a plate below the bottom, its image inside", 0, 100000, 0, 10010, 89600, nullptr},
      // The image reaches below its plate, which lies inside: the plate cuts the image.
      {"an image below its plate inside", 0, 100000, 10010, -4800, 100000, nullptr},
      {"the second head at its bottom edge", 1, 100000, 310010, 0, 100000, nullptr},
      {"the second head a line below it", 1, 100000, 310000, 0, 100000,
       "the second head: its bottom at Y 310000 um lies outside Y 310010 to 889990 um"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    heads.clear();
    MakeJudge();
    judge->RegisterHead(&Head(0));
    judge->RegisterHead(&Head(1));
    EXPOSUREJOBSTRUCT job = SbxJob(1, c.imageHeight / 10, 10000);
    Dock(1, c.left, c.bottom + 100000, 5);
    job.headSelection = c.head;
    job.plateWidth = job.plateHeight = 100000;
    job.alignX = EXPOSUREJOBSTRUCT::kAlignLeft;
    job.alignY = EXPOSUREJOBSTRUCT::kAlignBottom;
    job.marginBottom = c.imageMarginBottom;
    ErrorList::Instance().Clear();
    const bool taken = judge->RegisterJobList(ListOf({job}));
    EXPECT_EQ(taken, c.refused == nullptr);
    if (c.refused == nullptr) {
      EXPECT_TRUE(Infos(2106).empty());
      EXPECT_TRUE(judge->GetJobsOutOfReach().empty());
      const int32_t shownFrom = c.imageMarginBottom < 0 ? -c.imageMarginBottom / 10 : 0;
      EXPECT_EQ(judge->GetJobs().at(0).jobRectPixel, (RECT{0, c.imageHeight / 10, 10000, shownFrom}));
      EXPECT_EQ(HandedOut().size(), 1u);
    } else {
      EXPECT_EQ(Infos(2106), std::vector<std::string>{
                                 "JobJudge::RegisterJobList\tJob: " + job.GetFileName() +
                                 " with jobid: 1 does not fit the reach of " + c.refused});
      EXPECT_EQ(TestEnvironment::ListEntries(2106).at(0).GetLevel() & Error::FATAL, Error::FATAL);
      EXPECT_EQ(judge->GetJobsOutOfReach(), std::vector<int32_t>{1});
      EXPECT_EQ(HandedOut(), PassTable{});
    }
  }
}

// Of a list, every job beyond the reach is named; a list that fits then names none.
TEST_F(JobJudgeTest, EveryJobOfAListBeyondTheReachIsNamed) {
  MakeJudge();
  judge->RegisterHead(&Head(0));
  std::vector<EXPOSUREJOBSTRUCT> list = {PlacedJob(1, 100000, 0, 100000, 100000),
                                         PlacedJob(2, 300000, 200000, 100000, 100000),
                                         PlacedJob(3, 500000, 550000, 100000, 100000)};
  for (EXPOSUREJOBSTRUCT& job : list) job.headSelection = 0;
  EXPECT_FALSE(judge->RegisterJobList(ListOf(list)));
  EXPECT_EQ(judge->GetJobsOutOfReach(), (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(Infos(2106).size(), 2u);
  EXPECT_EQ(HandedOut(), PassTable{});

  EXPECT_TRUE(judge->RegisterJobList(ListOf({list[1]})));
  EXPECT_TRUE(judge->GetJobsOutOfReach().empty());
  EXPECT_EQ(HandedOut(), (PassTable{{2, 0}}));
}

// ---- job rectangle ----

TEST_F(JobJudgeTest, JobRectInPixelsRoundsRowsToBytesExceptForSdfFiles) {
  struct Case {
    const char* kind;
    int32_t marginLeft;
    RECT pixel;
  };
  const Case cases[] = {
      {"tif", 0, RECT{0, 1000, 16, 0}},
      {"sbx", 0, RECT{0, 1000, 16, 0}},
      {"sdf", 0, RECT{0, 1001, 16, 0}},
      {"tif", -100, RECT{10, 1000, 16, 0}},  // ten pixels left of the plate are left out
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " marginLeft " + std::to_string(c.marginLeft));
    heads.clear();
    MakeJudge();
    judge->RegisterHead(&Head(0));
    const std::string kind = c.kind;
    EXPOSUREJOBSTRUCT job = kind == "tif" ? TiffJob(1, 1001, 16) : kind == "sbx" ? SbxJob(1, 1001, 16) : SdfJob(1, 1001, 16);
    job.headSelection = 0;
    Dock(1, 200000, 300000, 5);
    job.plateWidth = 100000;
    job.plateHeight = 20000;  // shows all 1001 rows
    job.alignX = EXPOSUREJOBSTRUCT::kAlignLeft;
    job.alignY = EXPOSUREJOBSTRUCT::kAlignBottom;
    job.marginLeft = c.marginLeft;
    ASSERT_TRUE(judge->RegisterJobList(ListOf({job})));
    const EXPOSUREJOBSTRUCT out = judge->GetJobs().at(0);
    EXPECT_EQ(out.jobRectPixel, c.pixel);
    EXPECT_EQ(out.jobRect, (RECT{200000 + c.marginLeft, 280000 + 10010, 200000 + c.marginLeft + 160, 280000}));
  }
}

// A job as the GUI's job text gives it names no plate size nor alignment: it lies on a
// plate of its own image at the dock, every pixel of it shown. A side that is given
// keeps its length and alignment.
TEST_F(JobJudgeTest, AJobWithoutPlateSizeLiesOnAPlateOfItsImage) {
  struct Case {
    int32_t plateWidth, plateHeight;
    RECT plate;
    RECT pixel;
  };
  const Case cases[] = {
      {0, 0, RECT{200000, 300000, 210000, 299360}, RECT{0, 64, 1000, 0}},
      {-5, 0, RECT{200000, 300000, 210000, 299360}, RECT{0, 64, 1000, 0}},
      // Only the height missing: the given width stays, centred.
      {20000, 0, RECT{200000, 300000, 220000, 299360}, RECT{0, 64, 1000, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.plateWidth) + " x " + std::to_string(c.plateHeight));
    heads.clear();
    MakeJudge();
    judge->RegisterHead(&Head(0));
    EXPOSUREJOBSTRUCT job = TiffJob(1, 64, 1000);
    job.headSelection = 0;
    job.plateWidth = c.plateWidth;
    job.plateHeight = c.plateHeight;
    Dock(1, 200000, 300000, 5);
    ASSERT_TRUE(judge->RegisterJobList(ListOf({job})));
    const EXPOSUREJOBSTRUCT out = judge->GetJobs().at(0);
    EXPECT_EQ(out.plateRect, c.plate);
    EXPECT_EQ(out.jobRectPixel, c.pixel);
    EXPECT_EQ(out.jobRect.bottom, 299360);
    EXPECT_EQ(out.jobRect.top, 300000);
    EXPECT_EQ(out.jobRect.right - out.jobRect.left, 10000);
    EXPECT_TRUE(Reported(2101, "job 1 names no plate size: plate of its image"));
  }
  // A plate of its own size is left as it is.
  heads.clear();
  MakeJudge();
  judge->RegisterHead(&Head(0));
  EXPOSUREJOBSTRUCT sized = TiffJob(2, 64, 1000);
  sized.headSelection = 0;
  sized.plateWidth = 30000;
  sized.plateHeight = 40000;
  Dock(2, 200000, 300000, 5);
  ASSERT_TRUE(judge->RegisterJobList(ListOf({sized})));
  EXPECT_EQ(judge->GetJobs().at(0).plateRect, (RECT{200000, 300000, 230000, 260000}));
  EXPECT_FALSE(Reported(2101, "names no plate size"));
}

// ---- resolution and screening phase ----

TEST_F(JobJudgeTest, FileResolutionTwoDpiOffThePlateIsReported) {
  for (float dpi : {2540.0f, 2539.0f, 2538.0f}) {
    SCOPED_TRACE(dpi);
    heads.clear();
    MakeJudge();
    judge->RegisterHead(&Head(0));
    EXPOSUREJOBSTRUCT job = TiffJob(1, 64, 64, dpi);
    Dock(1, 0, 100000, 5);
    ASSERT_TRUE(judge->RegisterJobList(ListOf({job})));
    EXPECT_EQ(judge->GetDpiX(), 2540u);
    EXPECT_DOUBLE_EQ(judge->GetPitch(), kPitch);
    EXPECT_EQ(heads[0]->initCalls, 1);
    if (dpi > 2538.5f) {
      EXPECT_TRUE(Infos(2113).empty());
    } else {
      EXPECT_EQ(Infos(2113), std::vector<std::string>{"Job: " + job.GetFileName() +
                                                      " Resolution of file: X:2538dpi Y:2538dpi   Resolution of "
                                                      "Platetype: X:2540dpi Y:2540dpi"});
    }
  }
}

TEST_F(JobJudgeTest, ScreeningPhaseMovesOnWithEveryJobAndOutlivesTheRun) {
  Settings s;
  s.screeningX = 8;
  s.shuffleX = 3;
  MakeJudge(s);
  judge->RegisterHead(&Head(0));
  std::vector<EXPOSUREJOBSTRUCT> jobs;
  for (int i = 0; i < 6; ++i) {
    jobs.push_back(TiffJob(i + 1, 64, 2000));  // 20 mm wide, side by side
    Dock(i + 1, 30000 * i, 100000, 5);
  }
  ASSERT_TRUE(judge->RegisterJobList(ListOf(jobs)));
  std::vector<int32_t> phases;
  for (int k = 0; k < 6; ++k) {
    EXPOSUREJOBSTRUCT job;
    ASSERT_TRUE(judge->GetJobForHead(0, static_cast<uint8_t>(k), job, false));
    EXPECT_EQ(job.jobID, k + 1);
    phases.push_back(-job.displacement.x);
  }
  EXPECT_EQ(phases, (std::vector<int32_t>{3, 6, 1, 4, 7, 2}));
  judge->Reset();
  EXPECT_EQ(judge->GetDisplacementX(), 2);
}

// ---- image sizes from outside ----

TEST_F(JobJudgeTest, JobsWithoutUsableImageSizeOrFileAreRefusedByName) {
  struct Case {
    const char* what;
    void (*spoil)(EXPOSUREJOBSTRUCT&);
  };
  const Case cases[] = {
      {"imageWidth 0", [](EXPOSUREJOBSTRUCT& j) { j.plateTypeBlock[0].imageWidth = 0; }},
      {"imageHeight 0", [](EXPOSUREJOBSTRUCT& j) { j.plateTypeBlock[0].imageHeight = 0; }},
      {"dmdPixels 0", [](EXPOSUREJOBSTRUCT& j) { j.framePixels = 0; }},
      {"dmdLines 0", [](EXPOSUREJOBSTRUCT& j) { j.frameLines = 0; }},
      {"missing file", [](EXPOSUREJOBSTRUCT& j) { SetText(j.fileName, GetText(j.fileName) + ".gone"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    heads.clear();
    MakeJudge();
    judge->RegisterHead(&Head(0));
    EXPOSUREJOBSTRUCT job = TiffJob(1, 64, 64);
    Dock(1, 0, 100000, 5);
    c.spoil(job);
    EXPECT_FALSE(judge->RegisterJobList(ListOf({job})));
    EXPECT_TRUE(Reported(2110, job.GetFileName()));
    EXPECT_EQ(HandedOut(), PassTable{});
  }
}

// ---- middle line ----

TEST_F(JobJudgeTest, MiddleLineSplitsWhereBothHeadsReach) {
  MakeJudge();
  judge->RegisterHead(&Head(0));
  judge->RegisterHead(&Head(1));
  ASSERT_TRUE(judge->RegisterJobList(ListOf({PlacedJob(1, 0, 100000, 100000, 100000)})));
  ASSERT_DOUBLE_EQ(judge->GetPitch(), kPitch);
  struct Case {
    const char* what;
    int32_t bottom, top;      // jobRect in Y
    int32_t plateBottom, plateTop;
    int32_t pixelTop;
    int32_t dividingLine;
    int32_t middleLine;
    const char* log;  // expected trace, or null
  };
  // Rows 313850 (second head's bottom + speed-up + 385 lines) to 586150 may take the line.
  const Case cases[] = {
      {"middle of the rows", 100000, 800000, 100000, 800000, 70000, 0, 35000, nullptr},
      {"dividing line raised to the lowest row", 100000, 800000, 50000, 800000, 70000, 150000, 21392, nullptr},
      {"dividing line beyond the job's rows", 100000, 800000, 50000, 200000, 10000, 150000, 0, nullptr},
      {"middle above the highest row", 100000, 1600000, 100000, 1600000, 150000, 0, 48608, nullptr},
      {"job smaller than the heads' distance", 350000, 550000, 350000, 550000, 20000, 0, 0,
       "JobJudge::CalculateMiddleLineScrolling (job is too small)"},
      {"job below the second head", 50000, 250000, 50000, 250000, 20000, 0, 0,
       "JobJudge::CalculateMiddleLineScrolling (job not in all drivingareas)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ErrorList::Instance().Clear();
    EXPOSUREJOBSTRUCT job = Record(9, "m.tif");
    job.jobRect = RECT{0, c.top, 100000, c.bottom};
    job.plateRect = RECT{0, c.plateTop, 100000, c.plateBottom};
    job.jobRectPixel = RECT{0, c.pixelTop, 10000, 0};
    job.jobDividingLine = c.dividingLine;
    job.plateTypeBlock[0].speedUpDistance = job.plateTypeBlock[1].speedUpDistance = 10000;
    judge->CalculateMiddleLineScrolling(job);
    EXPECT_EQ(job.allocation.middleLine, c.middleLine);
    if (c.log != nullptr) {
      EXPECT_TRUE(Reported(2100, c.log));
    }
  }
}

TEST_F(JobJudgeTest, AnUnsplitJobGoesWholeToTheHeadWithTheLargestOverlap) {
  MakeJudge();
  judge->RegisterHead(&Head(0));
  judge->RegisterHead(&Head(1));
  ASSERT_TRUE(judge->RegisterJobList(ListOf({PlacedJob(1, 0, 100000, 100000, 100000)})));
  EXPOSUREJOBSTRUCT job = Record(9, "m.tif");
  job.jobRect = RECT{0, 700000, 100000, 100000};  // more of it below 586 mm than above 314 mm
  job.plateRect = RECT{0, 200000, 100000, 50000};
  job.jobRectPixel = RECT{0, 10000, 10000, 0};
  job.jobDividingLine = 150000;  // row 21392: outside the rows
  ASSERT_TRUE(judge->CalculateOneJobAllocation(job, kAny, true));
  EXPECT_EQ(job.allocation.middleLine, 0);
  EXPECT_EQ(job.headSelection, EXPOSUREJOBSTRUCT::kFirstHead);
  EXPECT_EQ(job.allocatedHeads, EXPOSUREJOBSTRUCT::kWholeJob);
  EXPECT_TRUE(Reported(2100, "JobJudge::CalculateOneJobAllocation (use head 0)"));
}

// ---- allocation ----

struct AllocationCase {
  const char* what;
  RECT a, b;  // left, top, right, bottom of the two jobs (µm)
  bool allowSmallJobDistance;
  PassTable passes;      // job ids per index: first head, second head
  const char* report;  // 2112 text expected, or null for none
};

TEST_F(JobJudgeTest, JobsArePairedIntoPassesWhenBothHeadsReachThem) {
  const AllocationCase cases[] = {
      {"side by side", {0, 250000, 200000, 50000}, {300000, 250000, 500000, 50000}, false, {{1, 0}, {2, 0}}, nullptr},
      {"one above the other", {0, 250000, 200000, 50000}, {0, 700000, 200000, 400000}, false, {{1, 2}}, nullptr},
      {"upper one given first", {0, 700000, 200000, 400000}, {0, 250000, 200000, 50000}, false, {{2, 1}}, nullptr},
      {"too close", {0, 250000, 200000, 50000}, {0, 600000, 200000, 320000}, false, {{1, 0}, {0, 2}},
       "Jobs cannot be exposed simultaneously. Head distance 300000 is larger than the bottom distance of the two "
       "jobs. (Job1 bottom: 320000 Job2 bottom: 50000)"},
      {"too close but allowed", {0, 250000, 200000, 50000}, {0, 600000, 200000, 320000}, true, {{1, 2}},
       "Jobs with very small distance! Head distance 300000 is larger than the bottom distance of the two jobs. "
       "(Job1 bottom: 320000 Job2 bottom: 50000)"},
  };
  for (const AllocationCase& c : cases) {
    SCOPED_TRACE(c.what);
    heads.clear();
    Settings s;
    s.allowSmallJobDistance = c.allowSmallJobDistance;
    MakeJudge(s);
    judge->RegisterHead(&Head(0));
    judge->RegisterHead(&Head(1));
    const EXPOSUREJOBSTRUCT a = PlacedJob(1, c.a.left, c.a.bottom, c.a.right - c.a.left, c.a.top - c.a.bottom);
    const EXPOSUREJOBSTRUCT b = PlacedJob(2, c.b.left, c.b.bottom, c.b.right - c.b.left, c.b.top - c.b.bottom);
    ErrorList::Instance().Clear();
    ASSERT_TRUE(judge->RegisterJobList(ListOf({a, b})));
    EXPECT_EQ(HandedOut(), c.passes);
    if (c.report != nullptr) {
      EXPECT_EQ(Infos(2112), std::vector<std::string>{c.report});
    } else {
      EXPECT_TRUE(Infos(2112).empty());
    }
    JobList listed;
    judge->GetJobsForHeads(listed, false);
    EXPECT_EQ(listed.GetCount(), 2);  // placeholders are passed over
  }
}

TEST_F(JobJudgeTest, OneHeadTakesEveryJobAndLogsThatItCannotSplit) {
  MakeJudge();
  judge->RegisterHead(&Head(0));
  ErrorList::Instance().Clear();
  ASSERT_TRUE(judge->RegisterJobList(ListOf({PlacedJob(1, 0, 100000, 100000, 400000)})));
  EXPECT_TRUE(Reported(2100, "JobJudge::CalculateMiddleLineScrolling (only one head)"));
  EXPECT_EQ(HandedOut(), (PassTable{{1, 0}}));
  EXPOSUREJOBSTRUCT job;
  ASSERT_TRUE(judge->GetJobForHead(0, 0, job, true));
  EXPECT_EQ(job.headSelection, EXPOSUREJOBSTRUCT::kFirstHead);
  EXPECT_EQ(job.splitMode, EXPOSUREJOBSTRUCT::kOneHeadAtIndex);
}

TEST_F(JobJudgeTest, HeadSelectionAndRegistrationFaults) {
  MakeJudge();
  EXPECT_FALSE(judge->SetHeadsToUse(kAny));
  EXPECT_TRUE(Reported(2104, "JobJudge::SetHeadsToUse"));

  FakeJobJudgeHead& first = Head(0);
  ASSERT_TRUE(judge->RegisterHead(&first));
  EXPECT_FALSE(judge->SetHeadsToUse(5));
  EXPECT_TRUE(Reported(2107, "JobJudge::SetHeadsToUse"));
  EXPECT_EQ(judge->UsedHeads().CountHeads(), 0);
  EXPOSUREJOBSTRUCT job;
  EXPECT_FALSE(judge->GetJobForHead(0, 0, job, false));
  EXPECT_TRUE(Reported(2107, "JobJudge::GetJobForHead"));

  // The same head again: still one head, its entry overwritten.
  first.s.drivingArea.top = 500000;
  ASSERT_TRUE(judge->RegisterHead(&first));
  EXPECT_EQ(judge->RegisteredHeads().CountHeads(), 1);
  EXPECT_EQ(judge->RegisteredHeads().GetEntry(0).drivingTop, 500000);
  ASSERT_TRUE(judge->RegisterJobList(ListOf({PlacedJob(1, 0, 100000, 100000, 100000)})));
  EXPECT_EQ(first.initCalls, 1);

  // A second head on the same driving area.
  FakeJobJudgeHead& twin = Head(1);
  twin.s.drivingArea = RECT{0, 500000, 1000000, 0};
  ErrorList::Instance().Clear();
  ASSERT_TRUE(judge->RegisterHead(&twin));
  const std::vector<Error> same = TestEnvironment::ListEntries(2112);
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].GetInfo(), "same drivingareas for both heads");
  EXPECT_EQ(same[0].GetLevel() & Error::FATAL, Error::FATAL);

  FakeJobJudgeHead& third = Head(1);
  third.s.head = 2;
  EXPECT_FALSE(judge->RegisterHead(&third));
  EXPECT_TRUE(Reported(2109, "JobJudgeSCR::RegisterHead"));
}

// ---- hand-out ----

TEST_F(JobJudgeTest, ASplitJobIsHandedToBothHeadsAndListedOnce) {
  Settings s;
  s.screeningX = 700;
  s.screeningY = 900;
  MakeJudge(s);
  judge->RegisterHead(&Head(0));
  judge->RegisterHead(&Head(1));
  ASSERT_TRUE(judge->RegisterJobList(ListOf({PlacedJob(1, 0, 100000, 200000, 700000)})));
  EXPECT_EQ(HandedOut(), (PassTable{{1, 1}}));
  for (int h = 0; h < 2; ++h) {
    SCOPED_TRACE(h);
    EXPOSUREJOBSTRUCT job;
    ASSERT_TRUE(judge->GetJobForHead(h, 0, job, true));
    EXPECT_EQ(job.allocation.middleLine, 35000);
    EXPECT_EQ(job.splitMode, EXPOSUREJOBSTRUCT::kBothHeadsAtIndex);
    EXPECT_EQ(job.allocatedHeads, h == 0 ? EXPOSUREJOBSTRUCT::kFirstHeadPart : EXPOSUREJOBSTRUCT::kSecondHeadPart);
    EXPECT_EQ(job.headSelection, h + EXPOSUREJOBSTRUCT::kFirstHead);
    EXPECT_EQ(job.frameLines, 700);
    EXPECT_EQ(job.framePixels, 900);
  }
  EXPECT_EQ(judge->GetHeadsToUse(0, false), kAny);
  EXPECT_TRUE(Reported(2100, "HeadList::GetHeadsToUse\tFound second Job for jobindex 0 for SECOND head"));
  JobList listed;
  judge->GetJobsForHeads(listed, false);
  ASSERT_EQ(listed.GetCount(), 1);
  EXPECT_EQ(listed.Snapshot()[0].allocatedHeads, EXPOSUREJOBSTRUCT::kFirstHeadPart);

  judge->ResetHeadList();
  judge->Reset();
  EXPOSUREJOBSTRUCT job;
  EXPECT_FALSE(judge->GetJobForHead(0, 0, job, false));
  EXPECT_EQ(judge->GetExpRange(), RECT{});
}

TEST_F(JobJudgeTest, HeadsOfAPassScrollAtTheSlowerHeadsSpeed) {
  MakeJudge();
  FakeJobJudgeHead& fast = Head(0, 190000);
  FakeJobJudgeHead& slow = Head(1, 150000);
  judge->RegisterHead(&fast);
  judge->RegisterHead(&slow);
  ASSERT_TRUE(judge->RegisterJobList(
      ListOf({PlacedJob(1, 0, 50000, 200000, 200000), PlacedJob(2, 0, 400000, 200000, 300000)})));
  ASSERT_EQ(HandedOut(), (PassTable{{1, 2}}));
  EXPECT_EQ(fast.speedCalls, std::vector<int32_t>{150000});
  EXPECT_EQ(slow.speedCalls, std::vector<int32_t>{150000});
  for (int h = 0; h < 2; ++h) {
    EXPOSUREJOBSTRUCT job;
    ASSERT_TRUE(judge->GetJobForHead(h, 0, job, false));
    EXPECT_EQ(job.plateTypeBlock[h].speed, 150000);
    // 768 lines × 10 ms × 150 mm/s over 7.68 mm of image height.
    EXPECT_EQ(job.plateTypeBlock[h].usedDMDLines, 150);
  }
}

// ---- head choice ----

TEST(HeadListTest, OverlapAreaOfAMetreWideJobPicksTheLargerOverlap) {
  TestEnvironment env;
  HeadList list;
  HEADENTRYSTRUCT first;
  first.headId = 0;
  first.drivingLeft = 0;
  first.drivingRight = 1000000;
  first.drivingBottom = 0;
  first.drivingTop = 600000;
  HEADENTRYSTRUCT second = first;
  second.headId = 1;
  second.drivingBottom = 590000;
  second.drivingTop = 900000;
  ASSERT_TRUE(list.SetHead(0, first));
  ASSERT_TRUE(list.SetHead(1, second));
  EXPOSUREJOBSTRUCT job;
  job.jobRect = RECT{0, 630000, 1000000, 550000};  // 50 mm under the first head's top, 40 mm over the second's bottom
  EXPECT_EQ(list.FindBestHead(job), 0);
  job.jobRect = RECT{0, 640000, 1000000, 560000};  // 40 mm and 50 mm
  EXPECT_EQ(list.FindBestHead(job), 1);
  job.jobRect = RECT{0, 2000000, 1000000, 1900000};  // out of reach
  EXPECT_EQ(list.FindBestHead(job), HEADENTRYSTRUCT::kFreeHeadId);
}

}  // namespace

namespace {

// The second head sits 5 pixels to the left in the job image: the first head's entry
// carries -5.
TEST(HeadListTest, StoredJobsTakeTheConnectedHeadDisplacement) {
  TestEnvironment env;
  Error::SetLogMask(0xFFFF);
  Error::SetGuiMask(0xFFFF);
  struct Case {
    const char* file;
    int32_t flags;
    int32_t ownFirst;        // the job's own per-head value (flag 8)
    int32_t displacementY;   // stored
    int32_t firstSbxX;       // stored
    int32_t blocks[2];       // stored per-head values
    const char* report;      // 2100 text part, or null
  };
  const Case cases[] = {
      {"a.tif", 0, 0, 2 - 5, 1000, {5, 0}, nullptr},
      {"a.sbx", 0, 0, 2, 1000 + 50, {5, 0}, nullptr},  // 10 µm pixels
      {"a.tif", EXPOSUREJOBSTRUCT::kJobFlagNoHeadDisplacement, 0, 2, 1000, {0, 0},
       "FirstHead\\ Ignoring 'ConnectedHeadDisplacement' for current job a.tif."},
      {"a.sdf", EXPOSUREJOBSTRUCT::kJobFlagOwnHeadDisplacement, 5, 2 - 5, 1000, {5, 0}, nullptr},
      {"a.sdf", EXPOSUREJOBSTRUCT::kJobFlagOwnHeadDisplacement, 3, 2 - 5, 1000, {3, 0},
       "The 'connectedHeadDisplacement' of the SDF file a.sdf differs from the current value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " flags " + std::to_string(c.flags));
    ErrorList::Instance().Clear();
    HeadList list;
    list.SetResolution(2540);
    HEADENTRYSTRUCT first;
    first.headId = 0;
    first.drivingTop = 600000;
    first.drivingBottom = 0;
    first.connectedHeadDisplacement = -5;
    ASSERT_TRUE(list.SetHead(0, first));
    EXPOSUREJOBSTRUCT job;
    job.jobID = 3;
    SetText(job.fileName, c.file);
    job.jobFlags = c.flags;
    job.displacement.y = 2;
    job.firstSbxX = 1000;
    job.plateTypeBlock[0].connectedHeadDisplacement = c.ownFirst;
    ASSERT_TRUE(list.AddJob(0, job));
    EXPOSUREJOBSTRUCT stored;
    ASSERT_TRUE(list.GetJobForHead(0, 0, stored));
    EXPECT_EQ(stored.displacement.y, c.displacementY);
    EXPECT_EQ(stored.firstSbxX, c.firstSbxX);
    EXPECT_EQ(stored.plateTypeBlock[0].connectedHeadDisplacement, c.blocks[0]);
    EXPECT_EQ(stored.plateTypeBlock[1].connectedHeadDisplacement, c.blocks[1]);
    bool found = false;
    for (const Error& e : TestEnvironment::ListEntries(2100))
      found |= c.report != nullptr && e.GetInfo().find(c.report) != std::string::npos;
    EXPECT_EQ(found, c.report != nullptr);
  }
}

}  // namespace
