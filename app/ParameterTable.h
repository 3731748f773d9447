// ParameterTable: the service GUI's table of a drive's parameters, one named row per
// parameter. The GUI's parameter-table query (7002, sub-code 4713) hands a fresh table
// to the machine, which has the head's motor fill it (MotorXYInterface::
// GetMotorParameterTable) and write single rows back (SetMotorParamAtIndex); the answer
// sends each row's name, value text, writable flag and access kind.
//
// ParameterDefinition is the fixed description a table is built from (the drives keep
// theirs, e.g. fieldio/drives/Compax3ParameterTable.h); ParameterTableEntry one row.
//
// A plain value: copied, not shared between threads without the owner's lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/MachineRecords.h"

// Row kinds.
namespace ParameterKind {
inline constexpr int32_t kNumeric1 = 1;  // numeric, formatted
inline constexpr int32_t kNumeric2 = 2;  // numeric, formatted
inline constexpr int32_t kAsRead = 3;    // shown as read
}  // namespace ParameterKind

// Where a row's value comes from.
namespace ParameterAccess {
inline constexpr int32_t kNone = -1;          // nothing to read
inline constexpr int32_t kMotor = 1;          // a value kept in the motor object
inline constexpr int32_t kSdo16 = 3;          // an SDO object, 16 bit
inline constexpr int32_t kObjectRequest = 5;  // a drive object through the object request
}  // namespace ParameterAccess

struct ParameterDefinition {
  int32_t kind;
  const char* name;
  const char* defaultText;
  bool writable;
  int32_t index;  // -1: none (the row number is used)
  uint8_t subIndex;
  int32_t access;
  const char* unit;
  double scale;  // 0 is taken as 1
};

struct ParameterTableEntry {
  int32_t reserved0 = 0;
  std::string name = "uninitalized";
  std::string valueText = "0";  // what the GUI shows
  uint16_t index = 0;           // drive object or SDO index (the row number when none)
  uint8_t subIndex = 0;
  int32_t access = 0;  // ParameterAccess
  bool writable = false;
  int32_t valueKind = ParameterKind::kNumeric2;
  int32_t reserved1 = 0;
  int32_t reserved2 = 0;
  int32_t value = 0;  // raw
  double reserved3 = 0.0;
  double scale = 0.0;  // raw per display unit
  std::string unit;
  int32_t reserved4 = 0;
};

class ParameterTable : public HeadDataRecord {
 public:
  // The empty table.
  ParameterTable() = default;
  // The empty table, then built from the definitions.
  explicit ParameterTable(std::span<const ParameterDefinition> definitions);

  // Replaces the rows by one per definition: the name, the default text as value text
  // and, for kinds 1 and 2, read as an integer into value; the index (the row number
  // when the definition has none), sub-index, access, writable flag, unit and scale.
  void Build(std::span<const ParameterDefinition> definitions);
  // Sets displayMode; for every row of kind 1 or 2, mode 1 shows "%g %s" (value /
  // scale, unit) and mode 0 "%i" (value). Other modes change no text.
  void Format(int32_t mode);

  std::string name = "Parameter Table";
  int32_t unitMode = 1;      // 1: values given to SetMotorParamAtIndex are in display units
  int32_t displayMode = -1;  // -1 until formatted; 1 display units, 0 raw
  int32_t axis = -1;         // the drive a head command selects (the GUI query's first value)
  std::vector<ParameterTableEntry> entries;
  int32_t reserved2 = 1;
};
