// ScrollingHeadSettings: the exposure settings of one scrolling head: the focus-fix
// distances, the scroll direction at a job's start, the speed variation of the XY drive,
// the micromirror timing and usable lines, the producer time-out and the speed-up
// distances. The head builds it with the micromirror line count and reads it once, on the
// machine's thread, while it is built; every value is fixed afterwards, so any thread may
// read it without a lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

class ScrollingHeadSettings {
 public:
  static constexpr int64_t kMinProducerTimeoutMs = 120010;

  // The defaults before Read; lines is the micromirror line count.
  explicit ScrollingHeadSettings(int32_t lines);
  ScrollingHeadSettings(const ScrollingHeadSettings&) = delete;
  ScrollingHeadSettings& operator=(const ScrollingHeadSettings&) = delete;

  // Reads the values under "Heads\" and the head's key ("FirstHead\" or "SecondHead\"):
  // a missing "MinDistanceToFix[um]" throws 402 FATAL; every other missing value is
  // written back with its default and reported, a bad "SpeedVariation" or
  // "DMDLineUpdateTime" is reported (702 FATAL) and replaced by its default.
  void Read(const std::string& key);

  uint32_t GetProducerTimeoutSeconds() const { return producerTimeout_; }
  // The producer time-out in ms, never less than kMinProducerTimeoutMs.
  int64_t GetProducerTimeoutMs() const;
  uint32_t GetMinDistanceToFix() const { return minDistanceToFix_; }
  bool GetLogFlagData() const { return logFlagData_; }
  bool GetFixXStep() const { return fixXStep_; }
  bool GetFixLastStep() const { return fixLastStep_; }
  uint32_t GetScrollOutAdditionalFixDistance() const { return scrollOutFix_; }
  uint32_t GetScrollInAdditionalFixDistance() const { return scrollInFix_; }
  uint32_t GetMinSpeedupDistance() const { return minSpeedupDistance_; }
  uint32_t GetMaxSpeedupDistance() const { return maxSpeedupDistance_; }
  double GetDutyCycle() const { return dutyCycle_; }
  float GetSpeedVariation() const { return speedVariation_; }
  float GetDMDLineUpdateTime() const { return dmdLineUpdateTime_; }
  float GetDMDResetTime() const { return dmdResetTime_; }
  uint32_t GetFirstUsableDMDLine() const { return firstUsableDMDLine_; }
  uint32_t GetUsableDMDLines() const { return usableDMDLines_; }
  int32_t GetStartScrolldirection() const { return startScrolldirection_; }

 private:
  void ReadDmdSettings(const std::string& projectorKey, const std::string& key);

  const int32_t lines_;
  std::atomic<uint32_t> producerTimeout_{60};
  uint32_t minDistanceToFix_ = 2500;
  bool logFlagData_ = false;
  bool fixXStep_ = false;
  bool fixLastStep_ = false;
  uint32_t scrollOutFix_ = 0;
  uint32_t scrollInFix_ = 0;
  uint32_t minSpeedupDistance_ = 0;
  uint32_t maxSpeedupDistance_ = 10000;
  double dutyCycle_ = 1.0;
  float speedVariation_ = 0.03f;
  float dmdLineUpdateTime_;
  float dmdResetTime_;
  uint32_t firstUsableDMDLine_ = 0;
  uint32_t usableDMDLines_;
  int32_t startScrolldirection_ = 0;
};
