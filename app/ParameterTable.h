// ParameterTable: the service GUI's table of a drive's parameters, one named row per
// parameter. The GUI's parameter-table query (7002, sub-code 4713) hands a fresh table
// to the machine, which has the head's motor fill it; the answer sends each row's name,
// value text, writable flag and access kind.
//
// A plain value; no locks. The motors fill and format it (fieldio/).
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "app/MachineRecords.h"

struct ParameterTableEntry {
  int32_t reserved0 = 0;
  std::string name = "uninitalized";
  std::string valueText = "0";  // what the GUI shows
  uint16_t index = 0;           // drive object or SDO index (the row number when none)
  uint8_t subIndex = 0;
  int32_t access = 0;           // -1 nothing to read, 1 kept in the motor, 3 SDO, 5 object request
  bool writable = false;
  int32_t valueKind = 2;        // 1, 2 numeric (formatted); 3 shown as read
  int32_t reserved1 = 0;
  int32_t reserved2 = 0;
  int32_t value = 0;            // raw
  double reserved3 = 0.0;
  double scale = 0.0;           // raw per display unit
  std::string unit;
  int32_t reserved4 = 0;
};

class ParameterTable : public HeadDataRecord {
 public:
  std::string name = "Parameter Table";
  int32_t unitMode = 1;      // 1: values written in display units
  int32_t displayMode = -1;  // -1 until formatted; 1 display units, 0 raw
  int32_t reserved1 = -1;
  std::vector<ParameterTableEntry> entries;
  int32_t reserved2 = 1;
};
