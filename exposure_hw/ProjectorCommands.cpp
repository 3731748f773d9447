#include "exposure_hw/ProjectorCommands.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "exposure_hw/ProjectorFrames.h"
#include "platform/LastError.h"
#include "platform/Numbers.h"
#include "platform/Path.h"
#include "platform/StringFormat.h"
#include "platform/Thread.h"
#include "platform/Waitable.h"

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool IsComment(const std::string& line) {
  return line.find('#') != std::string::npos || line.find("//") != std::string::npos;
}

bool IsBlank(const std::string& line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

// The lines of a text file without their line ends; false when it cannot be opened.
bool ReadLines(const std::string& path, std::vector<std::string>& lines) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return true;
}

const char kDefaultOverlayFolder[] = ".\\overlays\\";

}  // namespace

std::string OverlayValueOf(const EXPOSUREJOBSTRUCT& job, int head) {
  return GetText(job.plateTypeBlock[head == 1 ? 1 : 0].overlayName);
}

int32_t OverlapAreaOf(const EXPOSUREJOBSTRUCT& job, int head) { return job.plateTypeBlock[head == 1 ? 1 : 0].stripOverlap; }

uint16_t OverlapLinesOf(const EXPOSUREJOBSTRUCT& job, int head) {
  return static_cast<uint16_t>(job.plateTypeBlock[head == 1 ? 1 : 0].overlapLines & 0xFFFF);
}

uint32_t ReadExposerDebugOptions(int head) {
  uint32_t options = 0;
  RegistryAccess reg;
  if (!reg.ReadDword(std::string(kRegistryRootKey) + "Heads\\" + HeadUnitKeyName(head) + "DebugOptions\\",
                     "ExposerDebugOptions", options, false)) {
    options = 0;
  }
  return options;
}

// ---- construction ----

ProjectorCommands::ProjectorCommands(int head, MachinePort<ErrorHandler> errors)
    : head_(head), headText_(HeadUnitKeyName(head)), errors_(errors) {
  overlap_.fill(100.0f);
  hardware_ = std::make_unique<ProjectorHw>(head);
  const std::string heads = std::string(kRegistryRootKey) + "Heads\\" + headText_;
  standbyLines_ = ReadSetting(heads + "Standby", "UsedDMDLinesForStandby", 768, true, 1, 768);
  if (standbyLines_ != 768) {
    Error(1109, GetJobIDs(), "DMD lines are reduced in Standby mode (Registry parameter: \"UsedDMDLinesForStandby\").",
          Error::FATAL);
  }
  standbySwitchTime_ =
      static_cast<int32_t>(ReadSetting(heads + "Standby", "SwitchTimeForStandby", 1000000, false, 0, 0));
  triggerCardActive_ = ReadSetting(heads + "Trigger", "IsActive[bool]", 0, false, 0, 0) != 0;

  const std::string projectorKey = heads + "Projector\\";
  RegistryAccess reg;
  if (!reg.ReadString(projectorKey, "OverlayFolder", overlayFolder_, true)) {
    Error(402, GetJobIDs(), projectorKey + "OverlayFolder", Error::INFO);
    overlayFolder_ = kDefaultOverlayFolder;
    reg.WriteString(projectorKey, "OverlayFolder", overlayFolder_);
  }
}

ProjectorCommands::~ProjectorCommands() = default;

uint32_t ProjectorCommands::ReadSetting(const std::string& key, const char* name, uint32_t defaultValue, bool bounded,
                                        uint32_t minimum, uint32_t maximum) {
  RegistryAccess reg;
  uint32_t value = defaultValue;
  const bool ok =
      bounded ? reg.ReadDwordBounded(key, name, value, minimum, maximum) : reg.ReadDword(key, name, value, true);
  if (!ok) {
    Error(402, GetJobIDs(), key + "\\" + name, Error::INFO);
    value = defaultValue;
    reg.WriteDword(key, name, defaultValue);
  }
  return value;
}

bool ProjectorCommands::SetJobID(int32_t id) {
  if (!JobIDContainer::SetJobID(id)) return false;
  return hardware_->SetJobID(id);
}

bool ProjectorCommands::OverlayPath(const std::string& jobName, std::string& path) const {
  // A job names files as the GUI knows them, often with a Windows folder in front; only
  // the last component is taken, so no job can reach outside the overlay folder.
  const size_t cut = jobName.find_last_of("\\/");
  const std::string base = cut == std::string::npos ? jobName : jobName.substr(cut + 1);
  if (!platform::IsPlainFileName(base)) return false;
  std::string folder = platform::ToLinuxPath(overlayFolder_);
  if (folder.empty()) folder = ".";
  if (folder.back() != '/') folder += '/';
  path = folder + base;
  return true;
}

// ---- trigger counts ----

bool ProjectorCommands::CheckProcessedTriggers(int32_t strip, const std::string& jobName) {
  if (hardware_->IsSimulated()) return true;
  TriggerCounts counts;
  counts.instructions = instructionCount_;
  hardware_->GetExecutedTriggers(counts.processed, counts.received, counts.mostMissedInRow);
  return EvaluateTriggerCounts(counts, strip, jobName);
}

bool ProjectorCommands::EvaluateTriggerCounts(const TriggerCounts& c, int32_t strip, const std::string& jobName) {
  const char* head = headText_.c_str();
  const int received = static_cast<int>(c.received);
  const int processed = static_cast<int>(c.processed);
  const int missed = static_cast<int>(c.mostMissedInRow);
  bool result = true;
  if (c.received != static_cast<uint32_t>(c.instructions)) {
    if (ErrorHandler* machine = errors_.Get()) machine->SetError(0x1);
    Error(3809, GetJobIDs(),
          platform::StringPrintf(
              "ProjectorCommands::CheckProcessedTriggers\t%s\tWrong Triggercount during strip %d. Number of "
              "instructions for exposure: %d, Trigger received on formatter: %d, max missing Triggers in row: %d",
              head, strip, c.instructions, received, missed),
          Error::WARNING);
    result = false;
  }
  if (c.processed == c.received) return result;
  if (c.processed < c.received && c.received - c.processed <= 100) {
    Error(3809, GetJobIDs(),
          platform::StringPrintf(
              "Invalid triggercount during strip %d. (ProjectorCommands::CheckProcessedTriggers\t%s\tMissed %d "
              "triggers during strip %d. Trigger received on formatter: %d. Trigger executed by the formatter: %d. "
              "Max missing Triggers in row: %d)",
              strip, head, received - processed, strip, received, processed, missed),
          c.mostMissedInRow > 1 ? Error::WARNING : Error::DEBUG);
  } else if (c.processed < c.received) {
    Error(3809, GetJobIDs(),
          platform::StringPrintf(
              "Invalid triggercount during strip %d. Please check the exposure result. "
              "(ProjectorCommands::CheckProcessedTriggers\t%s\tMissed %d triggers. Trigger received on formatter: "
              "%d. Trigger executed by the formatter: %d. Max missing Triggers in row: %d)",
              strip, head, received - processed, received, processed, missed),
          Error::WARNING);
  } else {
    Error(3809, GetJobIDs(),
          platform::StringPrintf(
              "Invalid triggercount during strip %d. Please check the exposure result. "
              "(ProjectorCommands::CheckProcessedTriggers\t%s\t%d more instructions on formatter than trigger "
              "received during strip %d, Trigger received on formatter: %d. Instructions on the formatter: %d. "
              "Max missing Triggers in row: %d)",
              strip, head, processed - received, strip, received, processed, missed),
          Error::WARNING);
  }
  if (c.mostMissedInRow > 1) {
    Error(3809, GetJobIDs(),
          platform::StringPrintf("Job name:  '%s'  Please check the exposure result.", jobName.c_str()), Error::FATAL);
  }
  return false;
}

// ---- overlap and overlay ----

void ProjectorCommands::LoadOverlapFile(const EXPOSUREJOBSTRUCT& job) {
  overlap_.fill(100.0f);
  const std::string name = OverlayValueOf(job, head_) + ".ovlap";
  std::string path;
  std::vector<std::string> lines;
  if (!OverlayPath(name, path) || !ReadLines(path, lines) || lines.empty()) return;
  if (!IsBlank(lines[0]) && platform::WinAtoi(lines[0]) != OverlapAreaOf(job, head_)) {
    Error(431, GetJobIDs(), "Invalid parameter 'overlapArea' in overlapping file.", Error::WARNING);
  }
  int count = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (IsComment(lines[i]) || IsBlank(lines[i])) continue;
    if (count < kColumns) overlap_[count] = static_cast<float>(std::min(platform::WinAtof(lines[i]), 100.0));
    ++count;
  }
  if (count != kColumns) {
    Error(431, GetJobIDs(),
          platform::StringPrintf(
              "Invalid overlap file \"%s\". The number of columns (%d) in the file differs from the display width "
              "(%d).",
              name.c_str(), count, kColumns),
          Error::FATAL);
  }
}

std::vector<uint8_t> ProjectorCommands::BuildOverlayFrame(const EXPOSUREJOBSTRUCT& job) {
  std::string value = OverlayValueOf(job, head_);
  if (job.isSbx == 1 && (ReadExposerDebugOptions(head_) & 0x800) == 0) value.clear();
  if (value.empty()) return ProjectorFrames::AllOn();

  if (Lower(value).find(".txt") != std::string::npos) {
    std::string path;
    std::vector<std::string> lines;
    if (!OverlayPath(value, path) || !ReadLines(path, lines)) {
      Error(431, GetJobIDs(), platform::StringPrintf("Overlay file \"%s\" not found.", value.c_str()), Error::FATAL);
      return ProjectorFrames::AllOn();
    }
    std::array<int, kColumns> columns;
    columns.fill(kLines);
    int count = 0;
    for (const std::string& line : lines) {
      if (IsComment(line) || IsBlank(line)) continue;
      if (count < kColumns) columns[count] = std::min(platform::WinAtoi(line), kLines);
      ++count;
    }
    const int overlapLines = OverlapLinesOf(job, head_);
    for (int c = 0; c < std::min(count, kColumns); ++c) {
      const double percentage = overlap_[c];
      if (percentage >= 99.99) continue;
      const int s = columns[c] + overlapLines - kLines;
      if (s < 0) {
        columns[c] = 0;
      } else {
        const int reduce = static_cast<int>(s * (100.0 - percentage) / 100.0);
        columns[c] = std::max(0, columns[c] - reduce);
      }
    }
    if (count != kColumns) {
      Error(431, GetJobIDs(),
            platform::StringPrintf(
                "Invalid overlay file \"%s\". The number of columns (%d) in the file differs from the display width "
                "(%d).",
                value.c_str(), count, kColumns),
            Error::FATAL);
      return ProjectorFrames::AllOn();
    }
    return ProjectorFrames::FromColumns(columns);
  }

  int left = 0;
  int right = 0;
  const size_t underscore = value.find('_');
  if (underscore != std::string::npos) {
    left = platform::WinAtoi(std::string_view(value).substr(0, underscore));
    right = platform::WinAtoi(std::string_view(value).substr(underscore + 1));
  } else {
    const int v = platform::WinAtoi(value);
    if (v >= 1) {
      right = v;
    } else {
      left = -v;
    }
  }
  if (left == 0 && right == 0) return ProjectorFrames::AllOn();
  Error(Error::DEBUG, 2029, GetJobID(), "Using overlayvalue Left %i to Right %i for Head %i", left, right,
        static_cast<int>(head_));
  return ProjectorFrames::Margins(left, right);
}

void ProjectorCommands::LoadOverlay(const EXPOSUREJOBSTRUCT& job) {
  try {
    const std::vector<uint8_t> frame = BuildOverlayFrame(job);
    hardware_->LoadOverlay(frame.data(), 0, static_cast<uint32_t>(frame.size()));
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(4630, GetJobIDs(), headText_ + " LoadOverlay()", Error::WARNING);
  }
}

// ---- uploads and starts ----

bool ProjectorCommands::LoadInstructionPart(int bank, const KZ_INSTRUCTION* list, uint32_t& done, uint32_t total,
                                            bool force) {
  if (done >= total) return false;
  const uint32_t taken = hardware_->LoadInstructions(bank, list + done, total - done, force);
  // A type-4 board also takes the list's end mark; it is no entry of the list.
  done = std::min(total, done + taken);
  return taken > 0;
}

bool ProjectorCommands::LoadDataPart(int bank, const uint8_t* data, uint32_t& done, uint32_t total, bool force) {
  if (done >= total) return false;
  const uint32_t taken = hardware_->LoadData(bank, data + done, total - done, force, false);
  done = std::min(total, done + taken);
  return taken > 0;
}

bool ProjectorCommands::StartExposure(const FORMATTERSTARTDATA& start) {
  try {
    if (!hardware_->IsIdle()) {
      Error(3811, GetJobIDs(), headText_ + " ProjectorCommands::StartExposure. Formatter is not idle.", Error::FATAL);
    }
    instructionCount_ = static_cast<int32_t>(start.instructionCount);
    // A start that did not reach the board is no exposure.
    if (!hardware_->StartAt(start, false)) return false;
    // The board's own triggers go with the record that runs the strip; the records of
    // the bump units before it only set their units up.
    if (!triggerCardActive_ && start.lastRecord != 0) {
      hardware_->StartTriggers(250, 250, start.instructionCount & 0xFFFF);
    }
    return true;
  } catch (...) {
    platform::RethrowIfThreadExit();
    return false;
  }
}

bool ProjectorCommands::StopFormatter() {
  try {
    hardware_->Stop(true);
    return true;
  } catch (...) {
    platform::RethrowIfThreadExit();
    return false;
  }
}

// ---- still pictures and standby ----

void ProjectorCommands::ShowStillImage(const uint8_t* picture, int /*startLine*/, int lineCount) {
  Error(2029, GetJobIDs(), "ProjectorCommands: Show still picture", Error::DEBUG);
  try {
    if (picture == nullptr) throw Error(3814, GetJobIDs(), "Kalvex::ShowStillImage !data", Error::FATAL);
    if (lineCount < kLines) {
      throw Error(3810, GetJobIDs(), "Kalvex::ShowStillImage startLine+lineCount>displaylines", Error::FATAL);
    }
    const std::vector<uint8_t> frame = ProjectorFrames::FromGreyPicture(picture);
    hardware_->ShowStillImage(frame.data());
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(4630, GetJobIDs(), headText_ + " ShowStillImage()", Error::WARNING);
  }
}

void ProjectorCommands::CancelStillImage() {
  try {
    hardware_->DirectClear();
    standbyOn_ = false;
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(4630, GetJobIDs(), headText_ + " CancelStillImage()", Error::WARNING);
  }
}

bool ProjectorCommands::Standby() {
  try {
    const std::vector<uint8_t> white(ProjectorFrames::kFrameBytes, 0xFF);
    const std::vector<uint8_t> black(ProjectorFrames::kFrameBytes, 0x00);
    ProjectorHw& hw = *hardware_;
    auto upload = [&](const std::vector<uint8_t>& frame) {
      uint32_t done = 0;
      while (done < frame.size()) {
        const uint32_t taken =
            hw.LoadData(0, frame.data() + done, static_cast<uint32_t>(frame.size()) - done, true, false);
        if (taken == 0) return false;
        done += taken;
      }
      return true;
    };
    const uint32_t whiteAddress = hw.GetWriteAddress(0);
    if (!upload(white)) return false;
    const uint32_t blackAddress = hw.GetWriteAddress(0);
    if (!upload(black)) return false;
    const uint32_t instructionAddress = hw.GetWriteAddress(0);
    KZ_INSTRUCTION loop[2];
    loop[0].imageAddress = whiteAddress;
    loop[0].startLine = 0;
    loop[0].lineCount = static_cast<uint16_t>(standbyLines_);
    loop[0].nextInstruction = instructionAddress + 16;
    loop[1].imageAddress = blackAddress;
    loop[1].startLine = 0;
    loop[1].lineCount = static_cast<uint16_t>(standbyLines_);
    loop[1].nextInstruction = instructionAddress;
    if (hw.LoadInstructions(0, loop, 2, true) > 1) {
      FORMATTERSTARTDATA start;
      start.instructionAddress = instructionAddress;
      start.runMode = 1;
      start.instructionCount = 0;
      start.flag = 0;
      start.stripIndex = 0;
      start.startLine = 0;
      start.lineCount = 768;
      start.overlayOffset = 0;
      start.modeWord = 512;
      start.unit = 1;
      start.lastRecord = 1;
      start.usedUnits = 1;
      hw.StartAt(start, true);
      return true;
    }
    Error(4630, GetJobIDs(), headText_ + " ProjectorCommands::Standby: Failed to load instructions for showing standby",
          Error::WARNING);
    return false;
  } catch (...) {
    platform::RethrowIfThreadExit();
    return false;
  }
}

bool ProjectorCommands::SetStandbyMode(bool on) {
  if (on == standbyOn_) return true;
  try {
    ProjectorHw& hw = *hardware_;
    if (on) {
      try {
        CancelStillImage();
      } catch (const Error&) {
      }
      if (!Standby()) return false;
      hw.StartTriggers(static_cast<uint32_t>(standbySwitchTime_), static_cast<uint32_t>(standbySwitchTime_), 0xFFFF);
      Error(463, GetJobIDs(), headText_, Error::INFO);
    } else {
      hw.StopTriggers();
      hw.Stop(true);
      platform::SleepMs(200, true);
      hw.DirectClear();
      platform::SleepMs(100, true);
      uint32_t processed = 0, received = 0;
      hw.ReadTriggerCounts(processed, received);
      Error(464, GetJobIDs(), headText_, Error::INFO);
    }
    standbyOn_ = on;
    return true;
  } catch (...) {
    platform::RethrowIfThreadExit();
    return false;
  }
}

void ProjectorCommands::MemoryTest() {
  try {
    Error(Error::INFO, 4631, GetJobID(), "%s Starting MemoryTest", headText_.c_str());
    SetStandbyMode(false);
    bool ok = true;
    for (const auto& [pattern, text] :
         {std::pair<uint8_t, const char*>{0xAA, "0xAA"}, {0x55, "0x55"}, {0xFF, "0xFF"}, {0x00, "0x00"}}) {
      if (!hardware_->TestMemory(pattern)) {
        Error(Error::INFO, 4631, GetJobID(), "%s MemoryTest '%s' failed!", headText_.c_str(), text);
        ok = false;
      }
    }
    SetStandbyMode(true);
    Error(Error::INFO, 4631, GetJobID(), "%s MemoryTest finished: Result: %s", headText_.c_str(),
          ok ? "OK" : "Failure");
  } catch (const Error&) {
    Error(3821, GetJobIDs(), headText_, Error::WARNING);
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(3821, GetJobIDs(), headText_, Error::WARNING, platform::GetLastError());
  }
}

void ProjectorCommands::LogTriggerCounts() {
  uint32_t processed = 0, received = 0;
  hardware_->ReadTriggerCounts(processed, received);
  Error(Error::INFO, 4631, GetJobID(), "Trigger received: %d (AllTriggers),   Trigger processed: %d (ValidTriggers)",
        static_cast<int>(received), static_cast<int>(processed));
  CancelStillImage();
}
