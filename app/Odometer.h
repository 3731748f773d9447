// Odometer: the distance one motor axis has travelled, in micrometres, kept in the
// registry as the text value "Distance[um]" (an unsigned 64-bit decimal number) under
// "Area\<name><axis>\" below the root key. The owning linear motor adds each move's
// distance and the destructor saves it.
//
// A missing value throws 4201 FATAL; a value that is not a plain unsigned decimal number
// (letters, a sign, more than 20 digits or above 18446744073709551615) is refused the
// same way instead of being read as 0, so a damaged value is never overwritten by a
// wrong distance. A failed save throws 4202 FATAL.
//
// Not locked: the owning axis uses it from one thread at a time.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class Odometer {
 public:
  // REQUIRES non-null texts: a null one throws 4200 FATAL "Odometer parameters". The
  // backup name is accepted and not used. Loads the distance.
  Odometer(const char* name, const char* axis, const char* backupName);
  // Saves (a failure is reported, not thrown).
  ~Odometer();
  Odometer(const Odometer&) = delete;
  Odometer& operator=(const Odometer&) = delete;

  void Load();
  void Save();

  uint64_t GetDistance() const { return distance_; }
  void SetDistance(uint64_t distance) { distance_ = distance; }
  // Adds a travelled distance; stays at the maximum instead of wrapping.
  void AddDistance(uint64_t micrometres);

  // The strict parse of "Distance[um]": blanks around one run of 1 to 20 digits whose
  // value fits 64 bits; anything else is empty.
  static std::optional<uint64_t> ParseDistance(std::string_view text);

 private:
  std::string Key() const;
  std::string ValuePath() const;  // root + "Area\" + name + axis + "\Distance[um]"

  std::string name_;
  std::string axis_;
  uint64_t distance_ = 0;
};
