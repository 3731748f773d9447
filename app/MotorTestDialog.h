// MotorTestDialog: the service dialog that "/MotorTestOnly" shows instead of the main
// dialog. It lets the service staff build the machine (Kommunikator::Init) and watch
// whether its automation becomes ready. This is the toolkit-free model: the Qt window
// (app/ui/MotorTestWindow) and the headless run (MotorTestHeadless) drive it.
//
// Controls of dialog 155: the command list 1005 ("Choose Command", "Move to Paper
// Wagon", "Move to Plate Wagon", "Move to Veltrum", "Move to Pins", "Homing"; "Homing"
// selected at start), the status icon 1015 ("Machine Status"), "&Reinit" 1017,
// "Execute" 1030, OK 1 and Cancel 2.
//
// Status icon: 158 not initialised or initialisation failed, 156 initialisation
// running, 157 automation ready. OnInitDialog shows 158; OnTimer (every 500 ms) shows
// 157 once Kommunikator::IsAutomationIdleLong answers true; OnReinit shows 156 and
// starts the thread "MotorTestThread" that calls Kommunikator::Init, which shows 158
// when Init returns false (anything it throws is swallowed: Init reports for itself).
// A thread that cannot be made: 158 and 706 FATAL "MotorTestThread".
//
// "Execute" only reads the selected index; no motor command is carried out.
//
// Threads: the On... calls come from the dialog's (main) thread; the init threads set
// the icon from theirs. The icon and the selection are atomic; SetListener's callback
// runs on whichever thread changed the icon. A second "&Reinit" while Init runs starts
// a second thread (its Init gives up after 1000 ms with 750). The init threads share
// the icon, the listener and a share of the Kommunikator with the dialog, never the
// dialog itself. The destructor clears the listener and ends each init thread: its own
// end within initEndBoundMs, then its exit request and exitGraceMs; one still running is
// reported (736 FATAL "MotorTestThread") and let go on its shares.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class DialogToolkit;
class Kommunikator;
namespace platform {
class Thread;
}

class MotorTestDialog {
 public:
  static constexpr int64_t kInitEndBoundMs = 10000;
  static constexpr int64_t kExitGraceMs = 1000;
  using ThreadMaker = std::function<std::unique_ptr<platform::Thread>(std::string name, std::function<int()> body)>;
  struct Options {
    int64_t initEndBoundMs = kInitEndBoundMs;
    int64_t exitGraceMs = kExitGraceMs;
    // Makes an init thread; empty: a platform::Thread. Null, or a thread that did not
    // start, is a thread the system could not make.
    ThreadMaker makeThread;
  };

  static constexpr int kDialogId = 155;
  static constexpr int kIdOk = 1;
  static constexpr int kIdCancel = 2;
  static constexpr int kCommandListId = 1005;
  static constexpr int kStatusIconId = 1015;
  static constexpr int kReinitId = 1017;
  static constexpr int kExecuteId = 1030;
  static constexpr int kTimerId = 2;
  static constexpr int64_t kTimerMs = 500;
  static constexpr const char* kCaption = "Dialog";
  static constexpr const char* kStatusLabel = "Machine Status";
  static constexpr const char* kReinitText = "&Reinit";
  static constexpr const char* kExecuteText = "Execute";
  static constexpr std::array<const char*, 6> kCommands = {
      "Choose Command", "Move to Paper Wagon", "Move to Plate Wagon", "Move to Veltrum", "Move to Pins", "Homing"};
  static constexpr int kHomingIndex = 5;

  // The icon resources of the status control.
  enum class StatusIcon : int { NotInitialised = 158, InitRunning = 156, AutomationReady = 157 };
  static const char* IconText(StatusIcon icon);

  // The start-up's motor test: makes the dialog and has the toolkit run it modally;
  // a toolkit that cannot show it reports 10001 FATAL "No Dialog!".
  static void RunModal(Kommunikator& kommunikator, DialogToolkit& toolkit);

  // REQUIRES: kommunikator is shared (Kommunikator::Create).
  explicit MotorTestDialog(Kommunikator& kommunikator);
  MotorTestDialog(Kommunikator& kommunikator, Options options);
  ~MotorTestDialog();
  MotorTestDialog(const MotorTestDialog&) = delete;
  MotorTestDialog& operator=(const MotorTestDialog&) = delete;

  // Icon 158 shown and made visible, the list filled, "Homing" selected.
  void OnInitDialog();
  // The 500 ms timer: 157 when the automation is idle (or busy long).
  void OnTimer();
  // Icon 156 and a new init thread.
  void OnReinit();
  // Reads the selected index and returns it; nothing else happens.
  int OnExecute();
  // Closes the dialog (the caller's loop ends).
  void OnCancel();
  void OnOK() { OnCancel(); }

  StatusIcon GetStatusIcon() const { return shared_->icon.load(); }
  bool IsStatusVisible() const { return statusVisible_.load(); }
  const std::vector<std::string>& GetCommands() const { return commands_; }
  int GetSelection() const { return selection_.load(); }
  // Out-of-range indices are ignored (a drop-down list cannot select them).
  void SetSelection(int index);
  bool IsClosed() const { return closed_.load(); }

  // Called after every icon change, with the new icon, on the thread that changed it.
  void SetListener(std::function<void(StatusIcon)> listener);
  // Waits until every init thread started so far has ended; false after timeoutMs.
  bool WaitInitThreads(int64_t timeoutMs);
  int InitThreadsStarted() const;

 private:
  // What the init threads share with the dialog.
  struct Shared {
    explicit Shared(std::shared_ptr<Kommunikator> k) : kommunikator(std::move(k)) {}
    void SetIcon(StatusIcon icon);
    const std::shared_ptr<Kommunikator> kommunikator;
    std::atomic<StatusIcon> icon{StatusIcon::NotInitialised};
    std::mutex mutex;  // the listener
    std::function<void(StatusIcon)> listener;
  };

  void SetIcon(StatusIcon icon) { shared_->SetIcon(icon); }

  const Options options_;
  const std::shared_ptr<Shared> shared_;
  std::atomic<bool> statusVisible_{false};
  std::atomic<int> selection_{-1};
  std::atomic<bool> closed_{false};
  std::vector<std::string> commands_;
  mutable std::mutex mutex_;  // the thread list
  std::vector<std::unique_ptr<platform::Thread>> threads_;
};
