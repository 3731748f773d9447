// SimCardCore: what the simulated trigger cards share. A card registers its kernel-device
// name in the process's device table (platform/KernelDevice.h) for its lifetime; every
// open of the name gives a new handle onto the one card, so several users (both heads on
// the FPGA card) may hold it at once. Handles opened before the card went keep working.
//
// What passes through the driver, and so what a card answers:
//   I/O control 0x222040  register read: in 4 bytes (address), out 4 bytes (value)
//   I/O control 0x222044  register write: in 8 bytes (address, value), out 4 bytes
//   I/O control 0x226004  card size, 0x226000 card version: no input, out 4 bytes (FPGA)
//   positioned reads and writes of the device file, whole little-endian words
// Any other request: ENOTTY; short or misaligned buffers, addresses the card does not
// have: EINVAL.
//
// Test controls: failures injected per kind of request (the next n, or every one), the
// position register, the input lines, the rate and value of the time counters. A record
// of the requests (with the card clock's time; the latest kRecordLimit, or the limit a
// long-running owner sets) tells the names
// opened and what was written where; memory contents and stored registers can be read
// back directly. Each card executes its instructions through one CardEngine per head's
// trigger logic (CardEngine.h), which the simulated world steps.
//
// The test controls live in SimCard.h and the derived cards.
//
// Thread-safe: one lock per card serialises the handles' requests and the test controls.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>
#include "platform/Clock.h"
#include "platform/KernelDevice.h"
#include "sim/trigger/CardEngine.h"
#include "sim/trigger/SimTimeCounter.h"

namespace sim::trigger {

enum class Request { Open, RegisterRead, RegisterWrite, Size, Version, MemoryRead, MemoryWrite };
const char* RequestName(Request request);

struct RequestRecord {
  Request request;
  std::string deviceName;  // the card's name
  uint64_t address = 0;    // register address, or byte offset of a transfer
  uint32_t value = 0;      // register value read or written, size or version answered
  uint32_t bytes = 0;      // bytes a transfer asked for
  int64_t atMs = 0;        // the card clock's time
  uint32_t error = 0;      // 0, or the error answered
};

constexpr int kEveryTime = -1;
constexpr size_t kRecordLimit = 100'000;

// The card behind the handles: its time counter and instruction memory, the failures
// and the record. Derived cards implement the register map and the file.
class SimCardCore {
 public:
  SimCardCore(const platform::Clock& clock, double clockHz, uint32_t counterStart, size_t memoryWords);
  virtual ~SimCardCore() = default;
  SimCardCore(const SimCardCore&) = delete;
  SimCardCore& operator=(const SimCardCore&) = delete;

  // The handle's requests.
  uint32_t Open(const std::string& name);
  uint32_t IoControl(const std::string& name, uint32_t code, std::span<const std::byte> in,
                     std::span<std::byte> out, uint32_t& bytesReturned);
  uint32_t Read(const std::string& name, uint64_t byteOffset, std::span<std::byte> buffer, uint32_t& moved);
  uint32_t Write(const std::string& name, uint64_t byteOffset, std::span<const std::byte> buffer, uint32_t& moved);

  // Test controls.
  void InjectFailure(Request request, int count, uint32_t error);
  void ClearFailures();
  std::vector<RequestRecord> Requests() const;
  void ClearRequests();
  // Keeps at most limit (at least 1) requests from now on, the latest.
  void SetRequestLimit(size_t limit);
  void SetClockRate(double hz);
  void SetCounter(uint32_t value);
  void FillMemory(uint32_t word);
  std::vector<uint32_t> Memory(uint32_t wordIndex, uint32_t count) const;
  std::mutex& Lock() const { return mutex_; }
  const platform::Clock& Clock() const { return clock_; }
  // The trigger logic of the card: one per PCI card, one per head on the FPGA card.
  // REQUIRES for use: the lock held.
  virtual int EngineCount() const = 0;
  virtual CardEngine& Engine(int index) = 0;

 protected:
  // REQUIRES: the lock held. Answer 0 or an errno value.
  virtual uint32_t ReadRegisterLocked(uint32_t address, uint32_t& value) = 0;
  virtual uint32_t WriteRegisterLocked(uint32_t address, uint32_t value) = 0;
  // Size and version; ENOTTY on a card that has no such request.
  virtual uint32_t QueryLocked(Request request, uint32_t& value);
  // Whole words at a word offset of the device file (EINVAL outside it).
  virtual uint32_t TransferLocked(bool write, uint64_t wordOffset, std::span<uint32_t> words) = 0;

  // Guarded by the lock.
  SimTimeCounter counter_;
  std::vector<uint32_t> memory_;

 private:
  // A read (to set) or write (from set) of size bytes.
  uint32_t Transfer(const std::string& name, Request request, uint64_t byteOffset, size_t size,
                    const std::byte* from, std::byte* to, uint32_t& moved);
  // The injected failure for the request, consumed; 0 when none.
  uint32_t TakeFailureLocked(Request request);
  void RecordLocked(Request request, const std::string& name, uint64_t address, uint32_t value, uint32_t bytes,
                    uint32_t error);

  struct Failure {
    int remaining;  // kEveryTime: until cleared
    uint32_t error;
  };
  const platform::Clock& clock_;
  mutable std::mutex mutex_;
  std::map<Request, Failure> failures_;
  std::deque<RequestRecord> records_;
  size_t recordLimit_ = kRecordLimit;
};

}  // namespace sim::trigger
