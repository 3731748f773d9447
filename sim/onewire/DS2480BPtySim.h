// DS2480BPtySim: the DS2480B adapter simulator on a pseudo-terminal. The host opens
// SlavePath() as its serial port; a thread reads the master side, feeds the adapter
// model (DS2480BAdapterSim) in front of the bus and writes its replies back, and those
// of timed pulses when they end (on the bus's clock).
//
// Lag: the thread wakes at least every kTickMs; when the host schedules it later than
// asked by more than lagReportMs of the bus's clock (real lateness times the clock's
// speed factor), that is the simulation's lag, not the adapter's: it counts it and
// writes one line to standard error naming it (at most one a second).
//
// Test controls: Silence (the adapter reads but answers nothing), HangUp (the master
// closes: the host's line hangs up, as an unplugged adapter), PlugIn (a new adapter,
// powered up, on a new pseudo-terminal). A device node keeps its name across an unplug;
// a pseudo-terminal does not, so with SetLinkPath the simulator keeps a symbolic link
// there to the current slave, for the host to open by that one name.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/onewire/DS2480BAdapterSim.h"

namespace sim::onewire {

class DS2480BPtySim {
 public:
  static constexpr int kTickMs = 20;
  static constexpr int64_t kLagReportMs = 50;

  // bus outlives the simulator.
  explicit DS2480BPtySim(OneWireBus& bus, int64_t lagReportMs = kLagReportMs);
  ~DS2480BPtySim();
  DS2480BPtySim(const DS2480BPtySim&) = delete;
  DS2480BPtySim& operator=(const DS2480BPtySim&) = delete;

  // False with a reason when no pseudo-terminal could be made.
  bool Start(std::string* error);
  // Before Start: where the link to the slave lives (replaced at each plug-in).
  void SetLinkPath(const std::string& path) { linkPath_ = path; }
  const std::string& SlavePath() const { return slavePath_; }
  void Silence(bool silent) { silent_ = silent; }
  void HangUp();
  // False with a reason when no new pseudo-terminal could be made.
  bool PlugIn(std::string* error);
  uint64_t BytesFromHost() const { return fromHost_.load(); }
  uint64_t Lags() const { return lags_.load(); }
  // The adapter model's settings and parameters (DS2480BAdapterSim), from any thread.
  void SetRevision(int revision);
  void SetResetBit5(bool set);
  uint8_t Parameter(int code);

 private:
  void Run();
  // A raw pseudo-terminal pair; its master into *master. Lock held by the caller for PlugIn.
  bool OpenPty(int* master, std::string* slave, std::string* error);
  bool Link(const std::string& slave, std::string* error);

  // Counts and reports a wake-up lateMs (real) after its time.
  void Late(int64_t lateMs);

  OneWireBus& bus_;
  const int64_t lagReportMs_;
  std::mutex adapterLock_;
  DS2480BAdapterSim adapter_;
  int master_ = -1;
  int wake_[2] = {-1, -1};
  std::string slavePath_;
  std::string linkPath_;
  std::atomic<bool> silent_{false};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> fromHost_{0};
  std::atomic<uint64_t> lags_{0};
  int64_t lastLagReportMs_ = -1'000'000;
  std::thread thread_;
};

}  // namespace sim::onewire
