/*
 * Pairs up two threads through a shared round guarded by one mutex. Arrive picks the path from
 * open_: with no open round the caller becomes the first, opens one and sleeps on its event;
 * otherwise it becomes the second, runs its step, records the verdict and sets the event. A
 * verdict is written under the mutex and just while decided is false, so the earliest one stands.
 * Waits and steps run unlocked, which lets Abort, Reset and the other party in.
 */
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

void PairRendezvous::FailRound(Round& round) {
  if (round.decided) return;
  round.decided = true;
  round.result = Result::Failed;
  round.release.Set();
}

PairRendezvous::Outcome PairRendezvous::Arrive(const std::function<void()>& secondStep) {
  return Arrive(secondStep, nullptr);
}

// Unlocks around the wait because the second needs the mutex to record its verdict. secondInside
// stays set once raised, so it is decided that ends the loop.
void PairRendezvous::AwaitStep(std::unique_lock<std::mutex>& lock, Round& round) {
  while (!round.decided && round.secondInside) {
    lock.unlock();
    platform::WaitOne(round.release, platform::kInfinite, false);
    lock.lock();
  }
}

PairRendezvous::Outcome PairRendezvous::Arrive(const std::function<void()>& secondStep, platform::Waitable* cancel) {
  std::unique_lock lock(mutex_);
  if (!open_) return ArriveFirst(lock, cancel);
  if (!open_->secondInside) return ArriveSecond(lock, secondStep);
  return Outcome{Result::Failed, Role::Second, open_->generation};  // a third party
}

PairRendezvous::Outcome PairRendezvous::ArriveFirst(std::unique_lock<std::mutex>& lock,
                                                    platform::Waitable* cancel) {
  auto round = std::make_shared<Round>();
  round->generation = ++generation_;
  open_ = round;
  // Copied under the lock, so a later SetBound affects later rounds and not this wait.
  const int64_t bound = boundMs_;
  lock.unlock();

  platform::WaitStatus status = platform::WaitStatus::Failed;
  bool cancelled = false;
  auto leave = [&] {
    // Gave up before the second released it: a second inside its step learns it.
    round->decided = true;
    round->result = Result::PartnerLeft;
    if (open_ == round) open_.reset();
  };
  try {
    do {
      if (cancel != nullptr) {
        const platform::WaitResult r = platform::WaitAny({&round->release, cancel}, bound, true);
        status = r.status;
        cancelled = r.status == platform::WaitStatus::Object && r.index == 1;
      } else {
        status = platform::WaitOne(round->release, bound, true).status;
      }
    } while (status == platform::WaitStatus::Alerted);
  } catch (...) {
    // The thread is being ended: the round fails for the second as well.
    lock.lock();
    AwaitStep(lock, *round);
    if (!round->decided) leave();
    throw;
  }

  lock.lock();
  AwaitStep(lock, *round);
  Outcome outcome{Result::Failed, Role::First, round->generation};
  // A timeout alone does not settle the result: with a bound of 30 ms and a step of 100 ms, status
  // is Timeout, yet AwaitStep returns with the round Met and the first reports Met.
  if (!round->decided || cancelled) {
    if (!round->decided) leave();
    if (open_ == round) open_.reset();
    outcome.result = cancelled                                   ? Result::Cancelled
                     : status == platform::WaitStatus::Timeout ? Result::Timeout
                                                               : Result::Failed;
    return outcome;
  }
  // The next round may already be open by now, and clearing open_ blindly would drop it.
  if (open_ == round) open_.reset();
  outcome.result = round->result == Result::Met ? Result::Met : Result::Failed;
  return outcome;
}

PairRendezvous::Outcome PairRendezvous::ArriveSecond(std::unique_lock<std::mutex>& lock,
                                                     const std::function<void()>& secondStep) {
  std::shared_ptr<Round> round = open_;
  // Raised before the mutex is released for the step, so a further caller is turned away and a
  // first whose bound ends goes into AwaitStep.
  round->secondInside = true;
  Outcome outcome{Result::Failed, Role::Second, round->generation};
  if (secondStep) {
    lock.unlock();
    try {
      secondStep();
    } catch (...) {
      lock.lock();
      FailRound(*round);
      if (open_ == round) open_.reset();
      throw;
    }
    lock.lock();
  }
  if (open_ == round) open_.reset();
  if (round->decided) {
    // The first gave up, or the round was aborted or reset.
    outcome.result = round->result == Result::PartnerLeft ? Result::PartnerLeft : Result::Failed;
    return outcome;
  }
  round->decided = true;
  round->result = Result::Met;
  round->release.Set();
  outcome.result = Result::Met;
  return outcome;
}

// Leaves open_ set for the woken first to clear, whereas Reset drops it at once.
void PairRendezvous::Abort() {
  std::lock_guard lock(mutex_);
  if (open_) FailRound(*open_);
}

void PairRendezvous::Reset() {
  std::lock_guard lock(mutex_);
  if (open_) FailRound(*open_);
  open_.reset();
}
