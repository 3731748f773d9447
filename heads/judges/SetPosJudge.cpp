/*
 * Decides whether heads, flatbed pins and the loader may move, by asking objects registered
 * beforehand. Check methods with the Locked suffix expect mutex_ to be held; the others take it
 * themselves. The first obstacle found gives false, and a report flag adds messages without
 * changing the answer. Two checks can also change state when they pass: CheckHeadMove may store
 * the new target and CheckLoaderMove marks the loader, both before the lock is dropped.
 * WaitForAllHeads stands apart, blocking on rendezvous_ without holding mutex_.
 */
#include "heads/judges/SetPosJudge.h"

#include <algorithm>

#include "app/Error.h"
#include "exposure_hw/LinearMotor.h"
#include "heads/ExposureHead.h"
#include "heads/judges/AutomationMovingObjectInterface.h"
#include "heads/judges/ExternalPreBumpInterface.h"
#include "heads/judges/FlatbedPinsInterface.h"

namespace {

const char* HeadName(const ExposureHead& head) { return head.GetHead() == 0 ? "FirstHead" : "SecondHead"; }

// Subtracts in 64 bits because the gap between two 32-bit positions may not fit in 32: 2147483647
// and -1 are 2147483648 apart.
int64_t Distance(int32_t a, int32_t b) {
  const int64_t d = static_cast<int64_t>(a) - b;
  return d < 0 ? -d : d;
}

// The head's size placed at (x, y).
RECT Placed(const ObjectRect& size, int32_t x, int32_t y) {
  RECT r;
  r.left = x + size.left;
  r.top = y + size.top;
  r.right = x + size.right;
  r.bottom = y + size.bottom;
  return r;
}

// Does nothing when the object is not in the list. The others keep their order but move up a
// place, which for heads_ changes the index that CheckPinMove looks up.
template <class T>
void Remove(std::vector<T*>& list, T* object) {
  list.erase(std::remove(list.begin(), list.end(), object), list.end());
}

}  // namespace

SetPosJudge::SetPosJudge() = default;

// ---- registration ---------------------------------------------------------------------------

void SetPosJudge::RegisterMovingObject(ExposureHead& head) {
  std::lock_guard lock(mutex_);
  // Compares addresses, so the same object twice is refused while two objects with the same
  // GetHead() are both accepted.
  if (std::find(heads_.begin(), heads_.end(), &head) != heads_.end())
    throw Error(1300, head.GetJobIDs(), "SetPosJudge::RegisterMovingObject(ExposureHead)", Error::WARNING);
  // Stored as a raw pointer: the head must be unregistered, or the judge reset, before it is
  // destroyed. Its place in the list is the headIndex of CheckPinMove.
  heads_.push_back(&head);
  Error(1311,
        head.GetHead() == 0 ? "SetPosJudge::RegisterMovingObject: First Head"
                            : "SetPosJudge::RegisterMovingObject: Second Head",
        Error::INFO);
}

void SetPosJudge::RegisterMovingObject(FlatbedPinsInterface& flatbed) {
  std::lock_guard lock(mutex_);
  if (std::find(flatbeds_.begin(), flatbeds_.end(), &flatbed) != flatbeds_.end())
    throw Error(1300, "ImageJudge::RegisterMovingObject(Flatbed)", Error::WARNING);
  flatbeds_.push_back(&flatbed);
}

void SetPosJudge::RegisterAutomationObject(AutomationMovingObjectInterface& object) {
  std::lock_guard lock(mutex_);
  if (std::find(automationObjects_.begin(), automationObjects_.end(), &object) != automationObjects_.end())
    throw Error(1300, "RegisterAutomationObject", Error::WARNING);
  automationObjects_.push_back(&object);
  Error(1312, object.GetName(), Error::INFO);
}

void SetPosJudge::RegisterExternalBump(ExternalPreBumpInterface& bump) {
  std::lock_guard lock(mutex_);
  // There is one slot, so a second registration replaces the first without an error, unlike the
  // lists above.
  preBump_ = &bump;
}

void SetPosJudge::UnregisterMovingObject(ExposureHead& head) {
  std::lock_guard lock(mutex_);
  Remove(heads_, &head);
}

void SetPosJudge::UnregisterMovingObject(FlatbedPinsInterface& flatbed) {
  std::lock_guard lock(mutex_);
  Remove(flatbeds_, &flatbed);
}

void SetPosJudge::UnregisterAutomationObject(AutomationMovingObjectInterface& object) {
  std::lock_guard lock(mutex_);
  Remove(automationObjects_, &object);
}

void SetPosJudge::UnregisterExternalBump(ExternalPreBumpInterface& bump) {
  std::lock_guard lock(mutex_);
  // A bump that was already replaced must not clear its successor when it unregisters late.
  if (preBump_ == &bump) preBump_ = nullptr;
}

void SetPosJudge::Reset() {
  std::lock_guard lock(mutex_);
  exposerMode_ = false;
  heads_.clear();
  flatbeds_.clear();
  automationObjects_.clear();
  preBump_ = nullptr;
  // Fails the round of a head waiting in WaitForAllHeads, which then throws 1303. That wait does
  // not hold mutex_, so Reset can get here while it lasts.
  rendezvous_.Reset();
}

// ---- mode --------------------------------------------------------------------------------------

void SetPosJudge::SetExposerMode(bool on) {
  std::lock_guard lock(mutex_);
  exposerMode_ = on;
  Error(2029,
        on ? "Switching \"ExposerMode\" on. (No automation movement in Veltrum allowed)"
           : "Switching \"ExposerMode\" off. (Automation movement in Veltrum allowed)",
        Error::DEBUG);
}

bool SetPosJudge::GetExposerMode() {
  std::lock_guard lock(mutex_);
  return exposerMode_;
}

// ---- the checks ---------------------------------------------------------------------------------

bool SetPosJudge::CheckAutomationObjects(int32_t report) {
  std::lock_guard lock(mutex_);
  return CheckAutomationObjectsLocked(report != 0);
}

bool SetPosJudge::CheckAutomationObjectsLocked(bool report) {
  for (AutomationMovingObjectInterface* object : automationObjects_) {
    if (object == nullptr) throw Error(1305, "Collision detection with AutomationMovingObject", Error::FATAL);
    if (object->IsInTheWay()) {
      if (report) {
        Error(Error::FATAL, 1313, -1, "\"%s\" is not in a safe condition for moving the exposure head!",
              object->GetName().c_str());
        object->ReportUnsafeCondition(true);
      }
      return false;
    }
  }
  return true;
}

// Passes when no flatbed is registered; a single one answering false is enough to refuse.
bool SetPosJudge::CheckPinsDownLocked(ExposureHead& head, bool report) {
  for (FlatbedPinsInterface* flatbed : flatbeds_) {
    // The flatbed answers "up" for pins whose sensors are set, which is where they are down.
    if (!flatbed->ArePinsDown()) {
      if (report) Error(1307, head.GetJobIDs(), "At least one pin is not down", Error::FATAL);
      return false;
    }
  }
  return true;
}

// Compares along X only, and skips the test while the head is exposing. The blocked area must
// begin strictly to the right of the head: with requestedX 1000 and a right edge of 200 the head
// ends at 1200, so a blocked left of 1201 passes and 1200 is refused.
bool SetPosJudge::CheckExternalBumpLocked(ExposureHead& head, int32_t requestedX, bool report) {
  if (preBump_ == nullptr || head.IsExposing()) return true;
  const int64_t headRight = static_cast<int64_t>(requestedX) + head.GetSize().right;
  if (preBump_->GetBlockedArea().left > headRight) return true;
  if (report)
    Error(1307, head.GetJobIDs(), "External bump is not in safe position. (Distance between bump and head too low)",
          Error::FATAL);
  return false;
}

bool SetPosJudge::CheckOtherHeadsLocked(ExposureHead& head, const POSITIONSTRUCT& target, bool report) {
  const ObjectRect& size = head.GetSize();
  const RECT moving = Placed(size, target.x, target.y);
  for (ExposureHead* other : heads_) {
    if (other == nullptr) throw Error(1305, "Collision detection with ExposureHead", Error::FATAL);
    if (other->GetHead() == head.GetHead()) continue;
    const ObjectRect& otherSize = other->GetSize();
    const POSITIONSTRUCT& current = other->currentPosition;
    const POSITIONSTRUCT& requested = other->requestedPosition;
    // Covers the other head both where it is and where it has been asked to go, since it may be
    // anywhere between. Y counts upwards here, so top takes the larger value: current 500,
    // requested 800 and a size.top of 50 give a top of 850.
    RECT area;
    area.left = std::min(current.x, requested.x) + otherSize.left;
    area.right = std::max(current.x, requested.x) + otherSize.right;
    area.top = std::max(current.y, requested.y) + otherSize.top;
    area.bottom = std::min(current.y, requested.y) + otherSize.bottom;
    // Besides overlapping, the heads must not swap their order in Y, even when they are clear of
    // each other in X. With area.top at 850, head 0 is refused from a top of 851 upwards and head
    // 1 from 849 downwards; equal tops pass this part.
    const bool collides = RectsIntersectFlipped(moving, area) || (head.GetHead() == 0 && area.top < moving.top) ||
                          (head.GetHead() == 1 && area.top > moving.top);
    if (!collides) continue;
    if (report)
      Error(Error::WARNING, 1307, head.GetJobID(), "movingarea %s: (%d,%d,%d,%d), headarea %s: (%d,%d,%d,%d)",
            HeadName(head), moving.left, moving.right, moving.top, moving.bottom, HeadName(*other), area.left,
            area.right, area.top, area.bottom);
    return false;
  }
  return true;
}

// Tests the position the head already has as its request and stores nothing. The overload locks
// mutex_ again, so mutex_ has to be a recursive mutex.
bool SetPosJudge::CheckHeadMove(ExposureHead& head, bool checkOtherHeads, bool report) {
  std::lock_guard lock(mutex_);
  return CheckHeadMove(head, head.requestedPosition, checkOtherHeads, report, Candidate::Probe);
}

bool SetPosJudge::CheckHeadMove(ExposureHead& head, const POSITIONSTRUCT& candidate, bool checkOtherHeads,
                                bool report, Candidate use) {
  std::lock_guard lock(mutex_);
  if (!CheckAutomationObjectsLocked(report)) return false;
  if (!CheckPinsDownLocked(head, report)) return false;
  if (!CheckExternalBumpLocked(head, candidate.x, report)) return false;
  if (checkOtherHeads && !CheckOtherHeadsLocked(head, candidate, report)) return false;
  // Stored under the same lock as the checks, so no other head can be checked between the approval
  // and the store. A candidate that is the head's own requestedPosition needs no storing.
  if (use == Candidate::Store && &candidate != &head.requestedPosition) head.StoreRequestedPosition(candidate);
  return true;
}

// headIndex is the order of registration, not GetHead(). Just the external bump is tested, against
// the head's requested X, and an index that matches no head, such as -1, returns true.
bool SetPosJudge::CheckPinMove(int32_t headIndex, int32_t report) {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < heads_.size(); ++i) {
    ExposureHead* head = heads_[i];
    if (head == nullptr) throw Error(1305, "Pin movement", Error::FATAL);
    if (static_cast<int64_t>(i) == headIndex)
      return CheckExternalBumpLocked(*head, head->requestedPosition.x, report != 0);
  }
  return true;
}

bool SetPosJudge::CheckPinMoveUp(const FlatbedPin& pin) {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < heads_.size(); ++i) {
    ExposureHead* head = heads_[i];
    if (head == nullptr) throw Error(1305, "Pin movement", Error::FATAL);
    int32_t x = 0;
    int32_t y = 0;
    head->GetMotorPosition(x, y, false);
    const int64_t headRight = static_cast<int64_t>(x) + head->GetSize().right;
    // Uses the motor position rather than the requested one, and ignores Y. A head at x 300 with a
    // right edge of 200 reaches 500: a pin at 499 may not rise, one at 500 may. A head whose X
    // axis is inactive does not block the pin.
    if (headRight > pin.x && head->GetAxisX().GetIsActive()) {
      Error(Error::WARNING, 1307, -1, "Pin %i move up not allowed", static_cast<int>(pin.id));
      Error(Error::DEBUG, 2029, -1, "Headpos ID: %d X: %d Y: %d  Pin ID: %d Position X: %d Y: %d ",
            static_cast<int>(i), x, y, pin.id, pin.x, pin.y);
      return false;
    }
  }
  return true;
}

bool SetPosJudge::CheckLoaderMove(AutomationMovingObjectInterface& loader, int positionId, bool report) {
  std::lock_guard lock(mutex_);
  if (exposerMode_) {
    if (report) Error(1307, "ExposerMode is active. Automation movement not allowed.", Error::DEBUG);
    return false;
  }
  for (ExposureHead* head : heads_) {
    if (head == nullptr) throw Error(1305, "Move Loader", Error::FATAL);
    int32_t x = 0;
    int32_t y = 0;
    head->GetMotorPosition(x, y, true);
    int32_t targetX = 0;
    int32_t targetY = 0;
    head->GetCoordinates(positionId, targetX, targetY);
    // A head exactly kLoaderToleranceUm away still counts as in position, and an inactive axis is
    // left out of the test.
    const bool xAway = Distance(x, targetX) > kLoaderToleranceUm && head->GetAxisX().GetIsActive();
    const bool yAway = Distance(y, targetY) > kLoaderToleranceUm && head->GetAxisY().GetIsActive();
    if (xAway || yAway) {
      if (report) Error(1307, head->GetJobIDs(), "Loader movement", Error::WARNING);
      return false;
    }
  }
  if (preBump_ != nullptr && !preBump_->IsBumpWaiting()) {
    if (report) {
      Error(1307, "External bump is not in safe position. (Veltrum position)", Error::INFO);
      Error(1307, "Loader movement. Collision with external bump possible", Error::WARNING);
    }
    return false;
  }
  // Passing has a side effect, so do not call this merely to ask. The mark is set before mutex_ is
  // released, which keeps head checks from running between the approval and the mark.
  loader.SetInTheWay(true);
  return true;
}

// ---- two heads start a strip together ----------------------------------------------------------

void SetPosJudge::WaitForAllHeads() {
  // mutex_ must stay free here: the wait can last the whole bound, and holding it would block the
  // checks and Reset meanwhile.
  const PairRendezvous::Outcome outcome = rendezvous_.Arrive();
  if (outcome.result == PairRendezvous::Result::Met) return;
  if (outcome.result == PairRendezvous::Result::Timeout)
    throw Error(1303, "SetPosJudge::WaitForAllHeads() timeout", Error::WARNING);
  // Reached when the round was failed, for example by Reset, or when a third caller arrived while
  // two were already meeting.
  throw Error(1303, "SetPosJudge::WaitForAllHeads() failed", Error::WARNING);
}
