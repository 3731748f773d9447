// ScrollingExposureHead: the exposure head that exposes a plate strip by strip while it
// scrolls along Y. It owns the head's HwManager with its four hardware APIs (trigger
// card, projector, XY drive, focus), its deployer thread with the channels to it (the
// four actor FIFOs to those APIs and the named events, DeployerChannels), the ring of ten
// exposure-strip slots it hands to the ImageJudge (StripSlotRing) and its exposure
// settings (ScrollingHeadSettings).
//
// Construction (head 0 or 1): the ExposureHead base, the FIFOs ("FirstHead\Trigger" ...),
// the HwManager, the settings (a missing "MinDistanceToFix[um]" throws 402 FATAL; every
// other missing value is written back with its default and reported), the head logic at
// start-up (supply on: connect; off with "AutoStartHeadLogic[bool]": switch on), the
// registration with both judges (their refusals pass unchanged) and, last, the deployer
// thread. A failed construction leaves no thread behind.
//
// Threads: the machine's thread builds and deletes the head; GUI and machine threads
// switch the head logic (serialised by the head-logic lock), move, switch the shutter
// and show test pictures on their own threads. The strip services (exposure parameters,
// strip geometry, focus-fix signals) run on the caller's thread without a lock: the job
// preparation passes the job record it owns, the judges work on the slots of the head's
// deployer. The error code is set by compare-exchange from 0, so the first code wins.
//
// Destruction: hShutDownReq, then up to 2000 ms for the deployer; one that does not end
// is reported and let go with its own state. Then both judges forget the head.
#pragma once
#include <array>
#include <functional>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>
#include "app/JobRecords.h"
#include "exposure_hw/HwManager.h"
#include "exposure_hw/XYDriverHw.h"
#include "heads/DeployerChannels.h"
#include "heads/ExposureHead.h"
#include "heads/MotionProfile.h"
#include "heads/ScrollingHeadSettings.h"
#include "heads/StripSlotRing.h"
#include "heads/judges/JobJudgeHeadInterface.h"
#include "platform/Event.h"
#include "strips/ExposureStrip.h"
#include "strips/jobfiles/TextRasterizer.h"
#include "strips/RealFifoBufferForExposureStrips.h"
#include "trigger_focus/FocusAPI.h"

class DataStripFifo;
class HeadDataRecord;
class ImageJudge;
class ParameterTable;
class ProjectorAPI;
class SetPosJudge;
class TriggerCommands;

// What a scrolling head takes besides the machine's parts; tests shorten the bounds.
struct ScrollingHeadParts {
  ExposureHeadSeams seams;
  SetPosJudge* setPosJudge = nullptr;  // null: not registered, moves are not judged
  ImageJudge* imageJudge = nullptr;    // null: not registered
  HwManager::Bounds hwBounds;
  FocusAPI::Options focus;
  XYDriverHw::WaitBounds xyBounds;
  int64_t deployerEndMs = 2000;
  // Makers that replace the head's own hardware APIs (tests); an empty one keeps the head's.
  HwManagerApiFactory apis;
  // The texts of the job information drawn under ExposerDebugOptions bit 0; empty: the
  // writer's default rasterizer.
  std::function<std::unique_ptr<TextRasterizer>()> jobInfoRasterizer;
};

class ScrollingExposureHead : public ExposureHead, public JobJudgeHeadInterface {
 public:
  static constexpr int64_t kShutterWaitMs = 1000;
  static constexpr int64_t kPositionWaitMs = 30000;
  static constexpr int64_t kWarmupResetOnMs = 1000;
  static constexpr int64_t kWarmupResetOffMs = 500;
  static constexpr int64_t kCalibrationWaitMs = 1000;
  static constexpr int64_t kLaserSwitchWaitMs = 500;
  static constexpr uint32_t kDebugAllUsableLines = 0x1000;
  static constexpr uint32_t kDebugJobInfo = 0x1;

  // REQUIRES: io, flatbed, supply and the judges outlive the head. Throws as the header says.
  ScrollingExposureHead(int head, IOEngine& io, FlatbedPinsInterface* flatbed, OneWireSupply* supply,
                        ScrollingHeadParts parts = {});
  ~ScrollingExposureHead() override;

  // ---- slots ------------------------------------------------------------------------------
  int PositionThreadRoutine() override;
  void SetFocusFixSignals();
  bool IsProjectorReady() override;
  void SetMotorPower(bool on) override;
  void SwitchHeadLogic(bool on) override;
  void SwitchHeadElectronics(bool on) override;
  // The target is judged as a candidate; only an accepted move becomes requestedPosition.
  // 419 FATAL "Collision possible" when refused; the drive's own errors pass.
  void SetPosition(POSITIONSTRUCT& target, int judgeMode, bool wait) override;
  bool WaitPosition(int timeoutMs) override;
  bool SetErrorCode(int32_t code) override;
  // Probes only: requestedPosition stays.
  bool CheckPosition(int32_t x, int32_t y, int32_t judgeMode) override;
  bool CheckPosition(int32_t positionId, int32_t judgeMode) override;
  int32_t GetDefaultExposureSpeed() override;
  void CloseShutter(int32_t close, int32_t test) override;
  void ShowTestPic(const uint8_t* bits) override;
  void ShowTestPicForCamera(const uint8_t* bits) override;
  void CancelTestPicture() override;
  bool IsProjectorConnected() override { return IsProjectorReady(); }
  bool GetAutoStartHeadLogic() override { return autoStartHeadLogic_.load(); }

  // ---- what the machine's health watch and status read ----------------------------------
  // The "LampTemp" and "DMDTemp" sensors: their level checks and readings.
  int CheckLampTempLevel() override;
  int CheckDMDTempLevel() override;
  int CheckLampFanLevel(int fan) override;
  float GetLampTemp() override;
  float GetDMDTemp() override;
  // The head logic answers (the projector's status).
  bool IsReady() override { return IsProjectorReady(); }
  // The Y axis in head coordinates, from the last reading.
  int32_t GetYPosition() override;
  // The focus controller's mode; 3 without focus control.
  int32_t GetFocusState() override;
  // While the head exposes its hardware manager holds the job.
  bool HasHardwareJob() override { return ExposureHead::IsExposing(); }
  uint32_t GetCalibrationIntervalSec() override { return static_cast<uint32_t>(GetCalibrationInterval()); }
  // A service command with its value for the focus control; 422 FATAL
  // "ScrollingExposureHead::ExecuteFocusCmd" thrown without one or when it refuses.
  void FocusCommand(int32_t command, int32_t value) override;
  // A head command for the hardware APIs (1014: log the light level; 803, 804, 805: the
  // trigger card's reset steps); the value is not used by these. Throws 422 FATAL
  // "ScrollingExposureHead::ExecuteCommand" while the hardware manager lacks its APIs.
  void HeadCommand(int32_t code, int32_t value) override;
  // 0: X, 1: Y.
  void SetAxisPower(int32_t axis, bool on) override;

  // Calibrates the trigger card's position counter against the Y servo; 446 FATAL when
  // the axes are not ready.
  bool CalibrateTriggerlogic();
  // The connect delay (through the pacer), the focus controller on, the formatter connected.
  void ConnectHeadLogic();

  // ---- service commands (ScrollingExposureHeadCommands.cpp) ------------------------------
  // The numbered commands of the machine and the GUI's service functions. Unknown numbers
  // are reported (10000 FATAL) and answered false. Errors of the APIs and drives pass to
  // the caller (4713 answers false instead); 1010 on a lamp head without a machine or
  // cooler throws 1802 FATAL "Cooler failure.". Run on the caller's thread; 813 blocks
  // until another caller sends 814.
  // data: the ParameterTable of 4713 or the FocusConfigTable of 5730; others ignore it.
  bool ExecuteCommand(int32_t command, HeadDataRecord* data);
  // 1001 status text of the trigger card (text: the selection in, the status out); 1002
  // and 1004 append the trigger card's and the drives' status to the exposure status log
  // under the status lock; 1012 and 1013 (de)activate a laser module, the text a whole
  // decimal number, -1 (all) or 0 to 19 (anything else answers false, nothing changes).
  bool ExecuteStatusCommand(int32_t command, std::string& text);
  // 1495 / 1496: both axes' motor tables offline / online; 4711: the table of the drive the
  // record's axis selects saved. False for an unknown number or an axis this head lacks.
  bool ExecuteMotorCommand(int32_t command, ParameterTable& record);
  // 1494: row a of the selected drive set to the value text b; 4712: its table saved as
  // the file b. False for an unknown number, a wrong axis or a row the drive lacks.
  bool ExecuteMotorCommand(int32_t command, int32_t a, const std::string& b, ParameterTable& record);
  // The focus forwarders need the head logic: without it 422 FATAL is reported and nothing
  // is sent (ExecuteFocusCmd answers false).
  void SetFocusConfig(uint32_t index, uint32_t value);
  bool ExecuteFocusCmd(uint32_t code, uint32_t value);
  int32_t GetFocusStatus();
  // "AutoStartHeadLogic[bool]" under "Heads\" written and taken.
  void SetAutoStartHeadLogic(bool on);

  // ---- deployer thread -------------------------------------------------------------------
  // The deployer's body: waits for hStartConsumer (a job) or hShutDownReq (its end), runs
  // the job's strip loop and its end steps. Returns 0.
  virtual int ConsumerThreadRoutine();
  // Hands slot stripIndex to the four actor FIFOs (nothing once the job has ended).
  // Throws 2029 FATAL for a bad index or direction, 415 FATAL when all four refuse.
  void FillActorFifos(uint32_t stripIndex);
  // Deploys the strip at actPositionStripIndex when the judge released it (and the
  // lead-in strip of slot 5 before a FIRST strip); log may be null.
  bool DeployStrip(std::ostream* log);
  void UpdateStripPositionType();
  // False (428 is the caller's) with 1326 WARNING when d lies beyond MotorX "Max[um]".
  bool CheckStripInDrivingArea(const DataStrip& d);
  void SendStripToViewer(const ExposureStrip& strip);

  // ---- exposure of one job ------------------------------------------------------------------
  // The machine's exposure thread: prepares the head for job and starts its exposure
  // watch and pre-condition thread. Throws 402 (no "ExposerDebugOptions"), 404 (null
  // imageFifo, after the job ids are set) and 401 when the deployer has ended or a
  // per-job thread cannot be made (what was started is stopped first).
  void DoPreCondition(EXPOSUREJOBSTRUCT job, DataStripFifo* imageFifo);
  void WaitForPreConditionThread();
  void StartExposure();
  // Mean X feed in um/s; 0xFFFFFFFF when not exposing or when the head does not move.
  uint32_t GetExposureFeedRate();
  void FinishExposure();
  // Selection 0/8 first head only, 1/9 second head only, else both.
  void EndExposure(int32_t selection) override;
  void WaitForEndExposure() override;
  // Percent of the job's width passed; -1 when not exposing, 0 for a zero-width job.
  float GetExposureProgress();
  // The machine's cancel: the hardware's cancel (2033 when no code is kept), then the
  // deployer's running job ends.
  void SignalWakeUp() override;
  // "EXPOSUREREADY<head>": the event the machine publishes for this head.
  std::string ExposureReadyName() const;
  bool HasDeployerEnded() const { return deployerEnded_.load(); }

  // ---- exposure parameters and strip geometry ---------------------------------------------
  void InitHeadParamsForJob(EXPOSUREJOBSTRUCT& job) override;
  void SetSpeed(EXPOSUREJOBSTRUCT& job, int32_t speed) override;
  uint16_t CalculateUsedDMDLinesForScrolling(double light);
  int32_t CalculateSpeedUpDistance(int32_t speed) override;
  int32_t GetDefaultJumpSpeed();
  void SetStripExposureParams(int32_t stripIndex);
  void CalculateStripPositions(ExposureStrip& strip);
  void AdjustSteppingRange(DataStrip& d, int32_t stripIndex);
  void AddPositionDataStrip(int32_t stripIndex, int32_t yStart, int32_t yEnd, bool atFront);
  void ExpandExpStrip(int32_t stripIndex, int32_t newMinY, int32_t newMaxY);
  void BuildBlindStrip(int32_t x, int32_t yStart, int32_t yEnd, double pitch, int32_t stripIndex);
  bool CheckSpecialArea(int32_t x, int32_t& yLow, int32_t& yHigh);
  bool LookForNonSpecialArea(int32_t& x, int32_t& yMin, int32_t& yMax);
  int32_t GetDrivingTime(ExposureStrip& strip, int32_t yFrom, int32_t yTo);
  void SetLaserFlags();

  // The job the strip services and moves work on (the job preparation sets it).
  void TakeJob(const EXPOSUREJOBSTRUCT& job);
  EXPOSUREJOBSTRUCT& Job() { return job_; }
  PLATETYPEBLOCK& HeadBlock(EXPOSUREJOBSTRUCT& job) { return job.plateTypeBlock[GetHead() == 1 ? 1 : 0]; }

  // ---- the job allocation's view (JobJudgeHeadInterface) ------------------------------------
  int GetHead() const override { return ExposureHead::GetHead(); }
  RECT GetDrivingArea() const override { return ExposureHead::GetDrivingArea(); }
  RECT GetHeadSizeRect() const override;
  int32_t GetFocusSensorPositionX() const override { return ExposureHead::GetFocusSensorPositionX(); }
  int32_t GetFocusSensorPositionY() const override { return ExposureHead::GetFocusSensorPositionY(); }
  int32_t GetFocusSensorToleranceX() const override { return ExposureHead::GetFocusSensorToleranceX(); }
  int32_t GetFocusSensorToleranceY() const override { return ExposureHead::GetFocusSensorToleranceY(); }
  int32_t GetBorderTolerance() const override { return ExposureHead::GetBorderTolerance(); }

  // ---- members other parts read -------------------------------------------------------------
  HwManager& GetHwManager() { return *hwManager_; }
  // The strip slots and their roles, which the deployer and the image judge work on.
  StripSlotRing& Slots() { return slots_; }

  // The exposure settings read when the head was built.
  const ScrollingHeadSettings& Settings() const { return settings_; }
  bool GetHeadLogicResetWhileWarmup() const { return headLogicResetWhileWarmup_; }
  bool IsHeadLogicOn() const { return headLogicOn_.load(); }
  MotionProfile& GetLaserRampProfile() { return laserRamp_; }
  // With dynamic laser power: the laser-ramp profile takes the Y drive's jerks and
  // acceleration limits (a drive that is not a CAN drive leaves the profile as it is).
  void TakeLaserRampLimits();
  ProjectorAPI* GetProjectorApi() const { return projectorApi_; }
  FocusAPI* GetFocusApi() const { return focusApi_; }
  // The actor FIFOs and the named events of the deployer.
  DeployerChannels& Channels() { return channels_; }
  // (module, text) rows written into the thread-status names at construction.
  const std::vector<std::pair<std::string, std::string>>& ThreadStatusNames() const { return threadNames_; }
  bool IsDeployerRunning() const { return deployerRunning_.load(); }

 private:
  void StartHeadLogic();
  void DisconnectHeadLogic();
  // One job of the deployer: the strip loop and the job's end steps.
  void RunDeployerJob();
  // The strip loop of one job (steps 3 to 6 of a job).
  void RunStripLoop(std::ostream* log, bool& cancelled);
  // The job ends with code (the head's error code): the deployer stops, a partner waiting
  // at the rendezvous goes on.
  void EndJobByError(int32_t code);
  // One CheckMove and, unless the job holds no data yet, the deployment it releases.
  void JudgeAndDeploy(std::ostream* log, bool& continueJob, bool& jobDataDeployed);
  int PreConditionThreadRoutine();
  int ExposureWatchRoutine();
  void SetExposureReady();
  int32_t IndividualSpeed(const DataStrip& d);
  int EndOfExposureRoutine();
  // Starts one per-job thread into slot (the handle of an earlier one is closed first);
  // false when it cannot be made.
  bool StartJobThread(std::unique_ptr<platform::Thread>& slot, const char* name, int (ScrollingExposureHead::*body)());
  void JoinJobThread(std::unique_ptr<platform::Thread>& slot);
  void SwitchSupply(bool on);
  bool IsSupplyOn();
  TriggerCommands* Trigger();
  void ThrowWhileExposing(const char* text);
  // The steps both test pictures share: refused while exposing, shutter open, shown.
  void ShowPicture(const uint8_t* bits);
  bool HwComplete() const;
  void HwCommand(uint32_t command);
  void ReportMotorCode(LinearMotor& axis, const char* axisText, const char* after);
  // The hardware manager's command and its answer; false (reported) while APIs are missing.
  bool HwCommandAnswer(uint32_t command);
  void SwitchLightOff();
  void SwitchLightOn();
  void CheckLaserReset();
  void WriteLampLogLine();
  void WriteTriggerStatus(std::string& text);
  void WriteMotorStatus();
  bool ChangeModule(int32_t command, const std::string& text);
  // The drive a motor-table record's axis names on this head (1, 2: X and 3: Y on the first
  // head, 4: Y on the second); null for any other.
  LinearMotor* AxisOfRecord(int32_t axis);

  DeployerChannels channels_;
  std::atomic<bool> deployerRunning_{false};
  std::atomic<bool> deployerEnded_{false};
  std::atomic<bool> skipJob_{false};  // the pre-condition failed: the deployer only ends the job
  bool lastGetCancelled_ = false;  // deployer only
  std::unique_ptr<HwManager> hwManager_;
  std::recursive_mutex headLogicMutex_;
  std::recursive_mutex statusMutex_;
  std::atomic<bool> autoStartHeadLogic_{false};
  bool headLogicResetWhileWarmup_ = false;
  ScrollingHeadSettings settings_;
  std::atomic<DataStripFifo*> imageFifo_{nullptr};
  StripSlotRing slots_;
  MotionProfile laserRamp_{1600, 1600, 1.0};

  const ScrollingHeadParts parts_;
  IOEngine& io_;
  EXPOSUREJOBSTRUCT job_;
  std::atomic<bool> headLogicOn_{false};
  ProjectorAPI* projectorApi_ = nullptr;  // owned by the HwManager
  FocusAPI* focusApi_ = nullptr;
  XYDriverAPI* xyDriverApi_ = nullptr;
  std::vector<std::pair<std::string, std::string>> threadNames_;
  bool registeredImageJudge_ = false;
  bool registeredSetPosJudge_ = false;
};
