// SetPosJudge: the one judge that every move of an exposure head, of a flatbed pin and
// of a loader asks first. Heads, flatbeds, automation parts and the external pre-bump
// register themselves (none is owned; each must unregister, or the machine's
// initialisation must Reset the judge, before it goes away). It answers whether a move
// is free of collisions, reporting the reason when it is not. "ExposerMode" forbids every
// loader move while the machine exposes. WaitForAllHeads lets the XY drives of two heads
// start a strip together.
//
// Reports (with report set): 1307 for refused moves (texts as below), 1313 for an
// automation part in the way, 1305 FATAL for a list entry that is missing, 1300 WARNING
// for a second registration, 1311/1312 INFO for registrations, 2029 DEBUG for the mode.
//
// Threads: checks come from the heads', XY drives', automations' and flatbed's threads;
// one recursive lock serialises every check, the registrations, Reset and SetExposerMode.
// WaitForAllHeads does not take it.
#pragma once
#include <cstdint>
#include <mutex>
#include <vector>
#include "app/Geometry.h"
#include "app/MachineRecords.h"
#include "app/interfaces/SetPosJudgeInterface.h"
#include "heads/judges/PairRendezvous.h"

class AutomationMovingObjectInterface;
class ExposureHead;
class ExternalPreBumpInterface;
class FlatbedPinsInterface;
struct FlatbedPin;

class SetPosJudge : public SetPosJudgeInterface {
 public:
  static constexpr int64_t kWaitForAllHeadsMs = 30000;
  static constexpr int32_t kLoaderToleranceUm = 1000;

  // What CheckHeadMove does with an accepted candidate target.
  enum class Candidate { Store, Probe };

  SetPosJudge();
  ~SetPosJudge() override = default;
  SetPosJudge(const SetPosJudge&) = delete;
  SetPosJudge& operator=(const SetPosJudge&) = delete;

  // Appends the object; one already listed throws 1300 WARNING ("SetPosJudge::
  // RegisterMovingObject(ExposureHead)" with the head's job ids, "ImageJudge::
  // RegisterMovingObject(Flatbed)", "RegisterAutomationObject").
  void RegisterMovingObject(ExposureHead& head);
  void RegisterMovingObject(FlatbedPinsInterface& flatbed);
  void RegisterAutomationObject(AutomationMovingObjectInterface& object);
  // Stores the unit (replacing an earlier one).
  void RegisterExternalBump(ExternalPreBumpInterface& bump);
  // Takes the object out of its list; nothing when it is not listed.
  void UnregisterMovingObject(ExposureHead& head);
  void UnregisterMovingObject(FlatbedPinsInterface& flatbed);
  void UnregisterAutomationObject(AutomationMovingObjectInterface& object);
  void UnregisterExternalBump(ExternalPreBumpInterface& bump);

  // SetPosJudgeInterface. Reset: ExposerMode off, all lists and the pre-bump forgotten,
  // the rendezvous started afresh.
  void Reset() override;
  // False, after 1313 FATAL "\"<name>\" is not in a safe condition for moving the
  // exposure head!" (when report), when an automation part is in the way.
  bool CheckAutomationObjects(int32_t report) override;
  // The pre-bump check of the head at position headIndex of the list.
  bool CheckPinMove(int32_t headIndex, int32_t report) override;
  // Both heads arrived (see PairRendezvous). A time-out or a failed wait throws 1303
  // WARNING "SetPosJudge::WaitForAllHeads() timeout" (or "... failed"), so that one head
  // never scrolls alone where both were planned together.
  void WaitForAllHeads() override;

  void SetExposerMode(bool on);
  bool GetExposerMode();

  // The head's move to its requestedPosition: automation parts, pins down, pre-bump and,
  // with checkOtherHeads, the other heads (no overlap, the first head stays below the
  // second). True when allowed.
  bool CheckHeadMove(ExposureHead& head, bool checkOtherHeads, bool report);
  // The same for candidate instead of requestedPosition; an accepted candidate is stored
  // as the head's requestedPosition in the same locked step (Candidate::Store), so no
  // other head is ever judged against a target that was refused.
  bool CheckHeadMove(ExposureHead& head, const POSITIONSTRUCT& candidate, bool checkOtherHeads, bool report,
                     Candidate use = Candidate::Store);
  // A pin may rise unless a head with an active X axis stands over it (head X plus its
  // size right beyond the pin's X).
  bool CheckPinMoveUp(const FlatbedPin& pin);
  // A loader may move to positionId when ExposerMode is off, every head is within 1000 um
  // of that named position on each active axis, and the pre-bump waits. Then the
  // loader's in-the-way flag is set and true returned.
  bool CheckLoaderMove(AutomationMovingObjectInterface& loader, int positionId, bool report);

  // Seam: the bound of WaitForAllHeads (tests shorten it).
  PairRendezvous& Rendezvous() { return rendezvous_; }

 private:
  bool CheckAutomationObjectsLocked(bool report);
  bool CheckPinsDownLocked(ExposureHead& head, bool report);
  bool CheckExternalBumpLocked(ExposureHead& head, int32_t requestedX, bool report);
  bool CheckOtherHeadsLocked(ExposureHead& head, const POSITIONSTRUCT& target, bool report);

  std::recursive_mutex mutex_;
  std::vector<ExposureHead*> heads_;
  std::vector<FlatbedPinsInterface*> flatbeds_;
  std::vector<AutomationMovingObjectInterface*> automationObjects_;
  ExternalPreBumpInterface* preBump_ = nullptr;
  bool exposerMode_ = false;
  PairRendezvous rendezvous_{kWaitForAllHeadsMs};
};
