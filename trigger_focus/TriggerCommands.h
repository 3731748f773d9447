// TriggerCommands: the trigger-card command layer of one exposure head. Reads the card
// configuration under "Heads\<head>\Trigger\", owns the card command object of the
// configured type (TR8 0, TR 1, FPGA 16) and dispatches every operation on it; keeps
// the head's instruction list (instructionMask + 1 slots) that the trigger hardware API
// fills per strip and uploads in chunks.
//
// A full list appends nothing: AddInstruction answers false and sets ListOverflowed(),
// which stays set until the list is emptied (reset, or the last chunk uploaded). The
// sequence builders (AddTriggersFor..., AddFormatterPulse) append all their
// instructions or none.
//
// Threads: the hardware API's update thread builds and uploads, its command thread
// triggers and resets, GUI command threads run the service tests and the status text.
// No lock is taken; the service-test run flags are process-wide atomics, and so is what
// the software-trigger bound is made of (the update thread notes it, the others read it).
// Every poll and sleep goes through the pacer, so an exit request ends a waiting thread.
//
// The software-trigger bound. A pending software trigger is taken when the card reaches
// its instruction, after the waits before it: a move of its head (the move to a strip's
// start, the scroll, the X step), the other head's card at a card synchronisation, the
// timed waits after a strip. So a wait for it lasts, in clock time, at most
//   margin + M(own) + T + (two heads at the index: M(partner) + T)
// where M(head) = the longer of the head's driving-area diagonal and the longest strip
// move of the job, at the slowest speed of the job's strips (at most the positioning
// speed), plus a tenth for the drive's speed variation; T = the job's longest timed
// waits after a strip. Only past that does the card count as one that never takes it.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/Geometry.h"
#include "app/JobIDContainer.h"
#include "app/interfaces/HeadSource.h"
#include "app/interfaces/MachinePort.h"
#include "strips/FlagList.h"
#include "platform/DrivePacer.h"
#include "platform/Waitable.h"
#include "trigger_focus/triggercard/FpgaCardCommands.h"
#include "trigger_focus/triggercard/Tr8CardCommands.h"
#include "trigger_focus/triggercard/TrCardCommands.h"
#include "trigger_focus/triggercard/TriggerCardFormats.h"

class ExposerDebugOptionsInterface;
class PosConvertInterface;

// The values of the head's test-move parameters the evaluation writes to its log.
struct TestTriggerParameters {
  int32_t stepSize = 0;
  int32_t triggerDistance = 0;
  int32_t speed = 0;
};

// What ends a software-trigger wait early: cancel (null: none) when signalled (an
// auto-reset event is consumed); starving (empty: never), asked at the bound, true when
// the head's strips ran out, so the caller names the producer instead of the card.
struct SoftwareTriggerWatch {
  platform::Waitable* cancel = nullptr;
  std::function<bool()> starving;
};

class TriggerCommands : public JobIDContainer {
 public:
  // What a software-trigger wait allows beyond the moves and waits the card waits for.
  static constexpr int64_t kSoftwareTriggerMarginMs = 10000;
  static constexpr int64_t kPollMs = 10;
  // Results of SoftwareTrigger and WaitSoftwareTriggerFree below 0.
  static constexpr int32_t kTriggerStuck = -1;      // still pending at the bound
  static constexpr int32_t kTriggerCancelled = -2;  // the cancel came first; nothing reported
  static constexpr int32_t kTriggerStarving = -3;   // at the bound with the head starving; not reported
  static constexpr uint32_t kLastStep = 0x20;  // positionType: last strip of a pass

  // Instruction kinds of AddInstruction.
  enum Kind : int32_t {
    kPositionLE = 0,
    kPositionGE = 1,
    kPositionZLE2 = 2,
    kPositionZLE3 = 3,
    kTimeRelative = 4,
    kTimeAbsolute = 5,
    kMaskA = 6,
    kMaskB = 7,
    kSoftTrigger = 8,
    kSoftEnable = 9,
    kHold = 10,
    kHoldLastOutput = 11,
  };

  struct Options {
    platform::DrivePacer* pacer = nullptr;  // null: the default pacer
    int64_t softwareTriggerMarginMs = kSoftwareTriggerMarginMs;  // the bound's margin
    // The machine's heads, for the driving area the trigger positions are checked
    // against; default: no machine, no check.
    MachinePort<HeadSource> heads;
  };

  // Reads the registry, opens and resets the card. Throws Error 4108 FATAL when the card
  // cannot be opened.
  TriggerCommands(int32_t head, PosConvertInterface* positionConverter);
  TriggerCommands(int32_t head, PosConvertInterface* positionConverter, const Options& options);
  ~TriggerCommands() override;
  TriggerCommands(const TriggerCommands&) = delete;
  TriggerCommands& operator=(const TriggerCommands&) = delete;

  bool SetJobID(int32_t id) override { return JobIDContainer::SetJobID(id); }

  // Card.
  void ResetCard(uint32_t startSlot, int32_t debugDelta);
  void ResetCardWithLaser(uint32_t startSlot, int32_t debugDelta);
  void StopCard();
  void GetPositionOffset(int32_t positionUm);
  bool GetOffsetRead() const { return offsetRead_; }

  // Instruction list.
  bool AddInstruction(int32_t kind, int32_t parameter, uint32_t outputs);
  int32_t UploadInstructions(bool verify);
  void SetLastOutputBits(uint32_t value, uint32_t mask);
  uint32_t GetLastOutput() const;
  uint32_t GetTicks(double ms) const;
  int32_t GetCount() const { return count_; }
  int32_t GetUploaded() const { return uploaded_; }
  int32_t GetCapacity() const { return static_cast<int32_t>(instructionMask_) + 1; }
  bool ListOverflowed() const { return overflowed_; }
  // Empties the list without uploading it (a refused strip).
  void DiscardList() { ClearList(); }
  // The slot at index in the card's format (TR8/FPGA, TR); null for the other format.
  const triggercard::Tr8Instruction* Tr8Slot(int32_t index) const;
  const triggercard::TrInstruction* TrSlot(int32_t index) const;

  // Triggers and state. SoftwareTrigger answers 0 (or, without waitConsumed, whether
  // the bit was set already); kTriggerStuck when the card kept a trigger pending past
  // SoftwareTriggerBoundMs (4108 FATAL reported), kTriggerStarving when starving held
  // then (nothing reported), kTriggerCancelled on the cancel.
  int32_t SoftwareTrigger(bool waitConsumed, const SoftwareTriggerWatch& watch = {});
  // Polls every pollMs until no software trigger is pending: 0, kTriggerCancelled, or
  // kTriggerStuck at the bound (nothing reported; the caller says what it waited for).
  int32_t WaitSoftwareTriggerFree(int64_t pollMs, platform::Waitable* cancel);
  // The bound of one software-trigger wait in clock ms (see the top of this header).
  int64_t SoftwareTriggerBoundMs() const;
  // A move the job's card will wait for: lengthUm at speedUmPerS (the drive's speed). A
  // length or speed that is not finite or not above 0 is not taken.
  void NoteMove(double lengthUm, double speedUmPerS);
  bool IsSWTriggerWaiting();
  bool GetIsActive() const;
  int32_t GetPosition();
  bool CheckHandshakeInputs();
  void PauseUpload();
  void RearmDrivingAreaWarning() { drivingAreaReported_ = false; }
  void SetFpgaGlobalMode(uint32_t value);

  // Handshake sequences.
  int32_t AddTriggersForPreCondition(int32_t headsAtIndex);
  int32_t AddFormatterPulse();
  int32_t AddTriggersForCardSync();
  int32_t AddTriggersForHandshakePreExposure(int32_t headsAtIndex, int32_t fileKind, int32_t positionType);
  // openingPulse (a LASTSTEP strip only): the strip's opening formatter pulse, placed after
  // the start's two software triggers. A LASTSTEP strip's hand-over before it waits for
  // nothing, so a pulse there reaches the board before the host has started its run.
  int32_t AddTriggersForHandshakePostExposure(int32_t headsAtIndex, int32_t fileKind, int32_t positionType,
                                              double waitAfterExpose, double waitAfterXStep,
                                              bool openingPulse = false);
  int32_t AddTriggersForFrameExposure(double frame1, double frame2, double frame3);

  // Scroll lines of a strip (the strip's list). SetScrollParam keeps the line form for
  // the lines that follow; it answers false for a speed that gives no line period (0 or
  // less), the lines then without ticks. The position waits refuse a position whose tenths are not
  // finite or do not fit 32 bits: nothing is appended and PositionRefused() stays set
  // until ClearPositionRefused().
  void SetDebugOptions(ExposerDebugOptionsInterface* options) { debugOptions_ = options; }
  uint32_t GetDebugOptionWord() const;
  bool SetScrollParam(double duty, double pitch, int32_t speed, int32_t direction, int32_t fileKind);
  // The triggers appended (0 when the list had no room for all of them).
  int32_t AddTriggersForExposeScrollLine(double position, int32_t fileKind);
  void CheckTriggerPosition(double position);
  int32_t AddPositionTrigger(double position);
  void ApplyZFFlag(const FlagListEntryStruct* entry);
  bool PositionRefused() const { return positionRefused_; }
  void ClearPositionRefused() { positionRefused_ = false; }
  double GetLeadOffset() const { return leadOffset_; }
  double GetTrailOffset() const { return trailOffset_; }
  double GetLinePitch() const { return linePitch_; }
  uint32_t GetOnTicks() const { return onTicks_; }
  uint32_t GetOffTicks() const { return offTicks_; }
  // The code of the card write that failed in the last UploadInstructions, 0 when none did.
  int32_t GetUploadError() const { return uploadError_; }
  // Releases an upload held by PauseUpload (PCI cards; nothing on the FPGA card).
  void ContinueUpload();

  // Test triggers, service tests and the status text.
  bool StartPositionTestTrigger(int32_t fromUm, int32_t toUm, int32_t distanceUm);
  bool PrepareTimeTestTrigger(double durationMs, double periodMs);
  bool StartTestTrigger();
  bool EvaluateTestTrigger(const TestTriggerParameters& parameters);
  void RunCardTest(int32_t code);
  bool GetStatusText(std::string& text);
  int32_t GetTestFirstSlot() const { return testFirstSlot_; }
  int32_t GetTestLastSlot() const { return testLastSlot_; }

  // Members the strip list reads and sets.
  int32_t GetCardType() const { return cardType_; }
  int32_t GetHead() const { return head_; }
  bool timeBased = false;
  bool GetSyncBetweenStrips() const { return syncBetweenStrips_; }
  bool GetSimpleHandshake() const { return simpleHandshake_; }
  uint32_t GetMinPulseTicks() const { return minPulseTicks_; }
  uint32_t GetMinPauseTicks() const { return minPauseTicks_; }
  uint32_t GetInstructionMask() const { return instructionMask_; }
  PosConvertInterface* GetPositionConverter() const { return positionConverter_; }
  bool IsDrivingAreaReported() const { return drivingAreaReported_; }
  void SetDrivingAreaReported() { drivingAreaReported_ = true; }

  Tr8CardCommands* GetTr8Card() const { return tr8Card_.get(); }
  FpgaCardCommands* GetFpgaCard() const { return fpgaCard_.get(); }
  TrCardCommands* GetTrCard() const { return trCard_.get(); }

  // The looping service tests' run flags, shared by both heads.
  static std::atomic<bool> servoTestRunning;
  static std::atomic<bool> cardTestRunning;
  static std::atomic<bool> formatterTestRunning;

 private:
  // f(card) on the TR8-format card (TR8 or FPGA).
  template <class F>
  decltype(auto) OnTr8Format(F&& f) const {
    if (tr8Card_) return f(*tr8Card_);
    return f(*fpgaCard_);
  }
  bool IsTr() const { return trCard_ != nullptr; }
  uint32_t ControlRegister() const { return IsTr() ? uint32_t{triggercard::TR_CONTROL} : uint32_t{triggercard::TR8_CONTROL}; }
  uint32_t IoRegister() const { return IsTr() ? uint32_t{triggercard::TR_ACTUAL_IO} : uint32_t{triggercard::TR8_ACTUAL_IO}; }
  int32_t ReadRegister(uint32_t number, uint32_t& value);
  int32_t WriteRegister(uint32_t number, uint32_t value);
  int32_t ReadMemory(std::span<uint32_t> buffer, uint32_t wordIndex);
  int32_t WriteMemory(std::span<const uint32_t> buffer, uint32_t wordIndex);
  bool SetControlBit(uint32_t bit);
  bool ClearControlBit(uint32_t bit);
  bool Simulation() const { return !GetIsActive(); }
  std::string HeadKey() const;

  void ReadConfiguration();
  // minPulseTicks and minPauseTicks from the card.
  void ReadMinTicks();
  void OpenCard(bool simulation, bool logActivity, bool logAllTrigger, int32_t indexPin);
  void ResetTr8Format(uint32_t startSlot, int32_t debugDelta, uint32_t outputs);
  void ResetTr(uint32_t startSlot, int32_t debugDelta);
  void ResetTrWithLaser(uint32_t startSlot, int32_t debugDelta);
  void ClearList();
  // A test-trigger slot (TR card: fields A = 2, B = 0).
  bool AddTestInstruction(int32_t kind, int32_t parameter, uint32_t outputs);
  // Runs append; when any instruction of it was refused, the list and the last output
  // word are as before. True when everything was appended.
  template <class F>
  bool AllOrNothing(F&& append);
  void Report4830(const char* format, int32_t value);
  // tenths(y) into counts; false (PositionRefused) when they are not finite 32-bit.
  bool Tenths(double y, int32_t& counts);
  void ReportDrivingArea(double position, bool below);

  // Service tests.
  void ServiceStep(const char* text);
  void WriteIo(uint32_t value, bool bothHeadsOnFpga = false);
  bool Sleep(int64_t ms, const std::atomic<bool>* runFlag = nullptr);
  void MemoryTest();
  void StatusTr8(std::string& text, uint32_t selection);
  void StatusTr(std::string& text, uint32_t selection);

  const int32_t head_;
  PosConvertInterface* const positionConverter_;
  platform::DrivePacer& pacer_;
  const int64_t softwareTriggerMarginMs_;
  const MachinePort<HeadSource> heads_;
  std::unique_ptr<Tr8CardCommands> tr8Card_;
  std::unique_ptr<FpgaCardCommands> fpgaCard_;
  std::unique_ptr<TrCardCommands> trCard_;
  std::vector<triggercard::Tr8Instruction> tr8List_;
  std::vector<triggercard::TrInstruction> trList_;
  uint32_t instructionMask_ = 0;
  int32_t count_ = 0;
  int32_t uploaded_ = 0;
  bool overflowed_ = false;
  uint64_t refusals_ = 0;
  int32_t testFirstSlot_ = 0;
  int32_t testLastSlot_ = 0;
  int32_t cardType_ = triggercard::kCardTypeTR8;
  bool offsetRead_ = false;
  std::atomic<bool> drivingAreaReported_{false};
  bool syncBetweenStrips_ = true;
  int32_t waitAfterSyncMs_ = 0;
  uint32_t minPulseTicks_ = 0;
  uint32_t minPauseTicks_ = 0;
  bool simpleHandshake_ = false;
  int32_t resetRepeats_ = 0;

  // What the software-trigger bound is made of, for the job of the last pre-condition
  // list: the driving-area diagonals (0: no machine), the longest strip move and the
  // slowest speed noted, the longest timed waits after a strip, two heads at the index.
  void StartTriggerBound(bool twoHeads);
  double DrivingDiagonalUm(int head) const;
  std::atomic<double> ownDiagonalUm_{0.0};
  std::atomic<double> partnerDiagonalUm_{0.0};
  std::atomic<double> longestMoveUm_{0.0};
  std::atomic<double> slowestSpeedUmPerS_{0.0};  // 0: none noted, the positioning speed
  std::atomic<double> timedWaitsMs_{0.0};
  std::atomic<bool> twoHeads_{false};

  // The scroll lines' form (SetScrollParam).
  ExposerDebugOptionsInterface* debugOptions_ = nullptr;
  int32_t scrollDirection_ = 0;
  double leadOffset_ = 0.0;
  double trailOffset_ = 0.0;
  uint32_t onTicks_ = 0;
  uint32_t offTicks_ = 0;
  double linePitch_ = 0.0;
  int32_t triggersPerLine_ = 1;
  bool positionRefused_ = false;
  int32_t uploadError_ = 0;
  // The head's Y driving area in motor micrometres, taken at the first check that finds
  // the head; the head's own limits for the report.
  bool drivingAreaKnown_ = false;
  double drivingMinY_ = 0.0;
  double drivingMaxY_ = 0.0;
  int32_t headMinY_ = 0;
  int32_t headMaxY_ = 0;
};

template <class F>
inline bool TriggerCommands::AllOrNothing(F&& append) {
  const int32_t start = count_;
  const uint32_t last = GetLastOutput();
  const uint64_t refusals = refusals_;
  append();
  if (refusals_ == refusals) return true;
  count_ = start;
  SetLastOutputBits(last, 0xFFFFFFFFu);
  return false;
}
