// ProjectorAPI: the hardware API (HwAPI, kind Projector) of a head's micromirror
// projector, a DMD of 768 lines of 1024 mirrors driven by a formatter board. Its update
// thread writes each strip's image lines and instruction list into the formatter bank
// the board does not expose from, and queues the strip's start records
// (FORMATTERSTARTDATA) in the start-data FIFO; its command thread takes the records one
// strip at a time and starts the board on them, paced by the head's HwManager. It is
// also the projector's service face (ProjectionInterface): test picture and connection.
//
// Uploads by the job's data kind (the job's isSbx word: 1 SBX, 2 TIFF, 3 SDF; kind 3 on a
// new formatter counts as 2; other kinds are refused with 4605):
// - kind 1: step-and-repeat, four instructions a strip;
// - kind 2: the main upload, or with the head's bump flag the bump upload (one image unit
//   per bump image, then the main unit; a bank switch between units uploads the whole
//   strip again in the new bank);
// - kind 3 (old formatter): the scroll upload for middle strips in step mode, else the
//   main upload of the whole frame; either way the next upload is held (PauseUpdate)
//   until the strip is exposed.
// A strip's start records are queued together once its last unit is uploaded, so a strip
// uploaded again leaves no record of its first attempt behind. A transfer piece that the
// board does not take makes the strip start again from its free-space wait when the
// write bank switched meanwhile, and fails the strip (false) otherwise; a strip is never
// started with part of its data missing.
//
// Settings (under "Heads\<head>\DebugOptions\", read in the constructor; a missing value is
// reported as 402 INFO with its key and name and written back): "UsedDMDLinesForSBX"
// (768, 0..768), "ToTop_TopLinesOff" (3), "ToTop_BottomLinesOff" (0),
// "ToBottom_TopLinesOff" (1), "ToBottom_BottomLinesOff" (1), "BlackWhiteTestFrequence" (2),
// "RestrictProjectorDataUpload[bool]" (0), "MinStripsUploadBeforeExposure" (3);
// "UsableDMDLines" (768, 64..768) under "Heads\<head>\Projector\"; "Rotate180[bool]" (0)
// under "Heads\Screening\Scrolling\" for the scroll pattern. "ExposerDebugOptions" under
// the head's "DebugOptions\" is read at each Upd_DoPreCondition.
//
// Threads: as HwAPI (Upd_* on the update thread, Cmd_*/Cnc_* on the command thread, the
// service operations on callers' threads). The upload holds the accessHardwareMutex one
// transfer piece at a time. The bank-change event is set by the command thread (StartAt)
// and waited for by the update thread.
//
// Name lookup: ProjectionInterface::GetStatus (connected) hides HwAPI::GetStatus (the API
// status) in this class; reach the latter through an HwAPI reference.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "exposure_hw/FormatterStartData.h"
#include "exposure_hw/HwAPI.h"
#include "exposure_hw/HwManagerApis.h"
#include "exposure_hw/ProjectionInterface.h"
#include "exposure_hw/ProjectorCommands.h"
#include "exposure_hw/ProjectorInstructionList.h"
#include "exposure_hw/ProjectorOverlay.h"
#include "strips/RealFifoBufferTempl.h"

// The head's HwManager drives it through ProjectorAPIInterface.
class ProjectorAPI : public ProjectorAPIInterface, public ProjectionInterface {
 public:
  static constexpr int32_t kStartDataCapacity = 128;
  static constexpr uint32_t kMinimumUploadWaitMs = 20000;

  struct Settings {
    uint32_t usedDMDLinesForSBX = 768;
    uint32_t toTopTopLinesOff = 3;
    uint32_t toTopBottomLinesOff = 0;
    uint32_t toBottomTopLinesOff = 1;
    uint32_t toBottomBottomLinesOff = 1;
    uint32_t blackWhiteTestFrequence = 2;
    bool restrictProjectorDataUpload = false;
    uint32_t minStripsUploadBeforeExposure = 3;
    uint32_t usableDMDLines = 768;
    bool rotate180 = false;
  };

  // head 0 or 1; stripFifo and events as HwAPI. Throws what HwAPI and ProjectorHw throw
  // (401, 3801); no thread is left running then. errors go to the command layer.
  ProjectorAPI(int head, ExposureStripFifoInterface* stripFifo, std::shared_ptr<HwEventSet> events,
               MachinePort<ErrorHandler> errors = {});
  ~ProjectorAPI() override;

  // ---- ProjectionInterface ----
  // Status special, then the whole picture; false (nothing shown) when the status change
  // is refused. REQUIRES: image holds 768 lines of 1024 grey pixels.
  bool ShowTestPic(unsigned char* image, unsigned int width, unsigned int height) override;
  bool CancelTestPic() override;
  bool GetStatus() override;  // the ProjectorHw's connected flag

  // ---- HwAPI ----
  bool SetJobID(int32_t id) override;
  bool IsExposing() override;
  bool GetIsActive() override;
  bool ResetForNextExposure() override;
  bool DoPreCondition(EXPOSUREJOBSTRUCT job) override;
  // 810 standby off and the standby picture, 811 trigger counts and standby on, 1130
  // memory test, 10001 standby on, 10002 standby off: each only when the status may turn
  // special (never while an exposure runs); others go to ProjectorHw::ExecuteCommand.
  void ExecuteCommand(uint32_t command) override;
  bool WaitForMinimumUpload(uint32_t timeoutMs) override;
  bool WaitForUploadAllowed(uint32_t timeoutMs) override;
  bool Upd_DoPreCondition() override;
  bool Upd_UpdateStrip(ExposureStrip strip) override;
  bool Upd_DoPostCondition() override;
  bool Cmd_DoPreCondition() override;
  bool Cmd_ExposeStrip() override;
  bool Cmd_IsExposureReady(bool& ready) override;
  bool Cmd_DoPostCondition() override;
  bool Cnc_Stop() override;
  bool Cnc_Clear() override;

  // ---- further operations ----
  ProjectorCommands& GetProjectorCommands() { return *commands_; }
  ProjectorHw& GetProjectorHw() { return commands_->GetProjectorHw(); }
  void PauseUpdate() override;
  void ContinueUpdate() override { GetProjectorHw().ContinueUpdate(); }
  bool RestartFormatter() override;
  bool IsNewFormatter() override { return GetProjectorHw().IsNewFormatter(); }
  // The overlay of the job's plate type for this head (new formatter); reports its own
  // errors (431).
  bool LoadOverlayTable(const EXPOSUREJOBSTRUCT& job);
  bool CalculateOverlayLines(int firstLine, int lineCount, double overlayValue, ProjectorOverlay::LineTable& table,
                             int& largest);

  const Settings& GetSettings() const { return settings_; }
  uint32_t ExposerDebugOptions() const { return debugOptions_.load(); }
  RealFifoBufferTempl<FORMATTERSTARTDATA>& StartDataFifo() { return *startDataFifo_; }
  platform::Event& WriteBankChangeEvent() { return *hWriteBankChange_; }
  ProjectorOverlay& Overlay() { return overlay_; }
  // Tests: called on the update thread after each image unit of a bump strip is uploaded
  // (unit 2, 3, 4 or 1), before the bank is checked.
  void SetUnitUploadedHook(std::function<void(int unit)> hook) { unitUploadedHook_ = std::move(hook); }

 private:
  template <class Body>
  bool Guarded(const char* operation, Body&& body);
  struct UnitResult;
  struct StripUpload;
  enum class Transfer { Done, Cancelled, Short };

  void ReadSettings();
  int DataKind() const;
  bool CancelRequested(const std::string& position);
  bool CancelRequested(int position) { return CancelRequested(std::to_string(position)); }
  Transfer WriteData(int bank, const uint8_t* data, uint32_t total, const std::string& position, bool force = false);
  Transfer WriteZeros(int bank, uint32_t total, const std::string& position, bool force = false);
  Transfer WriteInstructions(int bank, const std::vector<KZ_INSTRUCTION>& list, const std::string& position,
                             bool force = false);
  int WaitForFreeSpace(uint32_t required, bool mainUpload);
  bool QueueRecords(const std::vector<FORMATTERSTARTDATA>& records);
  uint32_t StripTime(const ExposureStrip& strip) const;
  bool MainUpload(ExposureStrip& strip, StripUpload& s, int unit, int unitFirstLine, int unitLineCount, bool last,
                  int units, int memoryFactor, int32_t multi, int bankAtStart, int& progress);
  bool BumpUpload(ExposureStrip& strip, int& progress);
  bool StepAndRepeatUpload(ExposureStrip& strip, int& progress);
  bool ScrollUpload(ExposureStrip& strip);
  void WriteOverlayLog(int unit, int firstLine, int lineCount, const ProjectorOverlay::LineTable& table);
  std::string KeyName() const { return HeadName(); }

  std::unique_ptr<ProjectorCommands> commands_;
  std::unique_ptr<RealFifoBufferTempl<FORMATTERSTARTDATA>> startDataFifo_;
  std::unique_ptr<platform::Event> hWriteBankChange_;
  Settings settings_;
  ProjectorOverlay overlay_;
  std::atomic<uint32_t> debugOptions_{0};
  std::function<void(int)> unitUploadedHook_;
  uint32_t stripConnectionLosses_ = 0;  // the board's connection losses when the strip started
};
