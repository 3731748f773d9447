// MovingObject: everything that moves over the flatbed and takes part in the collision
// checks (the exposure heads, the docks). It carries its extent relative to its
// position, a number drawn from a process-wide counter, and three position records:
//   lastPosition       a fresh record of the actual position, stored at construction
//                      (when calibrated) and by every calibration;
//   currentPosition    X and Y are the actual position (after calibration and after
//                      every move that was waited for);
//   requestedPosition  the target under examination by the collision judge.
// Storing into lastPosition or requestedPosition keeps words 5 and 6 of the stored
// record (POSITIONSTRUCT::words[0] and [1]): StorePosition is the one place of that rule.
//
// Not locked: the owner's threads write the positions one at a time; the judge reads
// them under its own lock.
#pragma once
#include <atomic>
#include <cstdint>
#include "app/MachineRecords.h"
#include "heads/JudgingInterface.h"

// An extent in micrometres: left (Xmin), top (Ymax), right (Xmax), bottom (Ymin); Y grows
// upwards, so top is at least bottom.
struct ObjectRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  bool operator==(const ObjectRect&) const = default;
};

class MovingObject : public JudgingInterface {
 public:
  // Draws the object number; the positions start as default records. Never fails.
  explicit MovingObject(const ObjectRect& size);
  ~MovingObject() override = default;
  MovingObject(const MovingObject&) = delete;
  MovingObject& operator=(const MovingObject&) = delete;

  // Copies every field of source into target except words 5 and 6, which keep
  // target's values.
  static void StorePosition(POSITIONSTRUCT& target, const POSITIONSTRUCT& source);
  // How many moving objects the process has constructed so far (the next number).
  static int32_t ObjectsConstructed();

  const ObjectRect& GetSize() const { return size_; }
  int32_t GetObjectNumber() const { return objectNumber_; }

  void StoreLastPosition(const POSITIONSTRUCT& position) { StorePosition(lastPosition, position); }
  void StoreRequestedPosition(const POSITIONSTRUCT& position) { StorePosition(requestedPosition, position); }

  POSITIONSTRUCT lastPosition;
  POSITIONSTRUCT currentPosition;
  POSITIONSTRUCT requestedPosition;

 private:
  const ObjectRect size_;
  const int32_t objectNumber_;
};
