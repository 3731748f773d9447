/*
 * Runs the motor test dialog's state without any window code. A reinitialisation runs on a thread
 * of its own, which reaches the machine and the icon only through the shared record, so it can
 * outlive the dialog. Failure comes back from that thread as an icon change, while readiness is
 * found by the timer's polling. Started threads stay listed until the destructor ends them.
 */
#include "app/MotorTestDialog.h"

#include <chrono>
#include <algorithm>
#include <system_error>

#include "app/DialogToolkit.h"
#include "app/Error.h"
#include "app/Kommunikator.h"
#include "app/ThreadHelpers.h"
#include "platform/Deadline.h"
#include "platform/Thread.h"

const char* MotorTestDialog::IconText(StatusIcon icon) {
  switch (icon) {
    case StatusIcon::NotInitialised: return "not initialised";
    case StatusIcon::InitRunning: return "initialisation running";
    case StatusIcon::AutomationReady: return "automation ready";
  }
  return "unknown";
}

void MotorTestDialog::RunModal(Kommunikator& kommunikator, DialogToolkit& toolkit) {
  MotorTestDialog dialog(kommunikator);
  if (!toolkit.RunMotorTestDialog(dialog)) Error(10001, "No Dialog!", Error::FATAL);
}

MotorTestDialog::MotorTestDialog(Kommunikator& kommunikator) : MotorTestDialog(kommunikator, Options{}) {}

MotorTestDialog::MotorTestDialog(Kommunikator& kommunikator, Options options)
    : options_(std::move(options)), shared_(std::make_shared<Shared>(kommunikator.shared_from_this())) {}

MotorTestDialog::~MotorTestDialog() {
  std::vector<std::unique_ptr<platform::Thread>> threads;
  {
    std::lock_guard lock(mutex_);
    // Emptying the list first lets the slow thread ends run without mutex_ held; with the default
    // bounds each may take 10000 + 1000 ms.
    threads.swap(threads_);
  }
  SetListener(nullptr);  // a late icon change calls nothing of the dialog's user
  // Init has bounded waits of its own; a thread that is let go runs on its shares.
  for (std::unique_ptr<platform::Thread>& thread : threads)
    EndThread(thread, ThreadEnd(options_.initEndBoundMs, options_.exitGraceMs, 736, Error::FATAL));
}

void MotorTestDialog::OnInitDialog() {
  SetIcon(StatusIcon::NotInitialised);
  statusVisible_ = true;
  commands_.assign(kCommands.begin(), kCommands.end());
  selection_ = kHomingIndex;
}

void MotorTestDialog::OnTimer() {
  if (shared_->kommunikator->IsAutomationIdleLong()) SetIcon(StatusIcon::AutomationReady);
}

void MotorTestDialog::OnReinit() {
  // Set before the thread exists: set later, it could overwrite the NotInitialised of an Init that
  // failed quickly.
  SetIcon(StatusIcon::InitRunning);
  std::shared_ptr<Shared> shared = shared_;
  auto body = [shared] {
    try {
      // Success leaves InitRunning showing; OnTimer moves it on once the automation is ready.
      if (!shared->kommunikator->Init()) shared->SetIcon(StatusIcon::NotInitialised);
    } catch (const platform::ThreadExit&) {
      // Passed on so that the catch-all below does not swallow the exit request.
      throw;
    } catch (...) {
      // Init reports its own failures; the dialog only shows the icon.
    }
    return 0;
  };
  std::unique_ptr<platform::Thread> thread = options_.makeThread
                                                 ? options_.makeThread("MotorTestThread", body)
                                                 : std::make_unique<platform::Thread>("MotorTestThread", body);
  if (!thread || !thread->Started()) {
    SetIcon(StatusIcon::NotInitialised);
    Error(706, "MotorTestThread", Error::FATAL);
    return;
  }
  std::lock_guard lock(mutex_);
  threads_.push_back(std::move(thread));
}

int MotorTestDialog::OnExecute() { return selection_.load(); }

void MotorTestDialog::OnCancel() { closed_ = true; }

void MotorTestDialog::SetSelection(int index) {
  // Before OnInitDialog the list is empty, so every index is ignored; afterwards 0 to 5 pass.
  if (index >= 0 && static_cast<size_t>(index) < commands_.size()) selection_ = index;
}

void MotorTestDialog::SetListener(std::function<void(StatusIcon)> listener) {
  std::lock_guard lock(shared_->mutex);
  shared_->listener = std::move(listener);
}

void MotorTestDialog::Shared::SetIcon(StatusIcon newIcon) {
  // The exchange makes one thread the owner of each change, so setting the same icon twice
  // notifies once.
  const StatusIcon before = icon.exchange(newIcon);
  if (before == newIcon) return;
  std::function<void(StatusIcon)> call;
  {
    std::lock_guard lock(mutex);
    call = listener;
  }
  // Called on a copy outside the lock, so the listener may itself call SetListener without
  // deadlock.
  if (call) call(newIcon);
}

bool MotorTestDialog::WaitInitThreads(int64_t timeoutMs) {
  std::vector<platform::Thread*> threads;
  {
    std::lock_guard lock(mutex_);
    for (const std::unique_ptr<platform::Thread>& thread : threads_) threads.push_back(thread.get());
  }
  // On the joins' own clock: the program clock may be a test's manual one. Never an
  // endless join: a negative bound waits for nothing.
  const platform::Deadline deadline(std::max<int64_t>(timeoutMs, 0));
  // All joins share one deadline: of 5000 ms, a first join taking 3000 leaves 2000 for the rest.
  for (platform::Thread* thread : threads) {
    if (!thread->Join(deadline.RemainingMs())) return false;
  }
  return true;
}

int MotorTestDialog::InitThreadsStarted() const {
  std::lock_guard lock(mutex_);
  // Ended threads still count, since only the destructor removes entries.
  return static_cast<int>(threads_.size());
}
