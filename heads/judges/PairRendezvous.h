// PairRendezvous: two parties meet before they go on together (the XY drives of two heads
// before a strip, the heads in the image judge). Each meeting is a round with its own
// generation number. The first to arrive waits; the second, when it comes, may run a
// step of its own while the first still waits, and then releases the first: both pass
// the same round. A signal of an earlier round can never release a later one.
//
// A round fails for both sides when the first gives up (its bound passed, its wait failed,
// its cancel object was signalled or its thread is being ended: the second then gets
// PartnerLeft), when the second's step throws (both Failed; the second rethrows), or when
// Abort() is called while a round is open (both Failed). A first never leaves while the
// second is inside its step: it waits for the step's end, so a step that works on the
// first's state never runs after the first has gone.
//
// The first's wait is alertable (the exit request of its thread ends it with
// platform::ThreadExit, the round then fails) and lasts at most the bound, in real time;
// tests shorten the bound with SetBound.
//
// Threads: any two threads; a third arriving while a round has both parties gets Failed.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include "platform/Event.h"
#include "platform/Waitable.h"

class PairRendezvous {
 public:
  enum class Role { First, Second };
  enum class Result { Met, Timeout, Failed, PartnerLeft, Cancelled };
  struct Outcome {
    Result result = Result::Failed;
    Role role = Role::First;
    uint64_t generation = 0;
  };

  explicit PairRendezvous(int64_t boundMs);
  PairRendezvous(const PairRendezvous&) = delete;
  PairRendezvous& operator=(const PairRendezvous&) = delete;

  // Meets the other party (see above). secondStep runs only when this caller is the
  // second, before the first is released.
  Outcome Arrive(const std::function<void()>& secondStep = {});
  // The same; a first also watches cancel (null: nothing) and, when it is signalled,
  // consumes the signal and leaves with Cancelled (also when the round was met meanwhile).
  Outcome Arrive(const std::function<void()>& secondStep, platform::Waitable* cancel);
  // Fails the open round for both sides; nothing when none is open.
  void Abort();
  // Fails an open round and starts afresh (the next caller is a first).
  void Reset();

  void SetBound(int64_t boundMs);
  int64_t GetBound() const;
  // The number of rounds begun so far.
  uint64_t Generation() const;

 private:
  // One meeting. Each round has its own event and outcome, so a first still on its way
  // out of round n reads round n's outcome even when round n + 1 has begun.
  struct Round {
    uint64_t generation = 0;
    bool decided = false;  // Met or Failed set by the second, or PartnerLeft by the first
    Result result = Result::Failed;
    bool secondInside = false;
    platform::Event release{platform::Event::Reset::Manual};
  };

  Outcome ArriveFirst(std::unique_lock<std::mutex>& lock, platform::Waitable* cancel);
  // Under the lock: while a second is inside its step of round, waits for its decision.
  static void AwaitStep(std::unique_lock<std::mutex>& lock, Round& round);
  Outcome ArriveSecond(std::unique_lock<std::mutex>& lock, const std::function<void()>& secondStep);
  // Fails round (when undecided) and wakes its first. Under the lock.
  static void FailRound(Round& round);

  mutable std::mutex mutex_;
  std::shared_ptr<Round> open_;  // the round whose first is waiting, or null
  uint64_t generation_ = 0;
  int64_t boundMs_;
};
