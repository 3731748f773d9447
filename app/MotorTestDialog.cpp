#include "app/MotorTestDialog.h"

#include <algorithm>
#include <system_error>

#include "app/DialogToolkit.h"
#include "app/Error.h"
#include "app/Kommunikator.h"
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

MotorTestDialog::MotorTestDialog(Kommunikator& kommunikator) : kommunikator_(kommunikator) {}

MotorTestDialog::~MotorTestDialog() {
  // Init has bounded waits of its own; the thread must not outlive the Kommunikator.
  std::vector<std::unique_ptr<platform::Thread>> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
    listener_ = nullptr;
  }
  for (std::unique_ptr<platform::Thread>& thread : threads) thread->Join(-1);
}

void MotorTestDialog::OnInitDialog() {
  SetIcon(StatusIcon::NotInitialised);
  statusVisible_ = true;
  commands_.assign(kCommands.begin(), kCommands.end());
  selection_ = kHomingIndex;
}

void MotorTestDialog::OnTimer() {
  if (kommunikator_.IsAutomationIdleLong()) SetIcon(StatusIcon::AutomationReady);
}

void MotorTestDialog::OnReinit() {
  SetIcon(StatusIcon::InitRunning);
  try {
    auto thread = std::make_unique<platform::Thread>("MotorTestThread", [this] {
      try {
        if (!kommunikator_.Init()) SetIcon(StatusIcon::NotInitialised);
      } catch (const platform::ThreadExit&) {
        throw;
      } catch (...) {
        // Init reports its own failures; the dialog only shows the icon.
      }
      return 0;
    });
    std::lock_guard lock(mutex_);
    threads_.push_back(std::move(thread));
  } catch (const std::system_error&) {
    SetIcon(StatusIcon::NotInitialised);
    Error(706, "MotorTestThread", Error::FATAL);
  }
}

int MotorTestDialog::OnExecute() { return selection_.load(); }

void MotorTestDialog::OnCancel() { closed_ = true; }

void MotorTestDialog::SetSelection(int index) {
  if (index >= 0 && static_cast<size_t>(index) < commands_.size()) selection_ = index;
}

void MotorTestDialog::SetListener(std::function<void(StatusIcon)> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

void MotorTestDialog::SetIcon(StatusIcon icon) {
  const StatusIcon before = icon_.exchange(icon);
  if (before == icon) return;
  std::function<void(StatusIcon)> listener;
  {
    std::lock_guard lock(mutex_);
    listener = listener_;
  }
  if (listener) listener(icon);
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
  for (platform::Thread* thread : threads) {
    if (!thread->Join(deadline.RemainingMs())) return false;
  }
  return true;
}

int MotorTestDialog::InitThreadsStarted() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(threads_.size());
}
