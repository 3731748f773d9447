// VacuumField: one vacuum zone of the flatbed: its rectangle, the output that opens its
// vacuum, its "Present" input (installed, never read) and its bit number in the vacuum
// masks. Built by the flatbed from "Area\Vacuum\vac<c>\".
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include "app/Geometry.h"

class DigitalIn;
class DigitalOut;
class IOEngine;

class VacuumField {
 public:
  VacuumField();
  VacuumField(VacuumField&&) noexcept;
  VacuumField& operator=(VacuumField&&) noexcept;
  ~VacuumField();

  // fieldName: "vac" and one character ("vac0", "vac1", ...). Installs the output
  // <fieldName> and the input "Present"<fieldName> in the group "Vacuum" (203 when not
  // configured) and reads the rectangle (a missing value throws 1600 FATAL naming key
  // and value). The field number is the character's code minus '0'.
  void Init(IOEngine& engine, const std::string& fieldName);

  const RECT& GetRect() const { return rect_; }
  int32_t GetNumber() const { return number_; }
  // True when the number has a bit in a 32-bit mask.
  bool HasMaskBit() const { return number_ >= 0 && number_ <= 31; }
  bool InMask(uint32_t mask) const { return HasMaskBit() && (mask & (uint32_t{1} << number_)) != 0; }
  void Switch(bool on);
  bool IsOn();

 private:
  RECT rect_;
  int32_t number_ = 0;
  std::unique_ptr<DigitalOut> vacuum_;
  std::unique_ptr<DigitalIn> present_;
};
