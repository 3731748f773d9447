// ErrorHandler: the machine's error bits. The projector threads of the heads set bits
// while an exposure runs (0x01: a strip's trigger count or start failed); the exposure
// thread hands them to HandleErrors once per run. The bits are atomic, so setting and
// clearing from several threads loses none.
#pragma once
#include <atomic>
#include <cstdint>

class ErrorHandler {
 public:
  virtual ~ErrorHandler() noexcept(false) = default;

  // ORs bits into the error bits.
  virtual void SetError(uint32_t bits) { errors_.fetch_or(bits); }
  // Clears the given bits; 0xFFFFFFFF clears all.
  virtual void ResetError(uint32_t bits) { errors_.fetch_and(~bits); }
  virtual void HandleErrors(uint32_t bits) = 0;
  virtual bool HasError() { return errors_.load() != 0; }
  virtual bool IsAutomaticErrorHandling() = 0;
  virtual uint32_t GetErrors() { return errors_.load(); }
  // No part of the system writes the code; it stays 0.
  virtual int32_t GetErrorCode() { return errorCode_.load(); }

 private:
  std::atomic<uint32_t> errors_{0};
  std::atomic<int32_t> errorCode_{0};
};
