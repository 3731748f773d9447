#include "heads/ScrollingHeadSettings.h"

#include <algorithm>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "heads/HeadSettings.h"
#include "platform/StringFormat.h"

namespace {

const std::string kRoot = kRegistryRootKey;

}  // namespace

ScrollingHeadSettings::ScrollingHeadSettings(int32_t lines)
    : lines_(lines),
      dmdLineUpdateTime_(static_cast<float>(0.000115 / lines)),
      dmdResetTime_(static_cast<float>(2 * 0.000115 / lines + 0.000022)),
      usableDMDLines_(static_cast<uint32_t>(lines)) {}

void ScrollingHeadSettings::Read(const std::string& key) {
  RegistryAccess registry;
  const std::string heads = kRoot + "Heads\\";
  const std::string headKey = heads + key;
  const std::string focus = headKey + "FocusControl\\";

  uint32_t value = 0;
  if (!registry.ReadDwordBounded(focus, "MinDistanceToFix[um]", value, 1000, 1000000))
    throw Error(402, focus + "MinDistanceToFix[um]", Error::FATAL);
  minDistanceToFix_ = value;
  scrollOutFix_ = ReadBoundedSettingDword(focus, "ScrollOutAdditionalFixDistance[um]", 0, 100000, 0,
                                 focus + "ScrollOutAdditionalFixDistance[um]", Error::INFO);
  scrollInFix_ = ReadBoundedSettingDword(focus, "ScrollInAdditionalFixDistance[um]", 0, 100000, 0,
                                focus + "ScrollInAdditionalFixDistance[um]", Error::INFO);
  fixXStep_ = DwordSetting(registry, focus, "FixXStep[bool]", 0, focus + "FixXStep[bool]", Error::INFO) != 0;
  fixLastStep_ =
      DwordSetting(registry, focus, "FixLastStep[bool]", 0, focus + "FixLastStep[bool]", Error::INFO) != 0;
  logFlagData_ =
      DwordSetting(registry, headKey, "LogFlagData[bool]", 0, key + "LogFlagData[bool]", Error::WARNING) != 0;
  const uint32_t direction =
      DwordSetting(registry, headKey, "StartScrolldirection", 0, key + "StartScrolldirection", Error::WARNING);
  startScrolldirection_ = (direction == 1 || direction == 2) ? static_cast<int32_t>(direction) : 0;
  Error(2029, platform::StringPrintf("%s DutyCycle: %f", key.c_str(), dutyCycle_), Error::INFO);

  const std::string xyKey = headKey + "XYDrive\\";
  float variation = 0.03f;
  if (FloatText(registry, xyKey, "SpeedVariation", variation, 0.03f, "%f") &&
      (variation < 0.01f || variation > 0.10f)) {
    Error(702,
          platform::StringPrintf(
              "Invalid value \"%f\" for parameter \"%s%s\". Select a value between '0.01' and '0.10'.",
              static_cast<double>(variation), xyKey.c_str(), "SpeedVariation"),
          Error::FATAL);
    variation = 0.03f;
  }
  speedVariation_ = variation;
  ReadDmdSettings(headKey + "Projector\\", key);
  Error(2029,
        platform::StringPrintf("%s: First usable DMD line: %d.\tUsable DMD lines: %d.", key.c_str(),
                               static_cast<int>(firstUsableDMDLine_), static_cast<int>(usableDMDLines_)),
        Error::DEBUG);

  producerTimeout_ = ReadBoundedSettingDword(heads, "ProducerTimeout[sec]", 30, 300, 60,
                                    heads + "ProducerTimeout[sec]", Error::INFO);
  minSpeedupDistance_ = ReadBoundedSettingDword(heads, "MinSpeedupDistance[um]", 0, 100000, 0,
                                       heads + "MinSpeedupDistance[um]", Error::INFO);
  maxSpeedupDistance_ = ReadBoundedSettingDword(heads, "MaxSpeedupDistance[um]", 0, 100000, 10000,
                                       heads + "MaxSpeedupDistance[um]", Error::INFO);
}

void ScrollingHeadSettings::ReadDmdSettings(const std::string& projectorKey, const std::string& key) {
  RegistryAccess registry;
  const float defaultUpdate = static_cast<float>(0.000115 / lines_);
  const float defaultReset = static_cast<float>(2 * 0.000115 / lines_ + 0.000022);
  FloatText(registry, projectorKey, "DMDResetTime", dmdResetTime_, defaultReset, "%.32f");
  FloatText(registry, projectorKey, "DMDLineUpdateTime", dmdLineUpdateTime_, defaultUpdate, "%.32f");
  if (!(dmdLineUpdateTime_ != 0.0f)) {
    dmdLineUpdateTime_ = defaultUpdate;
    Error(702, "Invalid parameter for: " + projectorKey + "DMDLineUpdateTime. Parameter will be ignored.",
          Error::FATAL);
  }
  const uint32_t lines = static_cast<uint32_t>(lines_);
  uint32_t value = 0;
  if (registry.ReadDwordBounded(projectorKey, "FirstUsableDMDLine", value, 0, lines - 1)) {
    firstUsableDMDLine_ = value;
  } else {
    Error(402, key + "FirstUsableDMDLine", Error::INFO);
    registry.WriteDword(projectorKey, "FirstUsableDMDLine", 0);
    firstUsableDMDLine_ = 0;
  }
  if (registry.ReadDwordBounded(projectorKey, "UsableDMDLines", value, 64, lines)) {
    usableDMDLines_ = value;
  } else {
    Error(402, key + "UsableDMDLines", Error::INFO);
    registry.WriteDword(projectorKey, "UsableDMDLines", lines);
    usableDMDLines_ = lines;
  }
  if (firstUsableDMDLine_ + usableDMDLines_ > lines) {
    Error(402, "Invalid values for 'FirstUsableDMDLine' or 'UsableDMDLines'. Please check configuration",
          Error::INFO);
    usableDMDLines_ = lines - firstUsableDMDLine_;
  }
}

int64_t ScrollingHeadSettings::GetProducerTimeoutMs() const {
  return std::max<int64_t>(int64_t{producerTimeout_.load()} * 1000, kMinProducerTimeoutMs);
}
