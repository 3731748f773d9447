/*
 * Reads one temperature of a head's formatter board and compares it with configured limits. The
 * constructor derives the head from the key and loads the settings, writing missing ones back.
 * GetValue works inside the callback of FormatterTemperatureSource::With, which hands it the
 * current source and generation; the remembered generation decides whether the projector must be
 * looked up again. CheckLevel judges what GetValue returns.
 */
#include "fieldio/FormatterTempSensor.h"

#include <cstdio>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "fieldio/FormatterTemperatureSource.h"
#include "platform/Thread.h"

namespace {

// Compared exactly in CheckLevel, which works because -99 has an exact float form.
constexpr float kNoReading = -99.0f;

// A float setting; a missing (or unreadable) one is written back as its text.
float FloatSetting(RegistryAccess& registry, const std::string& key, const char* name, float fallback) {
  float value = 0.0f;
  if (registry.ReadFloat(key, name, value)) return value;
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%.1f", fallback);
  registry.WriteString(key, name, text, static_cast<uint32_t>(n));
  return fallback;
}

uint32_t DwordSetting(RegistryAccess& registry, const std::string& key, const char* name, uint32_t fallback) {
  uint32_t value = 0;
  if (registry.ReadDword(key, name, value, true)) return value;
  registry.WriteDword(key, name, fallback);
  return fallback;
}

}  // namespace

FormatterTempSensor::FormatterTempSensor(const std::string& key, const std::string& name) : name_(name) {
  std::string base = key;
  if (base.empty() || base.back() != '\\') base += '\\';
  // "First" is tested before "Second", so a key containing both gives head 0.
  if (base.find("First") != std::string::npos)
    head_ = 0;
  else if (base.find("Second") != std::string::npos)
    head_ = 1;
  else
    throw Error(3200, "Head couldn't be recognised, when a FormatterTempSensor should be constructed!", Error::FATAL);

  const std::string point = base + name + "\\";
  RegistryAccess registry;
  uint8_t id[8] = {};
  // An ID stored with no bytes counts as missing and is replaced by a single zero byte.
  if (registry.ReadBinary(point, "ID", id, sizeof id, true) && registry.LastSize() >= 1) {
    sensorId_ = id[0];
  } else {
    const uint8_t zero = 0;
    registry.WriteBinary(point, "ID", &zero, 1, true);
    sensorId_ = 0;
  }
  isActive_ = DwordSetting(registry, point, "IsActive[bool]", 0) != 0;
  const uint32_t level = DwordSetting(registry, point, "MessageLevel", 1);
  // One known bit is enough: 8 is refused, while 9 passes because it contains bit 1.
  if ((level & (Error::INFO | Error::WARNING | Error::FATAL)) == 0)
    throw Error(3200, base + name + "MessageLevel: wrong value", Error::FATAL);
  messageLevel_ = static_cast<int>(level);
  upperLevel_ = FloatSetting(registry, point, "UpperLevel[\xB0" "C]", 0.0f);
  lowerLevel_ = FloatSetting(registry, point, "LowerLevel[\xB0" "C]", 99.9f);
  defaultValue_ = FloatSetting(registry, point, "DefaultVal[\xB0" "C]", 25.0f);
}

float FormatterTempSensor::GetValue() {
  if (!isActive_) return defaultValue_;
  return FormatterTemperatureSource::With([this](FormatterTemperatureSource* source, uint64_t generation) {
    if (source == nullptr) return defaultValue_;  // no machine
    // A different generation means another source, so an earlier lookup no longer counts.
    if (projectorGeneration_ != generation) {
      bool found = false;
      try {
        found = source->FindProjector(head_);
      } catch (...) {
        platform::RethrowIfThreadExit();
        found = false;
      }
      if (!found) {
        // Forgetting the generation makes the next reading repeat the lookup.
        projectorGeneration_ = 0;
        return defaultValue_;
      }
      projectorGeneration_ = generation;
    }
    try {
      return static_cast<float>(source->GetTemperature(head_, sensorId_));
    } catch (...) {
      platform::RethrowIfThreadExit();
      // Not thrown: constructing the Error is enough to report it. The generation stays, so the
      // next reading skips the lookup.
      Error(2029, "Exception during 'm_pProjector->GetTemperature'", Error::DEBUG);
      return defaultValue_;
    }
  });
}

int FormatterTempSensor::CheckLevel() {
  if (!isActive_) return 0;
  const float value = GetValue();
  // Without this test, -99 would fall below a lower level such as 10 and give -1.
  if (value == kNoReading) return 0;
  if (value > upperLevel_) return 1;
  if (value < lowerLevel_) return -1;
  return 0;
}
