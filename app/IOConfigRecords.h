// The I/O point and motor descriptions that RegistryAccess reads from the "IO-Config"
// family and IOEngine keeps per installed point. Plain records, copied by value.
#pragma once
#include <cstdint>
#include <string>

class Observer;

// The signal part of an installed I/O point.
struct IBSIGNALCONFIG {
  uint32_t version = 0;     // compared with "Version" (low 16 bits); 0 for every signal
  std::string name;         // the point's name (its registry key name)
  std::string path;         // the path under the I/O configuration key given at install
  int32_t type = 0;         // module type
  int32_t node = 0;         // Interbus word address or CAN node
  int32_t bit = 0;          // bit within the module (from 1 for Interbus)
  bool invert = false;
  bool isActive = false;
  uint16_t moduleByteCount = 0;
  float base = 0.0f;        // offset of an analog conversion
  float scale = 0.0f;       // divisor of an analog conversion (0 is taken as 1)
  int32_t upperLevel = 0;
  int32_t lowerLevel = 0;
  bool logging = false;     // false when the value is missing
  int32_t messageLevel = 4; // error level of sensor alarms
  int32_t cutBottomBits = 0;
  Observer* observer = nullptr;
};

// A motor's description.
struct MOTORCONFIG {
  int32_t version = 0;
  std::string name;         // the path followed by the motor's name
  bool isActive = false;
  int32_t scale = 1;
  int32_t offset = 0;
  bool gantry = false;
  int32_t calibrationDirection = 0;
  Observer* observer = nullptr;
  int32_t motorModule = -1;
  int32_t width = 4;        // process-data words in each direction
  int32_t nodeIn = 0;
  int32_t nodeOut = 0;
};
