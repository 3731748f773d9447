#include "heads/judges/PairRendezvous.h"

#include "platform/Thread.h"
#include "platform/Waitable.h"

PairRendezvous::PairRendezvous(int64_t boundMs) : boundMs_(boundMs) {}

void PairRendezvous::SetBound(int64_t boundMs) {
  std::lock_guard lock(mutex_);
  boundMs_ = boundMs;
}

int64_t PairRendezvous::GetBound() const {
  std::lock_guard lock(mutex_);
  return boundMs_;
}

uint64_t PairRendezvous::Generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

PairRendezvous::Outcome PairRendezvous::Arrive(const std::function<void()>& secondStep) {
  std::unique_lock lock(mutex_);
  switch (state_) {
    case State::Idle:
      return ArriveFirst(lock);
    case State::Waiting:
      return ArriveSecond(lock, secondStep);
    case State::Meeting:
      break;
  }
  return Outcome{Result::Failed, Role::Second, generation_};
}

PairRendezvous::Outcome PairRendezvous::ArriveFirst(std::unique_lock<std::mutex>& lock) {
  const uint64_t round = ++generation_;
  state_ = State::Waiting;
  decided_ = false;
  release_.Reset();
  const int64_t bound = boundMs_;
  lock.unlock();

  platform::WaitStatus status = platform::WaitStatus::Failed;
  try {
    do {
      status = platform::WaitOne(release_, bound, true).status;
    } while (status == platform::WaitStatus::Alerted);
  } catch (...) {
    // Ending the thread: the round fails, and the second (when there is one) learns it.
    lock.lock();
    if (generation_ == round && !decided_) {
      decided_ = true;
      roundResult_ = Result::PartnerLeft;
      if (state_ == State::Waiting) state_ = State::Idle;
    }
    throw;
  }

  lock.lock();
  Outcome outcome{Result::Failed, Role::First, round};
  if (generation_ != round) return outcome;  // reset meanwhile
  if (!decided_) {
    // Gave up before the second released it; a second inside its step learns it.
    decided_ = true;
    roundResult_ = Result::PartnerLeft;
    outcome.result = status == platform::WaitStatus::Timeout ? Result::Timeout : Result::Failed;
    if (state_ == State::Waiting) state_ = State::Idle;
    return outcome;
  }
  // Decided by the second (Met or Failed) or by Abort; the second resets the state.
  outcome.result = roundResult_ == Result::Met ? Result::Met : Result::Failed;
  if (state_ == State::Waiting) state_ = State::Idle;
  return outcome;
}

PairRendezvous::Outcome PairRendezvous::ArriveSecond(std::unique_lock<std::mutex>& lock,
                                                     const std::function<void()>& secondStep) {
  const uint64_t round = generation_;
  state_ = State::Meeting;
  Outcome outcome{Result::Failed, Role::Second, round};
  if (secondStep) {
    lock.unlock();
    try {
      secondStep();
    } catch (...) {
      lock.lock();
      if (generation_ == round) {
        if (!decided_) {
          decided_ = true;
          roundResult_ = Result::Failed;
          release_.Set();
        }
        state_ = State::Idle;
      }
      throw;
    }
    lock.lock();
  }
  if (generation_ != round) return outcome;  // reset meanwhile
  state_ = State::Idle;
  if (decided_) {
    // The first gave up, or the round was aborted.
    outcome.result = roundResult_ == Result::PartnerLeft ? Result::PartnerLeft : Result::Failed;
    return outcome;
  }
  decided_ = true;
  roundResult_ = Result::Met;
  release_.Set();
  outcome.result = roundResult_;
  return outcome;
}

void PairRendezvous::Abort() {
  std::lock_guard lock(mutex_);
  if (state_ == State::Idle || decided_) return;
  decided_ = true;
  roundResult_ = Result::Failed;
  release_.Set();
}

void PairRendezvous::Reset() {
  std::lock_guard lock(mutex_);
  if (state_ != State::Idle && !decided_) {
    decided_ = true;
    roundResult_ = Result::Failed;
    release_.Set();
  }
  state_ = State::Idle;
  ++generation_;
}
