// Pins: the stops on the flatbed. A fixed Pin is always down and never moves; a
// SinkablePin has a valve that raises it (on) and lowers it (off) and may have a checker
// input that reports it down (on).
//
// Ownership: the flatbed's pin list holds the originals, which own their checker and
// valve; a dock holds copies that share them and own nothing (a copy never deletes
// I/O). Copies live no longer than the flatbed.
//
// No lock: the I/O objects are safe from any thread; the collision check takes the
// judge's own lock.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include "app/Geometry.h"
#include "heads/judges/FlatbedPinsInterface.h"

class DigitalIn;
class DigitalOut;
class IOEngine;
class SetPosJudge;

// A pin's place: X, Y, Z and the absolute rectangle (left = X + Xmin, top = Y + Ymax,
// right = X + Xmax, bottom = Y + Ymin), micrometres.
struct PINGEOMETRY {
  int32_t x = 0;
  int32_t y = 0;
  int32_t z = 0;
  RECT rect;
};

class StopObject {
 public:
  virtual ~StopObject() = default;
  virtual bool IsSinkable() const = 0;
  virtual bool IsUp() const = 0;
  virtual bool IsDown() const = 0;
  virtual bool IsAlignmentPin() const = 0;
};

class Pin : public StopObject {
 public:
  // Reads "Area\<keyName>PinSize" (Xmin, Xmax, Ymin, Ymax, Z) and "X[um]", "Y[um]",
  // "AlignmentPin[bool]" (missing: 1, written back) of "Area\<keyName>". A missing
  // geometry value throws 1400 FATAL naming key and value. keyName ends in '\'.
  Pin(int32_t number, const std::string& keyName);

  bool IsSinkable() const override { return false; }
  bool IsUp() const override { return false; }
  bool IsDown() const override { return true; }
  bool IsAlignmentPin() const override { return alignment_; }

  int32_t GetNumber() const { return record_.id; }
  const PINGEOMETRY& GetGeometry() const { return geometry_; }
  // The record the collision judge and the heads' pin walk take.
  const FlatbedPin& GetRecord() const { return record_; }

 private:
  PINGEOMETRY geometry_;
  FlatbedPin record_;
  bool alignment_ = true;
};

class SinkablePin : public Pin {
 public:
  // As Pin; no I/O until AttachIO.
  SinkablePin(int32_t number, const std::string& keyName);
  // A copy shares the original's checker and valve and owns neither.
  SinkablePin(const SinkablePin& other);
  SinkablePin& operator=(const SinkablePin&) = delete;
  ~SinkablePin() override;

  // Installs "SinkablePinChecker" and "SinkablePinValve" in the group "<keyName>"
  // (under "IO-Config\"); a point not configured throws 203.
  void AttachIO(const std::string& keyName, IOEngine& engine);

  // True when the valve or the checker is active in the I/O configuration.
  bool IsSinkable() const override;
  // The checker's level (on = down); true without a checker.
  bool IsDown() const override;
  bool IsUp() const override { return !IsDown(); }

  // Sets the valve; false (nothing switched) without a valve.
  bool SetValve(bool up);
  // Lowering is always allowed. A pin whose valve is active rises only when the judge
  // allows it (no head over the pin), checker or not; a refusal reports 1324 FATAL.
  bool CanRaise(bool up, SetPosJudge& judge) const;
  bool HasActiveValve() const;

 private:
  std::unique_ptr<DigitalIn> ownedChecker_;
  std::unique_ptr<DigitalOut> ownedValve_;
  DigitalIn* checker_ = nullptr;
  DigitalOut* valve_ = nullptr;
  IOEngine* engine_ = nullptr;
};
