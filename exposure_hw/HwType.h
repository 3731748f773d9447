// HwType: the bit set of hardware kinds of a head. Each hardware API carries exactly
// one bit; the HwManager sums the installed kinds.
#pragma once
#include <cstdint>
#include <string>

enum class HwType : uint32_t {
  NoHardware = 0,
  Trigger = 0x1,
  Projector = 0x2,
  XYDrive = 0x4,
  ZDrive = 0x8,  // the focus drive
  Camera = 0x10,
};

constexpr HwType operator|(HwType a, HwType b) {
  return static_cast<HwType>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr HwType operator&(HwType a, HwType b) {
  return static_cast<HwType>(static_cast<uint32_t>(a) & static_cast<uint32_t>(b));
}
constexpr bool HasAny(HwType set, HwType bits) { return (set & bits) != HwType::NoHardware; }

// The names of the set bits in bit order joined by "+" ("Trigger+Projector"); an empty
// set gives "NoHardware". Bits above Camera have no name and are left out.
std::string HardwareTypeText(HwType set);
