/*
 * Fires trigger bursts from a worker thread that sleeps until the earliest due time and then calls
 * fire_. Other threads edit the bursts under mu_ and signal cv_, which makes the worker choose its
 * next deadline afresh. The internal burst and the front injected burst compete by due time, while
 * later injected bursts wait for the front one to finish. idleCv_ serves the callers of WaitIdle.
 */
#include "sim/formatter/TriggerGenerator.h"

#include <algorithm>

namespace sim {

namespace {
constexpr std::chrono::nanoseconds kMinPeriod{50000};
std::chrono::nanoseconds ClampPeriod(uint64_t ns) {
  // The cap at 2^62 comes before the cast, so a huge ns cannot turn negative as int64_t. A period
  // of 0 becomes 50000 ns.
  return std::max(kMinPeriod, std::chrono::nanoseconds(static_cast<int64_t>(std::min<uint64_t>(ns, 1ULL << 62))));
}
}  // namespace

TriggerGenerator::TriggerGenerator(std::function<void()> fire) : fire_(std::move(fire)) {}

TriggerGenerator::~TriggerGenerator() { Stop(); }

void TriggerGenerator::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
}

void TriggerGenerator::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    internal_ = Burst{};
    injected_.clear();
  }
  cv_.notify_all();
  idleCv_.notify_all();
  // The join waits for a fire_ call in progress, so Stop must not be called from inside fire_.
  if (thread_.joinable()) thread_.join();
}

void TriggerGenerator::SetInternal(uint32_t count, uint64_t periodNs) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    internal_ = Burst{};
    if (count > 0) {
      internal_.remaining = count;
      internal_.period = ClampPeriod(periodNs);
      internal_.next = Clock::now() + internal_.period;
      internal_.started = true;
    }
  }
  cv_.notify_all();
  idleCv_.notify_all();
}

void TriggerGenerator::Inject(uint32_t count, uint64_t periodNs) {
  if (count == 0) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Burst b;
    b.remaining = count;
    b.period = ClampPeriod(periodNs);
    injected_.push_back(b);
  }
  cv_.notify_all();
}

void TriggerGenerator::CancelInjected() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    injected_.clear();
  }
  cv_.notify_all();
  idleCv_.notify_all();
}

bool TriggerGenerator::IdleLocked() const {
  return !firing_ && internal_.remaining == 0 && injected_.empty();
}

bool TriggerGenerator::WaitIdle(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mu_);
  // Stop also ends the wait; the second IdleLocked() then gives false if a trigger is still
  // firing.
  return idleCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return IdleLocked() || stop_; }) &&
         IdleLocked();
}

uint32_t TriggerGenerator::PendingInternal() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<uint32_t>(internal_.remaining);
}

uint64_t TriggerGenerator::PendingInjected() const {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t n = 0;
  for (const auto& b : injected_) n += b.remaining;
  return n;
}

void TriggerGenerator::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    const auto now = Clock::now();
    if (!injected_.empty() && !injected_.front().started) {
      // A burst's schedule starts when it reaches the front, not when it was queued.
      injected_.front().started = true;
      injected_.front().next = now;
    }
    Burst* due = nullptr;
    if (internal_.remaining > 0) due = &internal_;
    // On equal due times the internal burst goes first.
    if (!injected_.empty() && (due == nullptr || injected_.front().next < due->next)) due = &injected_.front();
    if (due == nullptr) {
      idleCv_.notify_all();
      cv_.wait(lock);
      continue;
    }
    if (now < due->next) {
      cv_.wait_until(lock, due->next);
      continue;
    }
    // Stepping from the planned time, not from now, keeps the count: with a 1 ms period and a
    // thread 3 ms late, the next three triggers are already due. The burst is updated before the
    // unlock because SetInternal or CancelInjected may replace or erase it during fire_, so due is
    // not touched afterwards.
    due->next += due->period;
    if (--due->remaining == 0 && due != &internal_) injected_.pop_front();
    // Keeps IdleLocked() false while the last trigger, already taken off its burst, is still in
    // fire_.
    firing_ = true;
    lock.unlock();
    fire_();
    lock.lock();
    firing_ = false;
    if (IdleLocked()) idleCv_.notify_all();
  }
}

}  // namespace sim
