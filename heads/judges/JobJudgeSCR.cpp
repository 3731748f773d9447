#include "heads/judges/JobJudgeSCR.h"

#include <algorithm>
#include <cstdarg>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <string>

#include "app/Error.h"
#include "app/MicromirrorGeometry.h"
#include "app/RegistryAccess.h"
#include "platform/StringFormat.h"
#include "strips/jobfiles/SBXSource.h"
#include "strips/jobfiles/SDFFileReader.h"
#include "strips/jobfiles/TiffReader.h"

namespace {

constexpr uint32_t kJob = Error::JOB;
constexpr int32_t kLines = theMicromirrorGeometry.frameLines;   // 768
constexpr int32_t kPixels = theMicromirrorGeometry.linePixels;  // 1024

std::string Key(const char* relative) { return std::string(kRegistryRootKey) + relative; }

int32_t Clamp32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }
int32_t RoundUp8(int32_t v) { return Clamp32(-FloorDiv(-static_cast<int64_t>(v), 8) * 8); }
int32_t RoundDown8(int32_t v) { return Clamp32(FloorDiv(v, 8) * 8); }

bool IsSbxName(const EXPOSUREJOBSTRUCT& job) { return job.GetFileType() == JobFileType::Sbx; }
bool IsSdfName(const EXPOSUREJOBSTRUCT& job) { return job.GetFileType() == JobFileType::Sdf; }
// SBX and SDF files bring their own screening displacement.
bool KeepsOwnDisplacement(const EXPOSUREJOBSTRUCT& job) { return IsSbxName(job) || IsSdfName(job); }

}  // namespace

JobJudgeSCR::JobJudgeSCR() {
  RegistryAccess registry;
  const std::string size = Key("Heads\\Screening\\Size\\");
  uint32_t value = 0;
  for (const auto& [name, field] : {std::pair{"X[pixel]", &screeningSizeX_}, std::pair{"Y[pixel]", &screeningSizeY_}}) {
    if (registry.ReadDword(size, name, value, false))
      *field = static_cast<int32_t>(value);
    else
      Error(2104, GetJobIDs(), "JobJudge::JobJudge (SBX-Size)", Error::FATAL);
  }

  const std::string displacement = Key("Heads\\Screening\\Displacement\\");
  int32_t connected = 0;
  if (registry.KeyExists(displacement) && registry.ReadLong(displacement, "ConnectedHeadDisplacement[pixel]", connected))
    connectedHeadDisplacement_ = connected;
  else
    Error(2103, GetJobIDs(), "JobJudge::JobJudge (ConnectedHeadDisplacement)", Error::FATAL);
  struct {
    const char* name;
    const char* info;
    int32_t* field;
  } const dwords[] = {
      {"ShuffleDisplacementX[pixel]", "JobJudge::JobJudge (Shuffle-DisplacementX)", &shuffleDisplacementX_},
      {"ShuffleDisplacementY[pixel]", "JobJudge::JobJudge (Shuffle-DisplacementY)", &shuffleDisplacementY_},
      {"DisplacementX[pixel]", "JobJudge::JobJudge (DisplacementX)", &displacementX_},
      {"DisplacementY[pixel]", "JobJudge::JobJudge (DisplacementY)", &displacementY_},
  };
  for (const auto& d : dwords) {
    if (registry.ReadDword(displacement, d.name, value, false))
      *d.field = static_cast<int32_t>(value);
    else
      Error(2103, GetJobIDs(), d.info, Error::FATAL);
  }

  const std::string screening = Key("Heads\\Screening\\");
  if (registry.ReadDword(screening, "Typing", value, false)) {
    typing_ = value;
  } else {
    typing_ = 0;
    registry.WriteDword(screening, "Typing", 0);
    Error(702, GetJobIDs(), "Screening parameter \"Heads\\Screening\\Typing\" not found, Create new entry.",
          Error::WARNING);
  }
  const std::string heads = Key("Heads\\");
  if (registry.ReadDword(heads, "AllowSmallJobDistance[bool]", value, false)) {
    allowSmallJobDistance_ = value != 0;
  } else {
    allowSmallJobDistance_ = false;
    registry.WriteDword(heads, "AllowSmallJobDistance[bool]", 0);
    Error(402, GetJobIDs(), heads + "AllowSmallJobDistance[bool]", Error::INFO);
  }
}

JobJudgeSCR::~JobJudgeSCR() = default;

void JobJudgeSCR::Report(int32_t code, uint32_t level, const char* format, ...) const {
  va_list args;
  va_start(args, format);
  const std::string info = platform::StringVPrintf(format, args);
  va_end(args);
  Error(code, GetJobIDs(), info, level);
}

// ---- heads ----

bool JobJudgeSCR::RegisterHead(JobJudgeHeadInterface* head) {
  if (head == nullptr) {
    Error(2109, GetJobIDs(), "JobJudgeSCR::RegisterHead", Error::FATAL);
    return false;
  }
  const int index = head->GetHead();
  const RECT area = head->GetDrivingArea();
  const RECT size = head->GetHeadSizeRect();
  Report(2100, kJob, "JobJudge::RegisterHead\tHead Id: %d, Driving-Area (bottom, top, left, right): (%d,%d,%d,%d)",
        index, area.bottom, area.top, area.left, area.right);
  Report(2100, kJob, "JobJudge::RegisterHead\tHead Id: %d, Head-Size (bottom, top, left, right): (%d,%d,%d,%d)",
        index, size.bottom, size.top, size.left, size.right);
  // Refused before it is kept: a head of another index has no per-head block to fill.
  if (index < 0 || index >= HeadList::kEntries) {
    Error(2109, GetJobIDs(), "JobJudgeSCR::RegisterHead", Error::FATAL);
    return false;
  }
  if (std::find(heads_.begin(), heads_.end(), head) == heads_.end()) heads_.push_back(head);

  HEADENTRYSTRUCT entry;
  entry.headId = index;
  entry.drivingLeft = area.left;
  entry.drivingTop = area.top;
  entry.drivingRight = area.right;
  entry.drivingBottom = area.bottom;
  if (index == 0) {
    entry.connectedHeadDisplacement = connectedHeadDisplacement_ < 0 ? 0 : -connectedHeadDisplacement_;
    entry.upperSizeOffset = size.top;
  } else {
    entry.connectedHeadDisplacement = connectedHeadDisplacement_ < 0 ? connectedHeadDisplacement_ : 0;
    entry.lowerSizeOffset = -size.bottom;
  }
  entry.speedUpDistance = head->CalculateSpeedUpDistance(0);
  entry.focusSensorX = head->GetFocusSensorPositionX();
  entry.focusSensorY = head->GetFocusSensorPositionY();
  entry.focusMarginX = head->GetFocusSensorToleranceX() + head->GetBorderTolerance();
  entry.focusMarginY = head->GetFocusSensorToleranceY() + head->GetBorderTolerance();
  return registeredHeads_.SetHead(index, entry);
}

bool JobJudgeSCR::SetHeadsToUse(int32_t heads) {
  Report(2100, Error::INFO, "JobJudge::SetHeadsToUse\tUseHead: %d", heads);
  if (registeredHeads_.CountHeads() == 0) {
    Error(2104, GetJobIDs(), "JobJudge::SetHeadsToUse", Error::FATAL);
    return false;
  }
  usedHeads_.Clear();
  switch (heads) {
    case 0:
    case EXPOSUREJOBSTRUCT::kFirstHead:
      return usedHeads_.SetHead(0, registeredHeads_.GetEntry(0));
    case 1:
    case EXPOSUREJOBSTRUCT::kSecondHead:
      return usedHeads_.SetHead(1, registeredHeads_.GetEntry(1));
    case EXPOSUREJOBSTRUCT::kAnyHead:
      return usedHeads_.SetHead(0, registeredHeads_.GetEntry(0)) && usedHeads_.SetHead(1, registeredHeads_.GetEntry(1));
    default:
      Error(2107, GetJobIDs(), "JobJudge::SetHeadsToUse", Error::FATAL);
      usedHeads_.Clear();
      return false;
  }
}

// ---- the job list ----

bool JobJudgeSCR::RegisterJobList(const JobList& list) {
  if (list.GetCount() == 0) {
    Error(2110, GetJobIDs(), "JobJudge::RegisterJobList", Error::FATAL);
    return false;
  }
  if (registeredHeads_.CountHeads() == 0) {
    Error(2104, GetJobIDs(), "JobJudge::RegisterJobList", Error::FATAL);
    return false;
  }
  // A frame size of 0 would be handed to the heads as their line and pixel counts.
  if (screeningSizeX_ <= 0 || screeningSizeY_ <= 0) {
    Error(2104, GetJobIDs(), "JobJudge::RegisterJobList (SBX-Size)", Error::FATAL);
    return false;
  }
  try {
    return RegisterJobs(list);
  } catch (const Error& e) {
    // Already reported (an unknown dock type); the list is not exposed.
    Report(2110, Error::FATAL, "JobJudge::RegisterJobList\tjob list refused (error %d)", e.GetCode());
    return false;
  }
}

bool JobJudgeSCR::RegisterJobs(const JobList& list) {
  Reset();
  jobs_ = std::make_unique<JobList>();
  meanImageWidth_ = meanImageHeight_ = 0;
  int32_t useHead = EXPOSUREJOBSTRUCT::kAnyHead;
  for (EXPOSUREJOBSTRUCT job : list.Snapshot()) {
    job.isSbx = IsSbxName(job) ? EXPOSUREJOBSTRUCT::kFileKindSbx : EXPOSUREJOBSTRUCT::kFileKindOther;
    if (!CheckResolution(job)) return false;
    useHead = job.headSelection;
    job.allocation.middleLine = 0;
    job.allocation.typing = static_cast<int32_t>(typing_);
    jobs_->AddTail(job);
    AddJobID(job.jobID);
    Report(2101, Error::INFO, "JobJudge::RegisterJobList\t register job: %s with jobid: %d",
          job.GetFileName().c_str(), job.jobID);
    FoldImageSize(job);
  }
  if (!SetHeadsToUse(useHead)) return false;
  // A job whose plate cannot be positioned has no rectangles to allocate by.
  if (!CalculateExpRange()) return false;
  // The clip to the reach would cut rows the plate shows: such a job is not exposed at all.
  if (!jobsOutOfReach_.empty()) return false;
  const RECT reach = usedHeads_.GetDrivingAreaUnion();
  if (expLeft_ < reach.left || expRight_ > reach.right || expTop_ > reach.top || expBottom_ < reach.bottom)
    Error(2106, GetJobIDs(), "The size of the job extends the driving range of the selected head", Error::WARNING);
  SortJobs();
  CalculateJobAllocation();
  EqualiseHeadSpeeds();
  return true;
}

void JobJudgeSCR::FoldImageSize(const EXPOSUREJOBSTRUCT& job) {
  const PLATETYPEBLOCK& first = job.plateTypeBlock[0];
  const PLATETYPEBLOCK& second = job.plateTypeBlock[1];
  const bool both = second.imageHeight != 0;
  const int32_t w = both ? Clamp32((static_cast<int64_t>(first.imageWidth) + second.imageWidth) / 2) : first.imageWidth;
  const int32_t h = both ? Clamp32((static_cast<int64_t>(first.imageHeight) + second.imageHeight) / 2) : first.imageHeight;
  meanImageWidth_ = meanImageWidth_ == 0 ? w : Clamp32((static_cast<int64_t>(meanImageWidth_) + w) / 2);
  meanImageHeight_ = meanImageHeight_ == 0 ? h : Clamp32((static_cast<int64_t>(meanImageHeight_) + h) / 2);
}

bool JobJudgeSCR::CheckResolution(EXPOSUREJOBSTRUCT& job) {
  const std::string name = job.GetFileName();
  try {
    switch (job.GetFileType()) {
      case JobFileType::Sdf: {
        SDFFileReader reader(&job, false);
        break;
      }
      case JobFileType::Sbx: {
        SBXSource reader(&job, false);
        job.isSbx = EXPOSUREJOBSTRUCT::kFileKindSbx;
        break;
      }
      case JobFileType::Tiff: {
        TiffReader reader(&job, false);
        break;
      }
    }
  } catch (const Error& e) {
    Report(2110, Error::FATAL, "JobJudge::CheckResolution\tJob: %s with jobid: %d cannot be read (error %d)",
           name.c_str(), job.jobID, e.GetCode());
    return false;
  } catch (const std::exception& e) {
    Report(2110, Error::FATAL, "JobJudge::CheckResolution\tJob: %s with jobid: %d cannot be read (%s)",
           name.c_str(), job.jobID, e.what());
    return false;
  }

  const PLATETYPEBLOCK& first = job.plateTypeBlock[0];
  double dpiX = 0.0, dpiY = 0.0;
  if (first.imageWidth > 0 && first.imageHeight > 0 && job.framePixels > 0 && job.frameLines > 0) {
    dpiX = std::trunc(25400.0 / (static_cast<double>(first.imageWidth) / job.framePixels) + 0.5);
    dpiY = std::trunc(25400.0 / (static_cast<double>(first.imageHeight) / job.frameLines) + 0.5);
  }
  // Every length of the job is worked out from these; a job without them is not exposed.
  if (dpiX < 1.0 || dpiY < 1.0 || dpiX > 1e6 || dpiY > 1e6) {
    Report(2110, Error::FATAL,
           "JobJudge::CheckResolution\tJob: %s with jobid: %d has no usable image size (imageWidth %d, imageHeight "
           "%d, dmdPixels %d, dmdLines %d)",
           name.c_str(), job.jobID, first.imageWidth, first.imageHeight, job.framePixels, job.frameLines);
    return false;
  }
  dpiX_ = static_cast<uint32_t>(dpiX);
  dpiY_ = static_cast<uint32_t>(dpiY);
  registeredHeads_.SetResolution(dpiX_);
  usedHeads_.SetResolution(dpiX_);
  pitch_ = 25400.0 / dpiX_;
  const int64_t dx = static_cast<int64_t>(job.fileResolutionX) - dpiX_;
  const int64_t dy = static_cast<int64_t>(job.fileResolutionY) - dpiY_;
  if (std::llabs(dx) >= 2 || std::llabs(dy) >= 2)
    Error(2113, GetJobIDs(),
          platform::StringPrintf("Job: %s Resolution of file: X:%ddpi Y:%ddpi   Resolution of Platetype: X:%ddpi Y:%ddpi",
                                 name.c_str(), job.fileResolutionX, job.fileResolutionY, static_cast<int>(dpiX_),
                                 static_cast<int>(dpiY_)),
          Error::WARNING);
  TakeImageAsPlate(job);
  for (JobJudgeHeadInterface* head : heads_) head->InitHeadParamsForJob(job);
  return true;
}

// The GUI's job text names no plate size nor alignment. A plate of no width or height
// would leave the job no pixel to expose (reported as a job without data), so such a job
// lies on a plate of its own image, anchored at the plate's left and bottom edges (the
// centred rounding would cut a row off an image that fills its plate exactly).
void JobJudgeSCR::TakeImageAsPlate(EXPOSUREJOBSTRUCT& job) const {
  if (job.plateWidth > 0 && job.plateHeight > 0) return;
  if (job.plateWidth <= 0) {
    job.plateWidth = SaturatingTrunc32(static_cast<double>(job.pixelsX) * pitch_);
    job.alignX = EXPOSUREJOBSTRUCT::kAlignLeft;
  }
  if (job.plateHeight <= 0) {
    job.plateHeight = SaturatingTrunc32(static_cast<double>(job.pixelsY) * pitch_);
    job.alignY = EXPOSUREJOBSTRUCT::kAlignBottom;
  }
  Report(2101, Error::INFO, "JobJudge::RegisterJobList\tjob %d names no plate size: plate of its image, %d x %d um",
         job.jobID, job.plateWidth, job.plateHeight);
}

std::vector<EXPOSUREJOBSTRUCT> JobJudgeSCR::GetJobs() const {
  return jobs_ ? jobs_->Snapshot() : std::vector<EXPOSUREJOBSTRUCT>{};
}

// ---- geometry ----

bool JobJudgeSCR::CalculateExpRange() {
  if (!jobs_) {
    Error(2102, GetJobIDs(), "JobJudge::CalculateExpRange", Error::FATAL);
    return false;
  }
  if (usedHeads_.CountHeads() == 0) {
    Error(2107, GetJobIDs(), "JobJudge::RegisterJobList", Error::FATAL);
    return false;
  }
  const int count = jobs_->GetCount();
  for (int i = 0; i < count; ++i) {
    EXPOSUREJOBSTRUCT job = jobs_->RemoveHead();
    if (!CalculatePlatePositioning(job, false)) return false;
    const RECT wholePlate = job.plateRect;
    ClipPlateToReach(job);
    CalculateFocusRange(job);
    CalculateJobRect(job);
    if (!CheckJobInReach(job, wholePlate)) jobsOutOfReach_.push_back(job.jobID);
    const RECT& r = job.jobRect;
    if (expTop_ == expBottom_ && expRight_ == expLeft_) {
      expLeft_ = r.left;
      expTop_ = r.top;
      expRight_ = r.right;
      expBottom_ = r.bottom;
    } else {
      expLeft_ = std::min(expLeft_, r.left);
      expBottom_ = std::min(expBottom_, r.bottom);
      expTop_ = std::max(expTop_, r.top);
      expRight_ = std::max(expRight_, r.right);
    }
    jobs_->AddTail(job);
  }
  return true;
}

bool JobJudgeSCR::CalculatePlatePositioning(EXPOSUREJOBSTRUCT& job, bool clip) {
  RegistryAccess registry;
  const std::string key = Key("Area\\Dockings\\Dockpoint") + std::to_string(job.dockpoint) + "\\";
  const std::string prefix = "JobJudge::CalculatePlatePositioning\tDockpoint:";
  if (!registry.KeyExists(key)) {
    Error(2108, GetJobIDs(), prefix + " " + key, Error::FATAL);
    return false;
  }
  int32_t x = 0, y = 0;
  uint32_t type = 0;
  if (!registry.ReadLong(key, "X[um]", x)) {
    Error(2108, GetJobIDs(), prefix + key + " X[um]", Error::FATAL);
    return false;
  }
  if (!registry.ReadLong(key, "Y[um]", y)) {
    Error(2108, GetJobIDs(), prefix + key + " Y[um]", Error::FATAL);
    return false;
  }
  if (!registry.ReadDword(key, "Type", type, false)) {
    Error(2108, GetJobIDs(), prefix + key + " Type", Error::FATAL);
    return false;
  }
  const char* ignored = "Registerplate should dock to hor. or vert. Dock. Register ignored.";
  const int64_t w = job.plateWidth, h = job.plateHeight;
  const bool reg = job.registerPlate != 0;
  int64_t left = 0, top = 0;
  switch (type) {
    case 1:
      left = x - w;
      top = y;
      break;
    case 2:
    case 3:
      if (reg) {
        left = static_cast<int64_t>(x) - job.registerX;
        top = y + h - job.registerY;
      } else {
        left = x;
        top = y + h;
        Error(711, GetJobIDs(), "Non-Registerplate docked to horizontal or vertical Dock. No register position given.",
              Error::WARNING);
      }
      break;
    case 4:
      left = x - w;
      top = y + h;
      break;
    case 5:
      left = x;
      top = y;
      break;
    case 6:
      left = x;
      top = y + h;
      break;
    default:
      throw Error(711, GetJobIDs(), "Unknown Docktype", Error::FATAL);
  }
  if (reg && type != 2 && type != 3) Error(711, GetJobIDs(), ignored, Error::WARNING);
  job.plateRect = RECT{Clamp32(left), Clamp32(top), Clamp32(left + w), Clamp32(top - h)};

  if (clip) ClipPlateToReach(job);
  return true;
}

void JobJudgeSCR::ClipPlateToReach(EXPOSUREJOBSTRUCT& job) const {
  if (usedHeads_.CountHeads() > 0) {
    const RECT area = GetJobArea(job);
    RECT& p = job.plateRect;
    if (p.top > area.top) {
      job.marginTop = Clamp32(static_cast<int64_t>(job.marginTop) + area.top - p.top);
      p.top = area.top;
    }
    if (p.bottom < area.bottom) {
      job.marginBottom = Clamp32(static_cast<int64_t>(job.marginBottom) + p.bottom - area.bottom);
      p.bottom = area.bottom;
    }
    if (p.left < area.left) {
      job.marginLeft = Clamp32(static_cast<int64_t>(job.marginLeft) + p.left - area.left);
      p.left = area.left;
    }
    if (p.right > area.right) {
      job.marginRight = Clamp32(static_cast<int64_t>(job.marginRight) + area.right - p.right);
      p.right = area.right;
    }
  }
}

bool JobJudgeSCR::CheckJobInReach(const EXPOSUREJOBSTRUCT& job, const RECT& wholePlate) const {
  // What the plate shows of the job; an image beyond its plate is cut by the plate, not here.
  const RECT& r = job.jobRect;
  const RECT shown{std::max(r.left, wholePlate.left), std::min(r.top, wholePlate.top),
                   std::min(r.right, wholePlate.right), std::max(r.bottom, wholePlate.bottom)};
  if (shown.left >= shown.right || shown.bottom >= shown.top) return true;
  const RECT reach = GetJobArea(job);
  struct {
    bool beyond;
    const char* side;
    char axis;
    int32_t at, from, to;
  } const sides[] = {
      {shown.bottom < reach.bottom, "bottom", 'Y', shown.bottom, reach.bottom, reach.top},
      {shown.top > reach.top, "top", 'Y', shown.top, reach.bottom, reach.top},
      {shown.left < reach.left, "left", 'X', shown.left, reach.left, reach.right},
      {shown.right > reach.right, "right", 'X', shown.right, reach.left, reach.right},
  };
  for (const auto& s : sides) {
    if (!s.beyond) continue;
    const char* heads = job.headSelection == 0 || job.headSelection == EXPOSUREJOBSTRUCT::kFirstHead    ? "the first head"
                        : job.headSelection == 1 || job.headSelection == EXPOSUREJOBSTRUCT::kSecondHead ? "the second head"
                                                                                                        : "the heads";
    Report(2106, Error::FATAL,
           "JobJudge::RegisterJobList\tJob: %s with jobid: %d does not fit the reach of %s: its %s at %c %d um lies "
           "outside %c %d to %d um",
           job.GetFileName().c_str(), job.jobID, heads, s.side, s.axis, s.at, s.axis, s.from, s.to);
    return false;
  }
  return true;
}

RECT JobJudgeSCR::GetJobArea(const EXPOSUREJOBSTRUCT& job) const {
  RECT area = usedHeads_.GetDrivingAreaUnion();
  auto shrink = [&](int h) {
    const PLATETYPEBLOCK& b = job.plateTypeBlock[h];
    return SaturatingTrunc32((b.usedDMDLines / 2 + 1) * pitch_ + static_cast<double>(static_cast<uint32_t>(b.speedUpDistance)));
  };
  switch (job.headSelection) {
    case 0:
    case EXPOSUREJOBSTRUCT::kFirstHead:
      area.top = Clamp32(static_cast<int64_t>(area.top) - shrink(0));
      area.bottom = Clamp32(static_cast<int64_t>(area.bottom) + shrink(0));
      break;
    case 1:
    case EXPOSUREJOBSTRUCT::kSecondHead:
      area.top = Clamp32(static_cast<int64_t>(area.top) - shrink(1));
      area.bottom = Clamp32(static_cast<int64_t>(area.bottom) + shrink(1));
      break;
    case EXPOSUREJOBSTRUCT::kAnyHead:
      area.top = Clamp32(static_cast<int64_t>(area.top) - shrink(1));
      area.bottom = Clamp32(static_cast<int64_t>(area.bottom) + shrink(0));
      break;
    default:
      break;
  }
  return area;
}

void JobJudgeSCR::CalculateFocusRange(EXPOSUREJOBSTRUCT& job) const {
  const RECT& p = job.plateRect;
  bool first = true;
  RECT range{};
  for (int h = 0; h < HeadList::kEntries; ++h) {
    const HEADENTRYSTRUCT e = registeredHeads_.GetEntry(h);
    if (e.IsFree()) continue;
    const RECT r{Clamp32(static_cast<int64_t>(p.left) + e.focusMarginX - e.focusSensorX),
                 Clamp32(static_cast<int64_t>(p.top) - e.focusSensorY - e.focusMarginY),
                 Clamp32(static_cast<int64_t>(p.right) - e.focusSensorX - e.focusMarginX),
                 Clamp32(static_cast<int64_t>(p.bottom) + e.focusMarginY - e.focusSensorY)};
    if (first) {
      range = r;
      first = false;
    } else {
      range.left = std::max(range.left, r.left);
      range.bottom = std::max(range.bottom, r.bottom);
      range.right = std::min(range.right, r.right);
      range.top = std::min(range.top, r.top);
    }
  }
  job.focusRange = range;
}

void JobJudgeSCR::CalculateJobRect(EXPOSUREJOBSTRUCT& job) const {
  const double p = pitch_;
  if (!(p > 0.0)) return;  // no resolution checked yet
  const RECT& plate = job.plateRect;
  RECT& r = job.jobRect;
  RECT& px = job.jobRectPixel;
  const int64_t pixelsX = job.pixelsX, pixelsY = job.pixelsY;

  const int64_t w = SaturatingTrunc32(pixelsX * p);
  const int64_t a = std::max<int64_t>(static_cast<int64_t>(plate.right) - job.marginRight - job.marginLeft - plate.left, 0);
  const int64_t ap = SaturatingTrunc32((a + p - 1) / p);
  switch (job.alignX) {
    case EXPOSUREJOBSTRUCT::kAlignRight:
      r.right = Clamp32(static_cast<int64_t>(plate.right) - job.marginRight);
      r.left = Clamp32(r.right - w);
      px.right = Clamp32(pixelsX);
      px.left = Clamp32(pixelsX - std::min(ap, pixelsX));
      break;
    case EXPOSUREJOBSTRUCT::kAlignLeft:
      r.left = Clamp32(static_cast<int64_t>(plate.left) + job.marginLeft);
      r.right = Clamp32(r.left + w);
      px.left = SaturatingTrunc32(std::max<double>(-static_cast<double>(job.marginLeft), 0.0) / p);
      px.right = Clamp32(std::min(ap, pixelsX));
      break;
    case EXPOSUREJOBSTRUCT::kAlignCentre: {
      r.left = Clamp32(static_cast<int64_t>(plate.left) + job.marginLeft + FloorDiv(a, 2) - FloorDiv(w, 2));
      r.right = Clamp32(r.left + w);
      const int64_t half = std::min(ap / 2, (pixelsX + 1) / 2);
      px.left = Clamp32(std::max<int64_t>(pixelsX / 2 - half, 0));
      px.right = Clamp32(std::min(pixelsX / 2 + half, pixelsX));
      break;
    }
    default:
      break;
  }

  const int64_t h = SaturatingTrunc32(pixelsY * p);
  const int64_t ay = std::max<int64_t>(static_cast<int64_t>(plate.top) - job.marginTop - job.marginBottom - plate.bottom, 0);
  const bool yWritten = job.alignY == EXPOSUREJOBSTRUCT::kAlignBottom || job.alignY == EXPOSUREJOBSTRUCT::kAlignTop ||
                        job.alignY == EXPOSUREJOBSTRUCT::kAlignCentre;
  if (job.alignY == EXPOSUREJOBSTRUCT::kAlignBottom) {
    r.bottom = Clamp32(static_cast<int64_t>(plate.bottom) + job.marginBottom);
    r.top = Clamp32(r.bottom + h);
    px.bottom = SaturatingTrunc32(std::max<double>(-static_cast<double>(job.marginBottom), 0.0) / p + 0.5);
    px.top = SaturatingTrunc32(std::min<double>((static_cast<double>(plate.top) - r.bottom) / p + 0.5, static_cast<double>(pixelsY)));
  } else if (yWritten) {
    if (job.alignY == EXPOSUREJOBSTRUCT::kAlignTop) {
      r.top = Clamp32(static_cast<int64_t>(plate.top) - job.marginTop);
      r.bottom = Clamp32(r.top - h);
    } else {
      r.bottom = Clamp32(static_cast<int64_t>(plate.bottom) + job.marginBottom + FloorDiv(ay, 2) - FloorDiv(h, 2));
      r.top = Clamp32(r.bottom + h);
    }
    px.top = SaturatingTrunc32(static_cast<double>(pixelsY) -
                     std::max<double>((static_cast<double>(r.top) - plate.top) / p + 0.5, 0.0));
    px.bottom = SaturatingTrunc32(std::max<double>((static_cast<double>(plate.bottom) - r.bottom) / p + 0.5, 0.0));
  }

  const RECT& f = job.focusRange;
  for (int head = 0; head < HeadList::kEntries; ++head) {
    const double c = registeredHeads_.GetEntry(head).connectedHeadDisplacement;
    RECT& fp = job.plateTypeBlock[head].focusRangePixel;
    fp.left = SaturatingTrunc32(c + (static_cast<double>(f.left) - r.left) / p - kPixels / 2 + 1);
    fp.right = SaturatingTrunc32(c + (static_cast<double>(f.right) - r.left) / p - kPixels / 2 - 1);
    fp.top = SaturatingTrunc32((static_cast<double>(f.top) - r.bottom) / p - kLines / 2 - 1);
    fp.bottom = SaturatingTrunc32((static_cast<double>(f.bottom) - r.bottom) / p - kLines / 2 + 1);
  }
  // Whole micromirror bytes of rows, except for SDF files, which lay out their strips.
  if (!IsSdfName(job)) {
    px.top = RoundDown8(px.top);
    px.bottom = RoundUp8(px.bottom);
  }
}

// ---- screening displacement ----

bool JobJudgeSCR::CalculateDisplacement(EXPOSUREJOBSTRUCT& a, EXPOSUREJOBSTRUCT* b) {
  displacementX_ += shuffleDisplacementX_;
  if (screeningSizeX_ > 0 && displacementX_ >= screeningSizeX_) displacementX_ -= screeningSizeX_;
  displacementY_ += shuffleDisplacementY_;
  if (screeningSizeY_ > 0 && displacementY_ >= screeningSizeY_) displacementY_ -= screeningSizeY_;

  auto phase = [&](EXPOSUREJOBSTRUCT& job) {
    if (KeepsOwnDisplacement(job)) return;
    job.displacement.x = -displacementX_;
    job.displacement.y = (job.jobFlags & EXPOSUREJOBSTRUCT::kJobFlagNoHeadDisplacement) ? 0 : -displacementY_;
  };
  phase(a);
  if (b != nullptr) {
    phase(*b);
    int32_t s = 0;
    if (meanImageWidth_ != 0) {
      const int64_t apart = std::llabs(static_cast<int64_t>(a.jobRect.left) - b->jobRect.left) % std::llabs(meanImageWidth_);
      s = SaturatingTrunc32(static_cast<double>(apart) / meanImageWidth_ * screeningSizeY_);
    }
    EXPOSUREJOBSTRUCT& shifted = a.jobRect.left < b->jobRect.left ? *b : a;
    if (!KeepsOwnDisplacement(shifted)) shifted.displacement.y -= s;
    for (EXPOSUREJOBSTRUCT* job : {&a, b})
      if (!KeepsOwnDisplacement(*job) && job->displacement.y < -screeningSizeY_) job->displacement.y += screeningSizeY_;
  }
  for (EXPOSUREJOBSTRUCT* job : {&a, b}) {
    if (job == nullptr) continue;
    job->firstSbxX = Clamp32(static_cast<int64_t>(SaturatingTrunc32(job->displacement.y * pitch_ + job->jobRect.left)) + meanImageWidth_ / 2);
    job->firstSbxY = Clamp32(static_cast<int64_t>(SaturatingTrunc32(job->displacement.x * pitch_ + job->jobRect.bottom)) + meanImageHeight_ / 2);
  }
  if (b != nullptr && meanImageWidth_ != 0) {
    const int64_t d = (static_cast<int64_t>(a.firstSbxX) - b->firstSbxX) % meanImageWidth_;
    if (d > 0 && d < screeningSizeY_) a.firstSbxX = Clamp32(a.firstSbxX + d);
    else if (d < 0 && d > -screeningSizeY_) b->firstSbxX = Clamp32(b->firstSbxX + d);
  }
  return true;
}

// ---- allocation ----

void JobJudgeSCR::SortJobs() {
  if (!jobs_) return;
  std::vector<EXPOSUREJOBSTRUCT> list = jobs_->Snapshot();
  // Selection sort: among equal keys the job met first stays first.
  for (size_t i = 0; i < list.size(); ++i) {
    size_t min = i;
    for (size_t j = i + 1; j < list.size(); ++j) {
      const RECT& a = list[j].jobRect;
      const RECT& m = list[min].jobRect;
      if (a.left < m.left || (a.left == m.left && a.bottom < m.bottom)) min = j;
    }
    if (min != i) std::swap(list[i], list[min]);
  }
  jobs_->RemoveAll();
  ResetJobIDs();
  for (const EXPOSUREJOBSTRUCT& job : list) {
    jobs_->AddTail(job);
    AddJobID(job.jobID);
  }
}

RECT JobJudgeSCR::GetHeadAreaForJob(int head, const EXPOSUREJOBSTRUCT& job) const {
  for (JobJudgeHeadInterface* h : heads_) {
    if (h->GetHead() != head) continue;
    RECT area = h->GetDrivingArea();
    const int64_t lower = static_cast<int64_t>(job.plateTypeBlock[head].speedUpDistance) + job.plateTypeBlock[head].yOffset;
    area.top = Clamp32(area.top - lower);
    area.bottom = Clamp32(area.bottom - lower);
    return area;
  }
  return HeadList().GetDrivingAreaUnion();  // no such head: an area that holds nothing
}

bool JobJudgeSCR::AllocateAlone(EXPOSUREJOBSTRUCT& job) {
  CalculateDisplacement(job);
  const int32_t head = job.headSelection == 1 ? 1 : job.headSelection == 0 ? 0 : EXPOSUREJOBSTRUCT::kAnyHead;
  return CalculateOneJobAllocation(job, head, true);
}

bool JobJudgeSCR::CalculateJobAllocation() {
  if (!jobs_) {
    Error(2102, GetJobIDs(), "JobJudge::CalculateJobAllocation", Error::FATAL);
    return false;
  }
  const int used = usedHeads_.CountHeads();
  if (used == 0) {
    Error(2107, GetJobIDs(), "JobJudge::CalculateJobAllocation (heads for job)", Error::FATAL);
    return false;
  }
  usedHeads_.ClearJobs();
  const std::vector<EXPOSUREJOBSTRUCT> list = jobs_->Snapshot();
  size_t next = 0;
  if (list.empty() || list[0].jobID == 0) return true;
  EXPOSUREJOBSTRUCT a = list[next++];
  for (;;) {
    if (next >= list.size()) return AllocateAlone(a);
    EXPOSUREJOBSTRUCT b = list[next++];
    if ((a.jobRect.left < b.jobRect.right || b.jobRect.left < a.jobRect.right) && a.jobRect.bottom > b.jobRect.bottom)
      std::swap(a, b);
    if (a.jobRect.left != b.jobRect.left && a.jobRect.right < b.jobRect.left) {
      // Side by side: one after the other.
      if (!AllocateAlone(a)) return false;
      a = b;
      continue;
    }
    if (used == 1) {
      const int h = usedHeads_.GetEntry(0).IsFree() ? 1 : 0;
      CalculateDisplacement(a);
      CalculateDisplacement(b);
      if (!CalculateOneJobAllocation(a, h, true) || !CalculateOneJobAllocation(b, h, true)) return false;
      if (next >= list.size()) return true;
      a = list[next++];
      continue;
    }
    const RECT areaA = GetHeadAreaForJob(0, a);
    const RECT areaB = GetHeadAreaForJob(1, b);
    bool apart = !(a.jobRect.top > areaA.top || b.jobRect.bottom < areaB.bottom);
    const int64_t headDistance = std::llabs(static_cast<int64_t>(areaB.bottom)) + std::llabs(static_cast<int64_t>(areaA.bottom));
    const int32_t bottomA = std::max(a.jobRect.bottom, a.plateRect.bottom);
    const int32_t bottomB = std::max(b.jobRect.bottom, b.plateRect.bottom);
    if (headDistance > static_cast<int64_t>(bottomB) - bottomA) {
      if (!allowSmallJobDistance_) {
        Error(2112, GetJobIDs(),
              platform::StringPrintf("Jobs cannot be exposed simultaneously. Head distance %i is larger than the bottom "
                                     "distance of the two jobs. (Job1 bottom: %i Job2 bottom: %i)",
                                     Clamp32(headDistance), bottomB, bottomA),
              Error::WARNING);
        apart = false;
      } else {
        Error(2112, GetJobIDs(),
              platform::StringPrintf("Jobs with very small distance! Head distance %i is larger than the bottom "
                                     "distance of the two jobs. (Job1 bottom: %i Job2 bottom: %i)",
                                     Clamp32(headDistance), bottomB, bottomA),
              Error::WARNING);
      }
    }
    if (apart) {
      // One pass: the lower job on the first head, the upper on the second.
      CalculateDisplacement(a, &b);
      if (!CalculateOneJobAllocation(a, 0, false) || !CalculateOneJobAllocation(b, 1, false)) return false;
      if (next >= list.size()) return true;
      a = list[next++];
      continue;
    }
    if (a.jobRect.left > b.jobRect.left) std::swap(a, b);
    if (!AllocateAlone(a)) return false;
    a = b;
  }
}

bool JobJudgeSCR::CalculateOneJobAllocation(EXPOSUREJOBSTRUCT& job, int32_t head, bool placeholders) {
  const int used = usedHeads_.CountHeads();
  if (used == 0) {
    Error(2107, GetJobIDs(), "JobJudge::CalculateOneJobAllocation (heads for job)", Error::FATAL);
    return false;
  }
  if (head == EXPOSUREJOBSTRUCT::kAnyHead) {
    if (job.allocatedHeads == EXPOSUREJOBSTRUCT::kNotAllocated)
      CalculateMiddleLineScrolling(job);
    else
      Report(2100, kJob, "JobJudge::CalculateOneJobAllocation (jobsplitting not allowed)");
  }
  if (job.allocation.middleLine != 0) {
    for (int n = 0; n < used; ++n) {
      job.headSelection = n + EXPOSUREJOBSTRUCT::kFirstHead;
      job.allocatedHeads = n + EXPOSUREJOBSTRUCT::kFirstHeadPart;
      if (!usedHeads_.SetJobForHead(n, job)) return false;
    }
    return true;
  }
  if (head == EXPOSUREJOBSTRUCT::kAnyHead) head = usedHeads_.FindBestHead(job);
  job.allocatedHeads = EXPOSUREJOBSTRUCT::kWholeJob;
  job.headSelection = head + EXPOSUREJOBSTRUCT::kFirstHead;  // 107 when no head reaches it
  EXPOSUREJOBSTRUCT placeholder;
  placeholder.Clear();
  for (int i = 0; i < HeadList::kEntries && i <= used; ++i) {
    if (i == head) {
      usedHeads_.AddJob(i, job);
      Report(2100, kJob, "JobJudge::CalculateOneJobAllocation (use head %d)", head);
    } else if (placeholders) {
      usedHeads_.AddJob(i, placeholder);
    }
  }
  return true;
}

void JobJudgeSCR::CalculateMiddleLineScrolling(EXPOSUREJOBSTRUCT& job) {
  auto log = [&](const char* text) { Report(2100, kJob, "%s", text); };
  if (usedHeads_.CountHeads() < 2) {
    log("JobJudge::CalculateMiddleLineScrolling (only one head)");
    job.allocation.middleLine = 0;
    return;
  }
  const HEADENTRYSTRUCT first = usedHeads_.GetEntry(0);
  const HEADENTRYSTRUCT second = usedHeads_.GetEntry(1);
  const RECT& r = job.jobRect;
  const RECT& px = job.jobRectPixel;
  if (r.bottom > first.drivingTop || r.top < second.drivingBottom) {
    log("JobJudge::CalculateMiddleLineScrolling (job not in all drivingareas)");
    job.allocation.middleLine = 0;
    return;
  }
  if (static_cast<int64_t>(r.top) - r.bottom < static_cast<int64_t>(second.drivingBottom) - first.drivingBottom) {
    log("JobJudge::CalculateMiddleLineScrolling (job is too small)");
    job.allocation.middleLine = 0;
    return;
  }
  const double p = pitch_;
  if (!(p > 0.0)) {
    job.allocation.middleLine = 0;
    return;
  }
  const double reserve = (kLines / 2 + 1) * p;  // half a frame and a line
  const int32_t low = SaturatingTrunc32(registeredHeads_.GetEntry(1).drivingBottom +
                              static_cast<double>(static_cast<uint32_t>(job.plateTypeBlock[1].speedUpDistance)) + reserve);
  const int32_t high = SaturatingTrunc32(registeredHeads_.GetEntry(0).drivingTop -
                               static_cast<double>(static_cast<uint32_t>(job.plateTypeBlock[0].speedUpDistance)) - reserve);
  if (job.jobDividingLine != 0) {
    int64_t y = static_cast<int64_t>(job.plateRect.bottom) + job.jobDividingLine;
    if (y < low) y = low;
    if (y > high) y = high;
    const int32_t m = RoundUp8(SaturatingTrunc32((static_cast<double>(y) - r.bottom) / p));
    job.allocation.middleLine = (px.bottom <= m && m <= px.top) ? m : 0;
    return;
  }
  const int32_t m = RoundUp8(Clamp32(px.bottom + (static_cast<int64_t>(px.top) - px.bottom) / 2));
  int64_t z = SaturatingTrunc32(m * p);
  const int64_t y = r.bottom + z;
  const int32_t lo = std::max(r.bottom, job.plateRect.bottom);
  const int32_t hi = std::min(r.top, job.plateRect.top);
  if (lo > high || hi < low) {
    job.allocation.middleLine = 0;
  } else if (low <= y && y <= high) {
    job.allocation.middleLine = m;
  } else {
    z = y < low ? static_cast<int64_t>(low) - r.bottom : static_cast<int64_t>(high) - r.bottom;
    job.allocation.middleLine = RoundDown8(SaturatingTrunc32(z / p));
  }
}

void JobJudgeSCR::EqualiseHeadSpeeds() {
  const int heads = std::min<int>(static_cast<int>(heads_.size()), HeadList::kEntries);
  for (int k = 0;; ++k) {
    EXPOSUREJOBSTRUCT records[HeadList::kEntries];
    bool found[HeadList::kEntries] = {};
    bool any = false;
    int32_t smallest = INT32_MAX;
    for (int h = 0; h < heads; ++h) {
      if (!usedHeads_.GetStoredJob(h, k, records[h])) continue;
      found[h] = any = true;
      for (int b = 0; b < heads; ++b) {
        const int32_t speed = records[h].plateTypeBlock[b].speed;
        if (speed != 0 && speed < smallest) smallest = speed;
      }
    }
    if (!any) return;
    // Placeholders are not exposed, and a pass without any speed keeps its records.
    if (smallest == INT32_MAX) continue;
    for (JobJudgeHeadInterface* head : heads_) {
      const int h = head->GetHead();
      if (h < 0 || h >= heads || !found[h] || records[h].jobID == 0) continue;
      head->SetSpeed(records[h], smallest);
      usedHeads_.SetStoredJob(h, k, records[h]);
    }
  }
}

// ---- hand-out ----

bool JobJudgeSCR::GetJobForHead(int head, uint8_t jobIndex, EXPOSUREJOBSTRUCT& out, bool trace) {
  out.jobID = 0;
  if (head < 0 || head >= HeadList::kEntries) {
    Error(2109, GetJobIDs(), "JobJudge::GetJobForHead", Error::FATAL);
    return false;
  }
  if (usedHeads_.CountHeads() == 0) {
    Error(2107, GetJobIDs(), "JobJudge::GetJobForHead", Error::WARNING);
    return false;
  }
  EXPOSUREJOBSTRUCT job;
  if (!usedHeads_.GetJobForHead(head, jobIndex, job) || job.jobID == 0) return false;
  job.frameLines = screeningSizeX_;
  job.framePixels = screeningSizeY_;
  job.splitMode = SplitModeOf(GetHeadsToUse(jobIndex, trace));
  out = job;
  return true;
}

int32_t JobJudgeSCR::GetHeadsToUse(uint8_t jobIndex, bool trace) { return usedHeads_.GetHeadsToUse(jobIndex, trace); }

void JobJudgeSCR::GetJobsForHeads(JobList& out, bool trace) {
  out.RemoveAll();
  for (int i = 0; i < HeadList::kEntries; ++i) {
    if (registeredHeads_.GetEntry(i).IsFree()) continue;
    const int count = std::min(usedHeads_.GetJobCount(i), 256);  // job indices are bytes
    for (int k = 0; k < count; ++k) {
      EXPOSUREJOBSTRUCT job;
      if (!GetJobForHead(i, static_cast<uint8_t>(k), job, trace)) continue;
      if (i == 1 && job.allocatedHeads == EXPOSUREJOBSTRUCT::kSecondHeadPart) continue;  // listed with head 0
      out.AddTail(job);
    }
  }
}

void JobJudgeSCR::ResetHeadList() {
  registeredHeads_.Clear();
  usedHeads_.Clear();
  heads_.clear();
}

void JobJudgeSCR::Reset() {
  expLeft_ = expTop_ = expRight_ = expBottom_ = 0;
  jobsOutOfReach_.clear();
  usedHeads_.ClearJobs();
  jobs_.reset();
  ResetJobIDs();
}
