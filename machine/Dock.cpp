#include "machine/Dock.h"

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "platform/StringFormat.h"

namespace {

// A value with a default: missing, it is written back and reported 1502 INFO.
uint32_t ReadOrDefault(RegistryAccess& registry, const std::string& key, const char* name, uint32_t fallback) {
  uint32_t value = fallback;
  if (registry.ReadDword(key, name, value, true)) return value;
  Error(1502, key + name, Error::INFO);
  registry.WriteDword(key, name, fallback);
  return fallback;
}

}  // namespace

Dock::Dock(const std::string& keyName, int32_t index, const std::vector<std::unique_ptr<SinkablePin>>* pins,
           SetPosJudge& judge)
    : MovingObject(ObjectRect{}), judge_(judge), index_(index) {
  RegistryAccess registry;
  const std::string key = std::string(kRegistryRootKey) + "Area\\" + keyName;
  if (!registry.ReadDword(key, "Group", groupMask_, true)) throw Error(1502, key + "Group", Error::FATAL);
  if (pins == nullptr) throw Error(1401, "List of pins not initialized.", Error::FATAL);
  const std::string pinKey = key + "Pins\\";
  for (int32_t nn = 0; nn <= 99; ++nn) {
    uint32_t used = 0;
    if (!registry.ReadDword(pinKey, platform::StringPrintf("UsePin%02d[bool]", nn), used, false) || used == 0)
      continue;
    for (const std::unique_ptr<SinkablePin>& pin : *pins) {
      if (pin->GetNumber() != nn) continue;
      pins_.push_back(*pin);
      if (pin->IsSinkable()) hasSinkablePins_ = true;
      break;
    }
  }
  loaderPosition_ = ReadOrDefault(registry, key, "LoaderPosition", 0);
  loaderPositionSlowSpeed_ = ReadOrDefault(registry, key, "LoaderPositionSlowSpeed[ID]", loaderPosition_);
  loader3PointAlignmentPosition_ = ReadOrDefault(registry, key, "Loader3PointAlignmentPosition[ID]", loaderPosition_);
  yAlignmentSensor_ = ReadOrDefault(registry, key, "Y_AlignmentSensor[id]", 0);
  xAlignmentSensor_ = ReadOrDefault(registry, key, "X_AlignmentSensor[id]", 0);
  flatbedAdjuster_ = ReadOrDefault(registry, key, "FlatbedAdjuster[id]", 0);
}

bool Dock::MovePins(bool up) {
  if (!hasSinkablePins_) return false;
  if (up) {
    for (const SinkablePin& pin : pins_) {
      if (!pin.CanRaise(true, judge_)) {
        Error(1324, "", Error::WARNING);
        return false;
      }
    }
  }
  for (SinkablePin& pin : pins_) pin.SetValve(up);
  return true;
}

bool Dock::MoveByAlignment(bool alignmentUp) {
  if (!hasSinkablePins_) return false;
  for (SinkablePin& pin : pins_) {
    const bool up = pin.IsAlignmentPin() == alignmentUp;
    if (up && !pin.CanRaise(true, judge_)) {
      Error(1324, "", Error::WARNING);
      return false;
    }
    pin.SetValve(up);
  }
  return true;
}

bool Dock::MoveAlignmentPins() { return MoveByAlignment(true); }

bool Dock::MoveNonAlignmentPins() { return MoveByAlignment(false); }

bool Dock::AreAllPinsDown() const {
  if (!hasSinkablePins_) return true;
  for (const SinkablePin& pin : pins_)
    if (!pin.IsDown()) return false;
  return true;
}
