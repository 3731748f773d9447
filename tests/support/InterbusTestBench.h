// Test support for the Interbus tests (header only, not part of any library): a
// TestEnvironment, the controller simulator listening in the test's folder, a factory
// whose drivers talk to it over the socket, and a pump that moves the manual clock so
// the program clock's pauses and time-outs pass quickly (10 clock ms per real ms).
#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/TestEnvironment.h"
#include "fieldio/interbus/InterbusFactory.h"
#include "fieldio/interbus/InterbusSocketDrivers.h"
#include "sim/interbus/InterbusControllerSim.h"

class ClockPump {
 public:
  explicit ClockPump(platform::ManualClock& clock, int64_t stepMs = 10) : clock_(clock), stepMs_(stepMs) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        clock_.Advance(stepMs_.load());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~ClockPump() {
    stop_ = true;
    thread_.join();
  }
  ClockPump(const ClockPump&) = delete;
  ClockPump& operator=(const ClockPump&) = delete;
  void SetStep(int64_t ms) { stepMs_ = ms; }

 private:
  platform::ManualClock& clock_;
  std::atomic<int64_t> stepMs_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class InterbusBench {
 public:
  static constexpr char kGeneration4Name[] = "IBS1N0";  // nodes IBB1N0_D and IBB1N0_M
  static constexpr char kGeneration3Name[] = "\\IBS";

  InterbusBench()
      : sim_(StartSim(env_.Dir() + "/interbus.sock")),
        pump_(env_.Clock()),
        factory_(InterbusDrivers::OverSocket(sim_->SocketPath())) {}

  TestEnvironment& Env() { return env_; }
  interbus_sim::InterbusControllerSim& Sim() { return *sim_; }
  InterbusFactory& Factory() { return factory_; }
  InterbusDrivers Drivers() const { return InterbusDrivers::OverSocket(sim_->SocketPath()); }
  ClockPump& Pump() { return pump_; }

  // The factory's master of the given generation (throws what the construction throws).
  std::shared_ptr<Interbus> Open(const std::string& name = kGeneration4Name) {
    if (factory_.GetInterbus(name) == nullptr) throw std::runtime_error("no master");
    return factory_.Master();
  }

 private:
  static std::unique_ptr<interbus_sim::InterbusControllerSim> StartSim(const std::string& path) {
    interbus_sim::InterbusControllerSim::Options options;
    options.socketPath = path;
    std::string error;
    auto sim = interbus_sim::InterbusControllerSim::Start(options, &error);
    if (!sim) throw std::runtime_error("simulator: " + error);
    return sim;
  }

  TestEnvironment env_;
  std::unique_ptr<interbus_sim::InterbusControllerSim> sim_;
  ClockPump pump_;
  InterbusFactory factory_;
};

// Waits until cond holds (true) or boundMs of real time passed (false).
template <class Cond>
bool WaitUntil(Cond cond, int boundMs = 2000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
