// Fault injection for locked strip memory: a LockedMemoryOps that records every mapping
// and can refuse maps (ENOMEM), locks (EPERM), unmaps and limit changes, over a lock
// limit of its own so that tests never change the process's RLIMIT_MEMLOCK; and a
// MemoryStatusSource with a settable free physical memory. Each installs itself for its
// lifetime. Header-only.
#pragma once
#include <errno.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/LastError.h"
#include "platform/LockedMemory.h"
#include "platform/MemoryStatus.h"

class FaultyLockedMemory : public platform::LockedMemoryOps {
 public:
  FaultyLockedMemory() { platform::SetLockedMemoryOps(this); }
  ~FaultyLockedMemory() override { platform::SetLockedMemoryOps(nullptr); }
  FaultyLockedMemory(const FaultyLockedMemory&) = delete;
  FaultyLockedMemory& operator=(const FaultyLockedMemory&) = delete;

  // Maps of a size for which this answers true fail with ENOMEM (set before threads run).
  std::function<bool(size_t bytes)> refuseMap;
  std::atomic<int> mapsToRefuse{0};  // the next n maps fail as well
  std::atomic<bool> refuseLock{false};
  std::atomic<bool> refuseUnmap{false};
  std::atomic<int> limitSetsToRefuse{0};
  std::atomic<bool> refuseLimitRead{false};

  void* Map(size_t bytes) override {
    {
      std::lock_guard lock(mutex_);
      mapRequests_.push_back(bytes);
    }
    if ((refuseMap && refuseMap(bytes)) || TakeOne(mapsToRefuse)) return Refuse<void*>(ENOMEM, nullptr);
    return LockedMemoryOps::Map(bytes);
  }
  bool Unmap(void* address, size_t bytes) override {
    if (refuseUnmap.load()) {
      std::lock_guard lock(mutex_);
      leaked_.emplace_back(address, bytes);
      return Refuse(EINVAL, false);
    }
    {
      std::lock_guard lock(mutex_);
      unmapped_.emplace_back(address, bytes);
    }
    return LockedMemoryOps::Unmap(address, bytes);
  }
  bool Lock(void* address, size_t bytes) override {
    ++lockCalls_;
    if (refuseLock.load()) return Refuse(EPERM, false);
    return LockedMemoryOps::Lock(address, bytes);
  }
  bool GetLockLimit(platform::LockLimit& limit) override {
    if (refuseLimitRead.load()) return Refuse(EFAULT, false);
    std::lock_guard lock(mutex_);
    limit = limit_;
    return true;
  }
  bool SetLockLimit(const platform::LockLimit& limit) override {
    std::lock_guard lock(mutex_);
    limitSets_.push_back(limit);
    if (TakeOne(limitSetsToRefuse)) return Refuse(EPERM, false);
    limit_ = limit;
    return true;
  }

  void SetLimit(platform::LockLimit limit) {
    std::lock_guard lock(mutex_);
    limit_ = limit;
  }
  platform::LockLimit Limit() {
    std::lock_guard lock(mutex_);
    return limit_;
  }
  std::vector<size_t> MapRequests() {
    std::lock_guard lock(mutex_);
    return mapRequests_;
  }
  std::vector<std::pair<void*, size_t>> Unmapped() {
    std::lock_guard lock(mutex_);
    return unmapped_;
  }
  std::vector<platform::LockLimit> LimitSets() {
    std::lock_guard lock(mutex_);
    return limitSets_;
  }
  int LockCalls() const { return lockCalls_.load(); }
  // Unmaps what a refused unmap left behind.
  void ReleaseLeaked() {
    std::lock_guard lock(mutex_);
    for (const auto& [address, bytes] : leaked_) LockedMemoryOps::Unmap(address, bytes);
    leaked_.clear();
  }

 private:
  static bool TakeOne(std::atomic<int>& n) {
    int left = n.load();
    while (left > 0)
      if (n.compare_exchange_weak(left, left - 1)) return true;
    return false;
  }
  template <class T>
  static T Refuse(int err, T result) {
    platform::SetLastErrorFromErrno(err);
    return result;
  }

  std::mutex mutex_;
  platform::LockLimit limit_{64ull << 20, 64ull << 20};
  std::vector<size_t> mapRequests_;
  std::vector<std::pair<void*, size_t>> unmapped_;
  std::vector<std::pair<void*, size_t>> leaked_;
  std::vector<platform::LockLimit> limitSets_;
  std::atomic<int> lockCalls_{0};
};

class FakeMemoryStatus : public platform::MemoryStatusSource {
 public:
  static constexpr uint64_t kMB = 1000000;
  FakeMemoryStatus() { platform::SetMemoryStatusSource(this); }
  ~FakeMemoryStatus() override { platform::SetMemoryStatusSource(nullptr); }
  FakeMemoryStatus(const FakeMemoryStatus&) = delete;
  FakeMemoryStatus& operator=(const FakeMemoryStatus&) = delete;

  std::atomic<uint64_t> availablePhysical{4000 * kMB};
  std::atomic<bool> unreadable{false};

  bool Read(platform::MemoryStatus& status) override {
    ++reads_;
    if (unreadable.load()) {
      platform::SetLastErrorFromErrno(ENOENT);
      return false;
    }
    status.availablePhysical = availablePhysical.load();
    status.totalPhysical = 8000 * kMB;
    status.availableVirtual = 16000 * kMB;
    status.totalVirtual = 24000 * kMB;
    return true;
  }
  int Reads() const { return reads_.load(); }

 private:
  std::atomic<int> reads_{0};
};
