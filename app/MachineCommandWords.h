// MachineCommandWords: the six words of the GUI's manual-control commands (one bit per
// action), carried out by Kommunikator::ExecuteMachineCommand; the command mask that the
// status answer sends has the same bit values. A plain value, passed by copy.
#pragma once
#include <cstdint>

struct MachineCommandWords {
  int32_t firstHeadCommands = 0;   // head bits of the first head
  int32_t secondHeadCommands = 0;  // head bits of the second head
  int32_t vacuumOnMask = 0;        // flatbed vacuum fields to switch on (bit n: field n)
  int32_t vacuumOffMask = 0;       // ... and off
  int32_t machineCommands = 0;     // machine bits
  int32_t reserved = 0;            // only 0xC counts: refused while exposing

  // Head bits, in the order they are carried out.
  static constexpr uint32_t kMotorsOn = 0x4;
  static constexpr uint32_t kResetMotors = 0x10;
  static constexpr uint32_t kMotorsOff = 0x8;
  static constexpr uint32_t kHeadLogicOn = 0x100;
  static constexpr uint32_t kHeadLogicOff = 0x200;
  static constexpr uint32_t kCalibrateHead = 0x20;
  static constexpr uint32_t kNoMotor = 0x10000 | 0x20000;
  static constexpr uint32_t kLightSourceHoldOn = 0x4000;
  static constexpr uint32_t kLightSourceHoldOff = 0x8000;
  static constexpr uint32_t kNoImage = 0x400 | 0x800;
  static constexpr uint32_t kNoFocus = 0x1000 | 0x2000;
  static constexpr uint32_t kShutterClose = 0x40000;  // shutter operation (1, 1)
  static constexpr uint32_t kShutterOpen = 0x80000;   // shutter operation (0, 0)
  static constexpr uint32_t kShutterHoldOn = 0x100000;
  static constexpr uint32_t kShutterHoldOff = 0x200000;
  // A head word with any of these is refused while exposing.
  static constexpr uint32_t kHeadBitsRefusedWhileExposing = 0xFF | 0x3FFF00;

  // Machine bits: the four exclusive ones first, then the others in their order.
  static constexpr uint32_t kRepeatExposureOn = 0x8000;
  static constexpr uint32_t kRepeatExposureOff = 0x10000;
  static constexpr uint32_t kAutoCoverOn = 0x200000;
  static constexpr uint32_t kAutoCoverOff = 0x400000;
  static constexpr uint32_t kCoolerOn = 0x1;
  static constexpr uint32_t kCoolerOff = 0x2;
  static constexpr uint32_t kRaisePins = 0x2000;
  static constexpr uint32_t kLowerPins = 0x4000;
  static constexpr uint32_t kCloseCover = 0x80000;
  static constexpr uint32_t kOpenCover = 0x100000;
  static constexpr uint32_t kStartAutomation = 0x20;
  static constexpr uint32_t kDisableVacuum = 0x4;
  static constexpr uint32_t kEnableVacuum = 0x8;
  static constexpr uint32_t kReconnectInterbus = 0x10;
  static constexpr uint32_t kUnlockCover = 0x2000000;
  static constexpr uint32_t kCalibrateHeads = 0x10000000;
  static constexpr uint32_t kMachineBitsRefusedWhileExposing = 0xFF | 0x1F9E7F00;
  static constexpr uint32_t kReservedBitsRefusedWhileExposing = 0xC;
};
