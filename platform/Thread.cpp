#include "platform/Thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "platform/LastError.h"
#include "platform/ThreadContext.h"

namespace platform {

// ---- per-thread context -------------------------------------------------------------

namespace detail {

namespace {
thread_local std::shared_ptr<ThreadContext> tContext;

std::string OwnThreadName() {
  char buffer[16] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
}
}  // namespace

ThreadContext::ThreadContext(std::string threadName)
    : wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), name(std::move(threadName)) {
  if (wakeFd < 0) SetLastErrorFromErrno(errno);
}

ThreadContext::~ThreadContext() {
  if (wakeFd >= 0) close(wakeFd);
}

void ThreadContext::Wake() {
  uint64_t one = 1;
  // EAGAIN only when the counter is full, and then the thread is woken anyway.
  [[maybe_unused]] ssize_t n = write(wakeFd, &one, sizeof one);
}

ThreadContext& CurrentContext() {
  if (!tContext) tContext = std::make_shared<ThreadContext>(OwnThreadName());
  return *tContext;
}

ThreadContext* CurrentContextIfAny() { return tContext.get(); }

void SetCurrentContext(std::shared_ptr<ThreadContext> context) { tContext = std::move(context); }

bool ServiceAlerts(ThreadContext& context) {
  uint64_t value = 0;
  [[maybe_unused]] ssize_t n = read(context.wakeFd, &value, sizeof value);
  bool ran = false;
  for (;;) {
    if (context.exitRequested.load(std::memory_order_acquire)) throw ThreadExit{};
    std::function<void()> call;
    {
      std::lock_guard lock(context.mutex);
      if (context.calls.empty()) break;
      call = std::move(context.calls.front());
      context.calls.pop_front();
    }
    // A call that throws leaves the rest queued; the guard re-arms the wake-up so that
    // the next alertable wait runs them.
    struct Rearm {
      ThreadContext& c;
      bool armed = true;
      ~Rearm() {
        if (!armed) return;
        std::lock_guard lock(c.mutex);
        if (!c.calls.empty()) c.Wake();
      }
    } rearm{context};
    call();
    rearm.armed = false;
    ran = true;
  }
  return ran;
}

}  // namespace detail

bool ExitRequested() {
  detail::ThreadContext* c = detail::CurrentContextIfAny();
  return c && c->exitRequested.load(std::memory_order_acquire);
}

const std::string& CurrentThreadName() { return detail::CurrentContext().name; }

void CheckAlert() {
  detail::ThreadContext* c = detail::CurrentContextIfAny();
  if (c) detail::ServiceAlerts(*c);
}

void RethrowIfThreadExit() {
  if (!std::current_exception()) return;
  try {
    throw;
  } catch (const ThreadExit&) {
    throw;
  } catch (...) {
  }
}

std::string DescribeCurrentException() {
  if (!std::current_exception()) return "no exception";
  RethrowIfThreadExit();
  try {
    throw;
  } catch (const std::exception& e) {
    return std::string("std::exception: ") + e.what();
  } catch (...) {
    return "unknown exception";
  }
}

const char* PriorityName(Priority p) {
  switch (p) {
    case Priority::Idle: return "idle";
    case Priority::BelowNormal: return "below normal";
    case Priority::Normal: return "normal";
    case Priority::AboveNormal: return "above normal";
    case Priority::Highest: return "highest";
    case Priority::TimeCritical: return "time critical";
  }
  return "unknown";
}

// ---- Thread -------------------------------------------------------------------------

namespace {

std::atomic<int> gLiveStates{0};

// The names of the live states, for the census; a state's name is fixed at its start.
// Never destroyed: a detached thread's state may end after the statics at exit.
std::mutex& LiveNamesMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::multiset<std::string>& LiveNamesSet() {
  static auto* names = new std::multiset<std::string>;
  return *names;
}

// One line, one write: lines of several threads do not interleave.
void WriteStderrLine(const std::string& line) {
  std::string text = line + "\n";
  [[maybe_unused]] ssize_t n = write(STDERR_FILENO, text.data(), text.size());
}

// Applies a level to one thread. Highest and time-critical are SCHED_FIFO (only where
// the process may); the others are the thread's nice value under SCHED_OTHER, relative
// to the process's own nice value as Windows levels are relative to the priority class,
// so a process started at a low priority keeps its threads low.
bool ApplyPriority(pthread_t handle, pid_t tid, Priority p) {
  if (p == Priority::Highest || p == Priority::TimeCritical) {
    sched_param sp{};
    sp.sched_priority = p == Priority::TimeCritical ? 20 : 10;
    return pthread_setschedparam(handle, SCHED_FIFO, &sp) == 0;
  }
  // New threads inherit the creator's policy: a real-time creator must not make
  // real-time children.
  int policy = SCHED_OTHER;
  sched_param current{};
  if (pthread_getschedparam(handle, &policy, &current) == 0 && policy != SCHED_OTHER) {
    sched_param zero{};
    if (pthread_setschedparam(handle, SCHED_OTHER, &zero) != 0) return false;
  }
  errno = 0;
  int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  if (errno != 0) base = 0;
  int target = base;
  switch (p) {
    case Priority::Idle: target = 19; break;
    case Priority::BelowNormal: target = base + 5; break;
    case Priority::AboveNormal: target = base - 5; break;
    default: break;
  }
  target = std::clamp(target, -20, 19);
  // On Linux a tid names one thread for getpriority/setpriority: nice is per thread.
  errno = 0;
  int now = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno == 0 && now == target) return true;
  return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), target) == 0;
}

}  // namespace

struct Thread::State : detail::ThreadContext {
  State(std::string threadName, Body threadBody, Priority p)
      : ThreadContext(std::move(threadName)), body(std::move(threadBody)), priority(p) {
    std::lock_guard lock(LiveNamesMutex());
    LiveNamesSet().insert(name);
    gLiveStates.fetch_add(1);
  }
  ~State() override {
    std::lock_guard lock(LiveNamesMutex());
    LiveNamesSet().erase(LiveNamesSet().find(name));
    gLiveStates.fetch_sub(1);
  }

  static void Run(std::shared_ptr<State> s);

  Body body;
  Event endEvent{Event::Reset::Manual};
  std::atomic<bool> ended{false};
  std::atomic<int> exitCode{0};
  bool started = false;

  std::mutex control;  // guards thread (join/detach/scheduling), priority, tid
  std::thread thread;
  Priority priority;
  bool priorityApplied = false;
  pid_t tid = 0;
};

void Thread::State::Run(std::shared_ptr<State> s) {
  detail::SetCurrentContext(s);
  pthread_setname_np(pthread_self(), s->name.substr(0, 15).c_str());
  {
    std::lock_guard lock(s->control);
    s->tid = gettid();
    s->priorityApplied = ApplyPriority(pthread_self(), s->tid, s->priority);
  }
  int code = 0;
  try {
    code = s->body();
  } catch (const ThreadExit&) {
    code = 0;
  } catch (...) {
    WriteStderrLine("Thread \"" + s->name + "\" ended by an uncaught exception: " + DescribeCurrentException());
    code = -1;
  }
  // What the body captured is released before the end is signalled, so a joiner
  // finds it gone.
  s->body = nullptr;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(s->mutex);
    s->acceptsCalls = false;
    dropped.swap(s->calls);
  }
  dropped.clear();
  s->exitCode.store(code);
  s->ended.store(true, std::memory_order_release);
  s->endEvent.Set();
  detail::SetCurrentContext(nullptr);
  // s goes last: when the Thread object is gone, this frees the state.
}

Thread::Thread(std::string name, Body body, Priority priority)
    : state_(std::make_shared<State>(std::move(name), std::move(body), priority)) {
  try {
    state_->thread = std::thread(&State::Run, state_);
    state_->started = true;
  } catch (const std::system_error& e) {
    SetLastErrorFromErrno(e.code().value());
    WriteStderrLine("Thread \"" + state_->name + "\" could not be started: " + e.what());
    {
      std::lock_guard lock(state_->mutex);
      state_->acceptsCalls = false;
    }
    state_->exitCode.store(-1);
    state_->ended.store(true, std::memory_order_release);
    state_->endEvent.Set();
  }
}

Thread::~Thread() {
  std::lock_guard lock(state_->control);
  if (!state_->thread.joinable()) return;
  // An ended thread is in its last steps: join it. One that did not end keeps running
  // on its own reference to the state.
  if (state_->ended.load(std::memory_order_acquire) && state_->thread.get_id() != std::this_thread::get_id()) {
    state_->thread.join();
  } else {
    state_->thread.detach();
  }
}

void Thread::RequestExit() {
  state_->exitRequested.store(true, std::memory_order_release);
  state_->Wake();
}

bool Thread::QueueCall(std::function<void()> call) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->acceptsCalls) return false;
    state_->calls.push_back(std::move(call));
  }
  state_->Wake();
  return true;
}

bool Thread::Join(int64_t timeoutMs) {
  {
    std::lock_guard lock(state_->control);
    if (state_->thread.joinable() && state_->thread.get_id() == std::this_thread::get_id()) {
      SetLastErrorFromErrno(EDEADLK);
      return false;
    }
  }
  // Not alertable: an owner being ended itself still finishes joining its threads.
  WaitResult r = WaitOne(state_->endEvent, timeoutMs, false);
  if (r.status != WaitStatus::Object) return false;
  std::lock_guard lock(state_->control);
  if (state_->thread.joinable()) state_->thread.join();
  return true;
}

bool Thread::End(int64_t ownEndMs, int64_t graceMs) {
  if (ownEndMs > 0 && Join(ownEndMs)) return true;
  RequestExit();
  return Join(graceMs);
}

bool Thread::Ended() const { return state_->ended.load(std::memory_order_acquire); }

int Thread::ExitCode() const { return state_->exitCode.load(); }

bool Thread::SetPriority(Priority p) {
  std::lock_guard lock(state_->control);
  state_->priority = p;
  if (state_->tid == 0) return true;  // not running yet: applied when it starts
  if (!state_->thread.joinable() || state_->ended.load(std::memory_order_acquire)) {
    state_->priorityApplied = false;
    return true;
  }
  state_->priorityApplied = ApplyPriority(state_->thread.native_handle(), state_->tid, p);
  return true;
}

bool SetCurrentThreadPriority(Priority p) {
  auto* state = dynamic_cast<Thread::State*>(detail::CurrentContextIfAny());
  if (state == nullptr) {
    ApplyPriority(pthread_self(), gettid(), p);
    return true;
  }
  std::lock_guard lock(state->control);
  state->priority = p;
  state->priorityApplied = ApplyPriority(pthread_self(), gettid(), p);
  return true;
}

Priority Thread::GetPriority() const {
  std::lock_guard lock(state_->control);
  return state_->priority;
}

bool Thread::PriorityApplied() const {
  std::lock_guard lock(state_->control);
  return state_->priorityApplied;
}

const std::string& Thread::Name() const { return state_->name; }

Waitable& Thread::EndEvent() { return state_->endEvent; }

bool Thread::Started() const { return state_->started; }

int Thread::LiveCount() { return gLiveStates.load(); }

std::vector<std::string> Thread::LiveNames() {
  std::lock_guard lock(LiveNamesMutex());
  return {LiveNamesSet().begin(), LiveNamesSet().end()};
}

}  // namespace platform
