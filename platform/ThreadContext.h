// Internal to the platform layer: the per-thread context behind Thread.h and the
// alertable waits of Waitable.h. Other code uses Thread.h.
//
// Every thread has one, made at its start by Thread, or on first use for threads
// Thread did not make (main, plain std::thread). It is shared: the Thread object that
// queues calls and requests exit holds it as long as the running thread does.
#pragma once
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace platform::detail {

struct ThreadContext {
  explicit ThreadContext(std::string threadName);
  virtual ~ThreadContext();
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;

  // Makes the thread's alertable wait look at its exit flag and call queue.
  void Wake();

  int wakeFd;  // eventfd, readable while a call or the exit request is new
  std::atomic<bool> exitRequested{false};
  std::mutex mutex;                         // guards calls and acceptsCalls
  std::deque<std::function<void()>> calls;  // run in the next alertable wait
  bool acceptsCalls = true;                 // false once the thread has ended
  std::string name;
};

// The calling thread's context, made on first use.
ThreadContext& CurrentContext();
// The calling thread's context when it has one. A thread without one cannot have
// queued calls or an exit request: nothing outside it can reach it.
ThreadContext* CurrentContextIfAny();
// Installs (or with null, drops) the calling thread's context.
void SetCurrentContext(std::shared_ptr<ThreadContext> context);

// For an alertable wait: takes the wake-up, throws ThreadExit when exit was requested,
// otherwise runs the queued calls in order. True when at least one call ran.
bool ServiceAlerts(ThreadContext& context);

}  // namespace platform::detail
