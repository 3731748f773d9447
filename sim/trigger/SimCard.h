// SimCard: the test-facing base of a simulated trigger card: it registers the card's
// device name for its lifetime and offers the controls every card has (failure
// injection, the record of requests, the time counter, the memory and the trigger logic
// that executes it). See SimCardCore.h for what a card answers and CardEngine.h for how
// it executes.
//
// Thread-safe.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "platform/KernelDevice.h"
#include "sim/trigger/SimCardCore.h"

namespace sim::trigger {

// The test-facing base of a card: registration of its name and the shared controls.
class SimCard {
 public:
  virtual ~SimCard();
  SimCard(const SimCard&) = delete;
  SimCard& operator=(const SimCard&) = delete;

  const std::string& DeviceName() const { return registration_->Name(); }
  // Fail the next count requests of the kind (kEveryTime: every one until cleared).
  void InjectFailure(Request request, int count = kEveryTime, uint32_t error = kInjectedError);
  void ClearFailures();
  std::vector<RequestRecord> Requests() const;
  // Only those of one kind.
  std::vector<RequestRecord> Requests(Request request) const;
  void ClearRequests();
  // The records a test reads (requests, and each engine's output edges) kept to the latest
  // requests and edges each, for an owner that runs for long and reads few of them.
  void LimitRecords(size_t requests, size_t edges);
  // The time counter: a new rate from its present value (0 stops it), or a new value.
  void SetClockRate(double hz);
  void SetCounter(uint32_t value);
  // The instruction memory, filled or read back without a request.
  void FillMemory(uint32_t word);
  std::vector<uint32_t> Memory(uint32_t wordIndex, uint32_t count) const;

  // The card's trigger logic (one per PCI card, index 0; one per head on the FPGA card).
  // Lock() guards it; the simulated world holds the lock while it steps the engines.
  int EngineCount() const;
  std::mutex& Lock() const;
  // REQUIRES: Lock() held.
  CardEngine& Engine(int index);
  // The same under the lock, for tests.
  void SetDebugFlags(int engine, uint32_t bits);
  uint64_t Starvations(int engine) const;
  std::vector<OutputEdge> Edges(int engine) const;
  void ClearEdges(int engine);
  uint32_t CommandPointer(int engine) const;
  uint32_t DebugPointer(int engine) const;

  static constexpr uint32_t kInjectedError = 19;  // ENODEV

 protected:
  // Registers name for the core; throws std::logic_error when the name is taken.
  SimCard(std::shared_ptr<SimCardCore> core, const std::string& name);

 private:
  std::shared_ptr<SimCardCore> core_;
  std::unique_ptr<platform::KernelDeviceRegistration> registration_;
};

}  // namespace sim::trigger
