#include "sim/trigger/SimCardCore.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim::trigger {

namespace {

constexpr uint32_t kReadRegisterCode = 0x222040;
constexpr uint32_t kWriteRegisterCode = 0x222044;
constexpr uint32_t kVersionCode = 0x226000;
constexpr uint32_t kSizeCode = 0x226004;

uint32_t WordAt(std::span<const std::byte> bytes, size_t index) {
  uint32_t word = 0;
  std::memcpy(&word, bytes.data() + index * 4, 4);
  return word;
}

void PutWord(std::span<std::byte> bytes, uint32_t word) { std::memcpy(bytes.data(), &word, 4); }

}  // namespace

const char* RequestName(Request request) {
  switch (request) {
    case Request::Open: return "open";
    case Request::RegisterRead: return "register read";
    case Request::RegisterWrite: return "register write";
    case Request::Size: return "size";
    case Request::Version: return "version";
    case Request::MemoryRead: return "memory read";
    case Request::MemoryWrite: return "memory write";
  }
  return "?";
}

SimCardCore::SimCardCore(const platform::Clock& clock, double clockHz, uint32_t counterStart, size_t memoryWords)
    : counter_(clock, clockHz, counterStart), memory_(memoryWords, 0), clock_(clock) {}

uint32_t SimCardCore::Open(const std::string& name) {
  std::lock_guard<std::mutex> g(mutex_);
  const uint32_t error = TakeFailureLocked(Request::Open);
  RecordLocked(Request::Open, name, 0, 0, 0, error);
  return error;
}

uint32_t SimCardCore::IoControl(const std::string& name, uint32_t code, std::span<const std::byte> in,
                                std::span<std::byte> out, uint32_t& bytesReturned) {
  std::lock_guard<std::mutex> g(mutex_);
  bytesReturned = 0;
  Request request;
  switch (code) {
    case kReadRegisterCode: request = Request::RegisterRead; break;
    case kWriteRegisterCode: request = Request::RegisterWrite; break;
    case kSizeCode: request = Request::Size; break;
    case kVersionCode: request = Request::Version; break;
    default: return ENOTTY;
  }
  const size_t inWords = request == Request::RegisterRead ? 1 : request == Request::RegisterWrite ? 2 : 0;
  if (in.size() < inWords * 4 || out.size() < 4) return EINVAL;
  const uint32_t address = inWords > 0 ? WordAt(in, 0) : 0;
  uint32_t value = request == Request::RegisterWrite ? WordAt(in, 1) : 0;
  uint32_t error = TakeFailureLocked(request);
  if (error == 0) {
    switch (request) {
      case Request::RegisterRead: error = ReadRegisterLocked(address, value); break;
      case Request::RegisterWrite: error = WriteRegisterLocked(address, value); break;
      default: error = QueryLocked(request, value); break;
    }
  }
  RecordLocked(request, name, address, value, 0, error);
  if (error != 0) return error;
  if (request != Request::RegisterWrite) {
    PutWord(out, value);
    bytesReturned = 4;
  }
  return 0;
}

uint32_t SimCardCore::Read(const std::string& name, uint64_t byteOffset, std::span<std::byte> buffer,
                           uint32_t& moved) {
  return Transfer(name, Request::MemoryRead, byteOffset, buffer.size(), nullptr, buffer.data(), moved);
}

uint32_t SimCardCore::Write(const std::string& name, uint64_t byteOffset, std::span<const std::byte> buffer,
                            uint32_t& moved) {
  return Transfer(name, Request::MemoryWrite, byteOffset, buffer.size(), buffer.data(), nullptr, moved);
}

uint32_t SimCardCore::Transfer(const std::string& name, Request request, uint64_t byteOffset, size_t size,
                               const std::byte* from, std::byte* to, uint32_t& moved) {
  std::lock_guard<std::mutex> g(mutex_);
  moved = 0;
  const bool write = request == Request::MemoryWrite;
  uint32_t error = TakeFailureLocked(request);
  if (error == 0 && (byteOffset % 4 != 0 || size % 4 != 0)) error = EINVAL;
  if (error == 0) {
    // Words through a copy: the caller's buffer need not be aligned.
    std::vector<uint32_t> words(size / 4);
    if (write) std::memcpy(words.data(), from, size);
    error = TransferLocked(write, byteOffset / 4, words);
    if (error == 0 && !write) std::memcpy(to, words.data(), size);
  }
  RecordLocked(request, name, byteOffset, 0, static_cast<uint32_t>(size), error);
  if (error == 0) moved = static_cast<uint32_t>(size);
  return error;
}

uint32_t SimCardCore::QueryLocked(Request, uint32_t&) { return ENOTTY; }

void SimCardCore::InjectFailure(Request request, int count, uint32_t error) {
  std::lock_guard<std::mutex> g(mutex_);
  if (count == 0) {
    failures_.erase(request);
    return;
  }
  failures_[request] = Failure{count, error};
}

void SimCardCore::ClearFailures() {
  std::lock_guard<std::mutex> g(mutex_);
  failures_.clear();
}

std::vector<RequestRecord> SimCardCore::Requests() const {
  std::lock_guard<std::mutex> g(mutex_);
  return std::vector<RequestRecord>(records_.begin(), records_.end());
}

void SimCardCore::ClearRequests() {
  std::lock_guard<std::mutex> g(mutex_);
  records_.clear();
}

void SimCardCore::SetRequestLimit(size_t limit) {
  std::lock_guard<std::mutex> g(mutex_);
  recordLimit_ = std::max<size_t>(limit, 1);
  while (records_.size() > recordLimit_) records_.pop_front();
}

void SimCardCore::SetClockRate(double hz) {
  std::lock_guard<std::mutex> g(mutex_);
  counter_.SetRate(hz);
}

void SimCardCore::SetCounter(uint32_t value) {
  std::lock_guard<std::mutex> g(mutex_);
  counter_.SetValue(value);
}

void SimCardCore::FillMemory(uint32_t word) {
  std::lock_guard<std::mutex> g(mutex_);
  std::fill(memory_.begin(), memory_.end(), word);
}

std::vector<uint32_t> SimCardCore::Memory(uint32_t wordIndex, uint32_t count) const {
  std::lock_guard<std::mutex> g(mutex_);
  std::vector<uint32_t> words;
  for (uint64_t at = wordIndex; at < uint64_t{wordIndex} + count && at < memory_.size(); ++at)
    words.push_back(memory_[at]);
  return words;
}

uint32_t SimCardCore::TakeFailureLocked(Request request) {
  auto it = failures_.find(request);
  if (it == failures_.end()) return 0;
  const uint32_t error = it->second.error;
  if (it->second.remaining != kEveryTime && --it->second.remaining <= 0) failures_.erase(it);
  return error;
}

void SimCardCore::RecordLocked(Request request, const std::string& name, uint64_t address, uint32_t value,
                               uint32_t bytes, uint32_t error) {
  if (records_.size() >= recordLimit_) records_.pop_front();
  records_.push_back(RequestRecord{request, name, address, value, bytes, clock_.NowMs(), error});
}

}  // namespace sim::trigger
