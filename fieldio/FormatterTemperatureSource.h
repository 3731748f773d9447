// FormatterTemperatureSource: how the formatter temperature sensors of fieldio reach the
// projector of an exposure head, which lives above fieldio (exposure_hw, through the
// machine, the head and its hardware manager). The machine implements this interface
// over its heads and installs it when it has been built; until then, and after it is
// removed, there is "no machine" and the sensors read their defaults.
//
//   class MachineFormatterTemperatures : public FormatterTemperatureSource {
//     bool FindProjector(int head) override;             // head -> manager -> API -> ProjectorHw
//     double GetTemperature(int head, uint8_t sensor) override;  // ProjectorHw::GetTemperature
//   };
//   FormatterTemperatureSource::Install(std::make_shared<MachineFormatterTemperatures>(...));
//   ...
//   FormatterTemperatureSource::Install(nullptr);  // before the heads are deleted
//
// Threads: the calls come from any thread that reads a sensor. Install waits until every
// call into the old source has returned, so after Install(nullptr) returns nothing
// reaches the old heads any more. A source must not call Install from inside its calls,
// and whoever installs must not hold a lock that those calls take.
#pragma once
#include <cstdint>
#include <memory>
#include <shared_mutex>

class FormatterTemperatureSource {
 public:
  virtual ~FormatterTemperatureSource() = default;

  // Whether head `head` (0 first, 1 second) has a projector to read: false when a step
  // of the way (head, hardware manager, projector API, commands, ProjectorHw) is missing.
  // May throw: the sensor then reads its default and looks again at its next reading.
  virtual bool FindProjector(int head) = 0;
  // The projector's ProjectorHw::GetTemperature(sensor): degrees Celsius of the board's
  // sensor, -99 when the board cannot deliver. May throw.
  virtual double GetTemperature(int head, uint8_t sensor) = 0;

  // Installs the machine's source (null: no machine). Each install starts a new
  // generation, so sensors look the projector up again.
  static void Install(std::shared_ptr<FormatterTemperatureSource> source);

  // Calls f(source, generation) with the installed source held for the call; source is
  // null when there is none. The generation counts installs (0: none ever).
  template <class F>
  static auto With(F&& f) {
    std::shared_lock<std::shared_mutex> lock(Mutex());
    return f(Current().get(), Generation());
  }

 private:
  static std::shared_mutex& Mutex();
  static std::shared_ptr<FormatterTemperatureSource>& Current();
  static uint64_t& Generation();
};
