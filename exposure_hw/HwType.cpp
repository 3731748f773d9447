#include "exposure_hw/HwType.h"

std::string HardwareTypeText(HwType set) {
  static constexpr struct {
    HwType bit;
    const char* name;
  } kNames[] = {{HwType::Trigger, "Trigger"},
                {HwType::Projector, "Projector"},
                {HwType::XYDrive, "XYDrive"},
                {HwType::ZDrive, "ZDrive"},
                {HwType::Camera, "Camera"}};
  std::string text;
  for (const auto& n : kNames) {
    if (!HasAny(set, n.bit)) continue;
    if (!text.empty()) text += "+";
    text += n.name;
  }
  return text.empty() ? "NoHardware" : text;
}
