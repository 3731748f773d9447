// ProjectorCommands: the command layer between a head's projector API and its formatter
// access (ProjectorHw, owned here). It checks after each strip that the board counted as
// many triggers as the strip had instructions, loads the job's overlap percentages and,
// for boards that take the overlay as a frame in overlay memory, builds and loads the
// overlay mask (from the plate type's margin value or overlay file); it shows still
// pictures and puts the projector into standby (a white and a black frame alternating on
// internal triggers from bank 0); it holds the head's standby settings and whether the
// head has a trigger card.
//
// Files named by a job (overlay and overlap files) are looked for only inside the head's
// overlay folder: the registry value "OverlayFolder" under "Heads\<head>\Projector\"
// (default ".\overlays\"). Of the name a job gives only its last component is used, and a
// name whose last component is empty, "." or ".." names no file.
//
// Settings read in the constructor (a missing value is reported as 402 INFO with its key
// and name and written back with its default): "UsedDMDLinesForStandby" (768, bounded 1 to
// 768; another value is reported as 1109 FATAL, not thrown) and "SwitchTimeForStandby"
// (1000000) under "Heads\<head>\Standby", "IsActive[bool]" (0) under "Heads\<head>\Trigger".
//
// Threads: the projector update and command threads and GUI command threads call in; all
// board access is serialised inside ProjectorHw. The fields are written only by the
// thread that runs the operation (the overlap table before an exposure, the instruction
// count by the command thread, the standby state by service commands).
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "app/JobIDContainer.h"
#include "app/JobRecords.h"
#include "app/interfaces/ErrorHandler.h"
#include "app/interfaces/MachinePort.h"
#include "exposure_hw/FormatterRecords.h"
#include "exposure_hw/FormatterStartData.h"
#include "exposure_hw/ProjectorHw.h"

// Where the job record carries the head's overlay inputs: the overlay value (the overlay
// name of the head's block), the overlap area (the block's strip overlap, which the job's
// overlap file gives) and the overlap lines (the low 16 bits of the block's overlapLines).
// Head 0 or 1.
std::string OverlayValueOf(const EXPOSUREJOBSTRUCT& job, int head);
int32_t OverlapAreaOf(const EXPOSUREJOBSTRUCT& job, int head);
uint16_t OverlapLinesOf(const EXPOSUREJOBSTRUCT& job, int head);
// The head's "ExposerDebugOptions" under "Heads\<head>\DebugOptions\"; 0 when missing.
uint32_t ReadExposerDebugOptions(int head);

class ProjectorCommands : public JobIDContainer {
 public:
  static constexpr int kColumns = 1024;
  static constexpr int kLines = 768;

  // The counts a board reports after a strip and what they mean.
  struct TriggerCounts {
    int32_t instructions = 0;
    uint32_t processed = 0;
    uint32_t received = 0;
    uint32_t mostMissedInRow = 0;
  };

  // Constructs the ProjectorHw of the head (its Error 3801 passes through) and reads the
  // settings. errors: the machine's error bits, which a wrong trigger count sets (0x1;
  // default: no machine).
  explicit ProjectorCommands(int head, MachinePort<ErrorHandler> errors = {});
  ~ProjectorCommands() override;
  ProjectorCommands(const ProjectorCommands&) = delete;
  ProjectorCommands& operator=(const ProjectorCommands&) = delete;

  // Sets the id here and, when that succeeds, on the ProjectorHw; the second result.
  bool SetJobID(int32_t id) override;

  // After a strip: compares the board's counts with the instruction count of the strip
  // last started and reports what differs (3809, levels as EvaluateTriggerCounts). True
  // when consistent or simulated. Board failures (Error 3859) pass through.
  bool CheckProcessedTriggers(int32_t strip, const std::string& jobName);
  // The reports and result of CheckProcessedTriggers for given counts; sets bit 0x1 of the
  // machine's error mask when the received count is wrong and a machine exists.
  bool EvaluateTriggerCounts(const TriggerCounts& counts, int32_t strip, const std::string& jobName);

  // Overlap percentages of the job's overlap file ("<overlay value>.ovlap"); 100 for every
  // column when there is none. Faults are reported (431), never thrown.
  void LoadOverlapFile(const EXPOSUREJOBSTRUCT& job);
  // Builds the overlay frame of the job and loads it into overlay memory. Reports (431,
  // 4630 WARNING "<head> LoadOverlay()") and returns normally on every fault.
  void LoadOverlay(const EXPOSUREJOBSTRUCT& job);
  // The overlay frame LoadOverlay loads (reports as LoadOverlay, throws nothing).
  std::vector<uint8_t> BuildOverlayFrame(const EXPOSUREJOBSTRUCT& job);

  // One piece of an upload at the bank's write address: list[done..total) or
  // data[done..total); done grows by what the board took. True when anything was taken.
  // Board failures (Error 3859 and others) are thrown.
  bool LoadInstructionPart(int bank, const KZ_INSTRUCTION* list, uint32_t& done, uint32_t total, bool force);
  bool LoadDataPart(int bank, const uint8_t* data, uint32_t& done, uint32_t total, bool force);

  // Starts one start record (and, without a trigger card, the board's own triggers for
  // the record that runs the strip). False when the start failed or anything threw.
  bool StartExposure(const FORMATTERSTARTDATA& start);
  // Stops the board, waiting; false when that throws.
  bool StopFormatter();

  // picture: 768 lines of 1024 grey pixels from startLine on; the whole frame must be
  // given (lineCount 768). Faults are reported (3814, 3810, then 4630 WARNING).
  void ShowStillImage(const uint8_t* picture, int startLine, int lineCount);
  void CancelStillImage();
  // White and black frames and a two-instruction loop in bank 0, started endless.
  bool Standby();
  bool SetStandbyMode(bool on);
  bool ShowStandbyPicture() { return Standby(); }
  void MemoryTest();
  void LogTriggerCounts();

  ProjectorHw& GetProjectorHw() { return *hardware_; }

  // The path of a file a job names, inside the overlay folder; false when the name's last
  // component is no plain file name.
  bool OverlayPath(const std::string& jobName, std::string& path) const;
  const std::string& OverlayFolder() const { return overlayFolder_; }

  int Head() const { return head_; }
  const std::string& HeadText() const { return headText_; }
  int32_t GetInstructionCount() const { return instructionCount_; }
  bool IsStandbyOn() const { return standbyOn_; }
  bool IsTriggerCardActive() const { return triggerCardActive_; }
  uint32_t StandbyLines() const { return standbyLines_; }
  int32_t StandbySwitchTime() const { return standbySwitchTime_; }
  const std::array<float, kColumns>& Overlap() const { return overlap_; }

 private:
  uint32_t ReadSetting(const std::string& key, const char* name, uint32_t defaultValue, bool bounded,
                       uint32_t minimum, uint32_t maximum);

  int32_t head_;
  std::string headText_;  // "FirstHead\" or "SecondHead\"
  const MachinePort<ErrorHandler> errors_;
  std::unique_ptr<ProjectorHw> hardware_;
  int32_t instructionCount_ = 0;
  bool standbyOn_ = false;
  bool triggerCardActive_ = false;
  uint32_t standbyLines_ = 768;
  int32_t standbySwitchTime_ = 1000000;
  std::array<float, kColumns> overlap_;
  std::string overlayFolder_;
};
