// Dock: one dockpoint of the flatbed, the place where a plate is laid down, with copies
// of the pins that stop it, the ids of its two alignment sensors, the loader positions
// that serve it and its flatbed adjuster. Built once by the flatbed from
// "Area\Dockings\Dockpoint<n>\"; lives as long as the flatbed.
//
// No lock: the pins' I/O is safe from any thread, the collision check takes the judge's
// own lock.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include "app/StatusRecords.h"
#include "heads/MovingObject.h"
#include "machine/Pin.h"

class IOEngine;
class SetPosJudge;

class Dock : public MovingObject, public DockInterface {
 public:
  // keyName: "Dockings\Dockpoint<n>\". pins: the flatbed's pin list (null throws 1401
  // "List of pins not initialized."). A missing "Group" throws 1502 FATAL; the other
  // values are written back with their defaults (1502 INFO).
  Dock(const std::string& keyName, int32_t index, const std::vector<std::unique_ptr<SinkablePin>>* pins,
       SetPosJudge& judge);

  // Raises (all pins allowed first, else none) or lowers every pin; false without
  // sinkable pins or when a raise is refused (1324 WARNING).
  bool MovePins(bool up);
  // Raises the alignment pins and lowers the others (MoveNonAlignmentPins the other way
  // round), pin by pin: a refusal (1324 WARNING) leaves the pins already switched.
  bool MoveAlignmentPins();
  bool MoveNonAlignmentPins();
  bool AreAllPinsDown() const;
  bool HasSinkablePins() const { return hasSinkablePins_; }

  int32_t GetDockNumber() const override { return index_; }
  int32_t GetIndex() const { return index_; }
  uint32_t GetGroupMask() const { return groupMask_; }
  uint32_t GetLoaderPosition() const { return loaderPosition_; }
  uint32_t GetLoaderPositionSlowSpeed() const { return loaderPositionSlowSpeed_; }
  uint32_t GetLoader3PointAlignmentPosition() const { return loader3PointAlignmentPosition_; }
  uint32_t GetYAlignmentSensor() const { return yAlignmentSensor_; }
  uint32_t GetXAlignmentSensor() const { return xAlignmentSensor_; }
  uint32_t GetFlatbedAdjuster() const { return flatbedAdjuster_; }
  const std::vector<SinkablePin>& GetPins() const { return pins_; }

 private:
  bool MoveByAlignment(bool alignmentUp);

  SetPosJudge& judge_;
  std::vector<SinkablePin> pins_;
  uint32_t groupMask_ = 0;
  bool hasSinkablePins_ = false;
  int32_t index_ = 0;
  uint32_t loaderPosition_ = 0;
  uint32_t loaderPositionSlowSpeed_ = 0;
  uint32_t loader3PointAlignmentPosition_ = 0;
  uint32_t yAlignmentSensor_ = 0;
  uint32_t xAlignmentSensor_ = 0;
  uint32_t flatbedAdjuster_ = 0;
};
