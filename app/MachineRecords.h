// Records that travel between the GUI side, the machine and the heads by value: head
// ids, positions, plate stacks, camera commands and macros, automation test records,
// the GUI's parameter triple and test-move parameters, and the head data records that
// the GUI's head-data queries hand to the machine.
//
// Plain values; no locks. Fixed-width texts are NUL-terminated character arrays, written
// with SetText (JobRecords.h).
#pragma once
#include <array>
#include <cstdint>
#include <list>
#include <string>
#include <vector>
#include "app/JobRecords.h"

// A head id: 0 first head, 1 second head; 9999 where both are accepted.
using HEADUNIT = int32_t;
inline constexpr HEADUNIT kFirstHead = 0;
inline constexpr HEADUNIT kSecondHead = 1;
inline constexpr HEADUNIT kBothHeads = 9999;

// The target of a head move, in head coordinates (micrometres).
struct POSITIONSTRUCT {
  static constexpr int32_t kNoPositionId = 99;

  int32_t mode = 0;
  int32_t positionId = kNoPositionId;
  int32_t x = 0;
  int32_t y = 0;
  int32_t words[12] = {};
  char text[512] = {};
  int32_t words2[2] = {};
  int32_t speedY = 0;  // 0: none given
  int32_t speedX = 0;  // 0: none given

  POSITIONSTRUCT() = default;
  POSITIONSTRUCT(int32_t x_, int32_t y_) : x(x_), y(y_) {}
};

// One plate stack of a cassette.
struct PLATESTACK_STRUCT {
  int32_t type = 0;            // -1 in a configuration request: the stack is absent
  int32_t platesEmpty = 0;     // 0 or 1: the stack was reported empty
  int32_t plateCount = -1;
  int32_t cassetteIndex = -1;
  int32_t plateEdgeX = 0;      // micrometres
  int32_t sizeX = 0;
  int32_t sizeY = 0;
  int32_t thickness = 0;
  char punchProgram[260] = {};
  int32_t autoProgram = -1;
  char plateLayout[260] = {};
  int32_t valvePinDetectVLFLeft = 0;
  int32_t valvePinDetectVLFRight = 0;
};

// A camera command of the GUI (code 1532): the header's head selector and eleven texts.
struct CAMERACOMMANDSTRUCT {
  int32_t commandId = 0;
  std::array<std::string, 11> texts;
};

// One macro of the camera assistant; a fresh entry names none (id -1, empty texts).
struct CAMERA_MACRO {
  int32_t id = -1;
  std::string text1;
  std::string text2;
};

// One result of an automation test.
struct TESTAUTOMATIONRESULTSTRUCT {
  char name[260] = {};
  char description[260] = {};
  char result[260] = {};
};

// The GUI's automation test record (queries 5110 and 5111).
struct TestAutomationRecord {
  int32_t command = 0;
  char text[260] = {};
  std::list<TESTAUTOMATIONRESULTSTRUCT> results;
  std::array<uint16_t, 100> valuesA{};
  std::array<uint16_t, 100> valuesB{};
  int32_t param1 = 0;
  int32_t param2 = 0;
};

// Three values of the GUI's head commands.
struct ParameterTriple {
  bool flag = false;
  int32_t second = -1;
  int32_t first = -1;
};

// The parameters of the service test moves (codes 1430, 1440).
struct TestMoveRecord {
  bool backAndForth = false;
  int32_t head = 0;
  int32_t p1 = 0, p2 = 0, p3 = 0, p4 = 0, p5 = 0, p6 = 0;
  bool p7 = false;
  int32_t p8 = 0;
};

// The data passed with the head-data queries: a record type that the machine recognises
// by dynamic_cast (FocusConfigTable for 5730, the parameter table for 4713).
class HeadDataRecord {
 public:
  virtual ~HeadDataRecord() = default;
};

// The focus configuration of one head (query 5730), filled by the machine.
class FocusConfigTable : public HeadDataRecord {
 public:
  FocusConfigTable();
  std::string name = "Focus configuration";
  int32_t head = 0;
  std::array<int32_t, 100> values;      // -1 at the start
  std::array<std::string, 100> texts;   // "%i : " at the start
};
