#include "fieldio/FormatterTemperatureSource.h"

#include <mutex>

std::shared_mutex& FormatterTemperatureSource::Mutex() {
  static std::shared_mutex mutex;
  return mutex;
}

std::shared_ptr<FormatterTemperatureSource>& FormatterTemperatureSource::Current() {
  static std::shared_ptr<FormatterTemperatureSource> current;
  return current;
}

uint64_t& FormatterTemperatureSource::Generation() {
  static uint64_t generation = 0;
  return generation;
}

void FormatterTemperatureSource::Install(std::shared_ptr<FormatterTemperatureSource> source) {
  std::shared_ptr<FormatterTemperatureSource> old;
  {
    std::unique_lock<std::shared_mutex> lock(Mutex());
    old = std::move(Current());
    Current() = std::move(source);
    ++Generation();
  }
  // The old source goes here, outside the lock, in case its destructor reads a sensor.
}
