/*
 * Runs one exposure device with two threads: an update thread takes strips from the FIFO and
 * uploads them, and a command thread exposes them one after another. Both work by calling virtual
 * operations of the HwAPI object, while requests and answers pass through the events of an
 * HwEventSet. DoPreCondition moves the status from idle to start, which wakes the update thread;
 * the command thread is woken by its own pre-condition request. Two indices under one mutex tie
 * the threads together by counting strips uploaded and strips started. A cancel goes through a
 * fixed series of statuses in which CmdCancel waits for a stop request and then for a clear
 * request before the API is idle again.
 */
#include "exposure_hw/HwAPI.h"

#include <atomic>
#include <cstdio>
#include <initializer_list>

#include "app/Error.h"
#include "app/HeadStatusTable.h"
#include "app/RegistryAccess.h"
#include "app/ThreadHelpers.h"
#include "platform/Clock.h"
#include "platform/LastError.h"
#include "platform/Waitable.h"

namespace {

using Cell = HeadStatusTable::Cell;

// A named mutex of this program: the name only serves diagnostics.
struct NamedMutex {
  explicit NamedMutex(std::string n) : name(std::move(n)) {}
  std::string name;
  // Recursive, so a thread that already holds it may lock it again.
  std::recursive_mutex mutex;
};

// Gives -1 for a kind that has no row of its own in the head status table.
int StatusRowOf(HwType kind) {
  switch (kind) {
    case HwType::Projector: return HeadStatusTable::kProjectorRow;
    case HwType::Trigger: return HeadStatusTable::kTriggerRow;
    case HwType::ZDrive: return HeadStatusTable::kZDriveRow;
    case HwType::XYDrive: return HeadStatusTable::kXYDriveRow;
    default: return -1;
  }
}

// Puts both ids in one word so that the threads can read them as a pair with a single atomic load.
// The cast of second through uint32_t stops a negative value from spreading its sign over first:
// {1, -1} becomes 0x00000001FFFFFFFF.
uint64_t PackJobIDs(JobIDs ids) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(ids.first)) << 32) | static_cast<uint32_t>(ids.second);
}

// The reverse of PackJobIDs: the upper half is first, the lower half second, so 0x00000001FFFFFFFF
// gives {1, -1} again.
JobIDs UnpackJobIDs(uint64_t packed) {
  return JobIDs{static_cast<int32_t>(static_cast<uint32_t>(packed >> 32)), static_cast<int32_t>(static_cast<uint32_t>(packed))};
}

// ---- waits on the event set; a member that could not be made is null ----------------

void Signal(platform::Event* event) {
  if (event != nullptr) event->Set();
}

void Clear(platform::Event* event) {
  if (event != nullptr) event->Reset();
}

// A manual-reset event looked at without consuming it.
bool IsSet(const platform::Event* event) { return event != nullptr && event->IsSet(); }

// Polled without waiting: an auto-reset event is consumed, as a zero wait does.
bool Poll(platform::Event* event) {
  return event != nullptr && platform::WaitOne(*event, 0, true).status == platform::WaitStatus::Object;
}

// Negative, so it cannot be mistaken for an index, which starts at 0.
constexpr int kTimedOut = -1;

// The index of the object that ended the wait, or kTimedOut (time-out, a queued call,
// a failed wait). A failed wait (a missing member) pauses a little, so that a loop
// taking the "anything else" path does not spin.
int WaitFor(std::initializer_list<platform::Waitable*> objects, int64_t timeoutMs) {
  // One null member fails the whole wait, even if the others could be waited for. Callers with an
  // infinite time-out must therefore also expect kTimedOut.
  for (platform::Waitable* o : objects) {
    if (o == nullptr) {
      platform::SleepMs(100, true);
      return kTimedOut;
    }
  }
  const platform::WaitResult r = platform::WaitAny(objects, timeoutMs, true);
  // The index is the position in the caller's list, so reordering a list means changing the
  // comparisons that follow the call.
  if (r.status == platform::WaitStatus::Object) return static_cast<int>(r.index);
  if (r.status == platform::WaitStatus::Failed) platform::SleepMs(100, true);
  return kTimedOut;
}

}  // namespace

// Everything the two threads touch besides the virtual operations. The API and both
// threads hold it, so a thread that outlives the API finds it intact.
struct HwAPI::Shared {
  // Members are initialised in the order of their declaration, so typeText is ready when the mutex
  // names are built from it. Keep it declared before the mutexes.
  Shared(HwType kind, int head, ExposureStripFifoInterface* stripFifo, std::shared_ptr<HwEventSet> eventSet)
      : hwType(kind),
        headIndex(head),
        statusRow(StatusRowOf(kind)),
        headName(HeadUnitKeyName(head)),
        typeText(::HardwareTypeText(kind)),
        events(std::move(eventSet)),
        fifo(stripFifo),
        accessHardware(typeText + "/accessHardwareMutex/" + MakeUniqueName(head)),
        changeStatus(typeText + "/changeStatusMutex/" + MakeUniqueName(head)),
        index(typeText + "/changeStatusMutex/" + MakeUniqueName(head)) {}

  const HwType hwType;
  const int headIndex;
  const int statusRow;
  const std::string headName;
  const std::string typeText;
  const std::shared_ptr<HwEventSet> events;
  // Not owned, and may be null; the update thread then sees the end of the data at once.
  ExposureStripFifoInterface* const fifo;

  // The values from here to cancelRequestWaitMs are atomics because the two threads and the API's
  // callers use them without a common lock.
  std::atomic<uint32_t> additionalExposureTimeoutMs{1000};
  std::atomic<bool> watchExposureStatus{true};
  // 0 means no error. The first code stored stays until DoPreCondition clears it for the next job.
  std::atomic<int32_t> errorCode{0};
  // Packed copy of the job ids kept by JobIDContainer, written by ResetJobIDs, AddJobID and
  // SetJobID.
  std::atomic<uint64_t> jobIDs{0};
  std::atomic<uint32_t> stripTimeMs{0};
  // Bounds each single wait of the cancel sequence, not the sequence as a whole.
  std::atomic<int64_t> cancelRequestWaitMs{HwAPI::kCancelRequestWaitMs};
  std::function<void()> onCommandFailure;  // set before the first exposure, read by the command thread

  // The loops here do not lock it; AccessHardwareMutex hands it out.
  NamedMutex accessHardware;
  NamedMutex changeStatus;  // guards status
  HwStatus status = HwStatus::Construction;
  NamedMutex index;  // guards the indices and the thread objects
  // Strips uploaded in this exposure. exposureIndex counts strips started and does not pass it, so
  // the difference is the number of uploaded strips still waiting: 5 and 3 leave two.
  uint32_t transmissionIndex = 0;
  uint32_t exposureIndex = 0;
  // EndThreads takes both pointers out under the index mutex, so users must lock it and check for
  // null.
  std::shared_ptr<platform::Thread> updateThread;
  std::shared_ptr<platform::Thread> commandThread;

  JobIDs JobIds() const { return UnpackJobIDs(jobIDs.load()); }
  // Builds the Error without throwing it, so a catch block can report and carry on. The job ids
  // are those current at the time of the call.
  void Report(int32_t code, const std::string& info, uint32_t level, uint32_t systemError = 0) const {
    Error(code, JobIds(), info, level, systemError);
  }
  // Gates the status texts in ChangeStatus; other head indices get none from there.
  bool HasStatusRows() const { return headIndex == 0 || headIndex == 1; }
  HwEventSet& Ev() const { return *events; }

  // Keeps the first error: with 403 stored, a later 10001 returns false and changes nothing. The
  // compare-and-exchange lets both threads try at once without a lock, and code 0 is refused
  // because it means no error.
  bool SetError(int32_t code) {
    int32_t expected = 0;
    return code != 0 && errorCode.compare_exchange_strong(expected, code);
  }

  HwStatus GetStatus() {
    std::lock_guard lock(changeStatus.mutex);
    return status;
  }

  bool ChangeStatus(HwStatus next, bool force);
  void WriteStatusTexts(HwStatus status);
  void SetUpdStateDescription(std::string_view text);
  void SetCmdStateDescription(std::string_view text);
  void SetUpdCondition(std::string_view text);
  void SetCmdCondition(std::string_view text);
  void ClearIndicees();
  bool IncTransmissionIndex();
  bool IncExposureIndex();
  void ResetEvents();
  void ReportCommandFailure();
  bool CmdCancel(HwAPI& api);
  void UpdateLoop(HwAPI& api);
  void CommandLoop(HwAPI& api);
};

namespace {

// After every virtual call on a thread: a thread whose owner has given up on it (exit
// requested) ends here, before it touches the API object again.
template <class Call>
auto Device(Call&& call) {
  // The result is held back until the exit check has passed, so a thread told to end does not act
  // on it. The call has to return a value, which is why a void operation is wrapped to return
  // true.
  auto result = call();
  platform::CheckAlert();
  return result;
}

}  // namespace

// ---- status ------------------------------------------------------------------------

// new status       allowed when the current status is           events when allowed
// 1 idle           0, 1, 4 ending, 7 stopped, 8 special; force   -
// 2 start          1 idle                                        hUpdReady reset, hUpdPreCondReq
// 3 running        2 start                                       hUpdPreCondDone
// 4 ending         3 running                                     -
// 5 cancel request 1, 2, 3, 4 or 8                               hCmdCancelReq
// 6 update canceled 5                                            hUpdCancelReq
// 7 stopped        6                                             hHwStopped
// 8 special        1 or 8                                        -
// 9 shutdown       1                                             (hShutDownReq always)
// anything else    never
bool HwAPI::Shared::ChangeStatus(HwStatus next, bool force) {
  try {
    bool allowed = false;
    bool changed = false;
    HwStatus current = HwStatus::Construction;
    HwStatus result = HwStatus::Construction;
    {
      // The events are set while this lock is held and before status is stored. A thread woken by
      // one that then asks for the status blocks here until the new value is in place.
      std::lock_guard lock(changeStatus.mutex);
      current = status;
      changed = next != current;
      HwEventSet& ev = Ev();
      switch (next) {
        case HwStatus::Idle:
          // Idle is the one case that looks at force; the other statuses keep their rules even
          // when it is true.
          allowed = force || current == HwStatus::Construction || current == HwStatus::Idle ||
                    current == HwStatus::Ending || current == HwStatus::Stopped || current == HwStatus::Special;
          break;
        case HwStatus::Start:
          allowed = current == HwStatus::Idle;
          if (allowed) {
            // Cleared before the update thread is woken, so that a ready left from the previous
            // exposure is not taken for this one.
            Clear(ev.hUpdReady.get());
            Signal(ev.hUpdPreCondReq.get());
          }
          break;
        case HwStatus::Running:
          allowed = current == HwStatus::Start;
          if (allowed) Signal(ev.hUpdPreCondDone.get());
          break;
        case HwStatus::Ending:
          allowed = current == HwStatus::Running;
          break;
        case HwStatus::CancelRequest:
          // A second cancel is refused while the first is under way, because the status is then
          // already cancel request, update canceled or stopped.
          allowed = current == HwStatus::Idle || current == HwStatus::Start || current == HwStatus::Running ||
                    current == HwStatus::Ending || current == HwStatus::Special;
          if (allowed) Signal(ev.hCmdCancelReq.get());
          break;
        case HwStatus::UpdateCanceled:
          allowed = current == HwStatus::CancelRequest;
          if (allowed) Signal(ev.hUpdCancelReq.get());
          break;
        case HwStatus::Stopped:
          allowed = current == HwStatus::UpdateCanceled;
          if (allowed) Signal(ev.hHwStopped.get());
          break;
        case HwStatus::Special:
          allowed = current == HwStatus::Idle || current == HwStatus::Special;
          break;
        case HwStatus::Shutdown:
          allowed = current == HwStatus::Idle;
          // Set even when the change is refused, so that both loops see the request once they get
          // back to their waits.
          Signal(ev.hShutDownReq.get());
          break;
        default:
          allowed = false;
          break;
      }
      if (allowed) status = next;
      // Copied under the lock so that the texts can be written after its release. After a refused
      // change it is the old status.
      result = status;
    }
    // Example: idle asked for while running, without force, leaves the status at running, reports
    // warning 4500 and returns false.
    if (!allowed) {
      char info[512];
      std::snprintf(info, sizeof info,
                    "%s%s ChangeStatus(). Unable to change status: (actStatus: \"%s\" (ID: %d)  newStatus: \"%s\" (ID: %d))",
                    headName.c_str(), typeText.c_str(), HwStatusName(current), static_cast<int>(current),
                    HwStatusName(next), static_cast<int>(next));
      Report(4500, info, Error::WARNING);
    }
    // The comparison is with the requested status, so idle to idle writes nothing, while a refused
    // change to a different status writes the current one again.
    if (changed && HasStatusRows()) WriteStatusTexts(result);
    return allowed;
  } catch (...) {
    // 10001 is used when the caught exception carries no code of its own.
    const int32_t code = CaughtErrorCode().value_or(10001);
    Report(4500, headName + typeText + " ChangeStatus()", Error::FATAL);
    SetError(code);
    return false;
  }
}

void HwAPI::Shared::WriteStatusTexts(HwStatus s) {
  // Running and construction write no text, so the row keeps what it showed before.
  if (s == HwStatus::Running || s < HwStatus::Idle || s > HwStatus::Shutdown) return;
  const std::string name = HwStatusName(s);
  HeadStatusTable& table = HeadStatusTable::Instance();
  table.SetUpdateText(headIndex, statusRow, Cell::StatusText, "Update " + name);
  table.SetCommandText(headIndex, statusRow, Cell::StatusText, "Command " + name);
}

void HwAPI::Shared::SetUpdStateDescription(std::string_view text) {
  // With watching switched off the call ends before it takes the index lock or touches the table.
  if (!watchExposureStatus) return;
  try {
    uint32_t strip = 0;
    {
      // The lock covers just the copy, so the table is written without holding up the other
      // thread's index changes.
      std::lock_guard lock(index.mutex);
      strip = transmissionIndex;
    }
    HeadStatusTable::Instance().SetUpdateText(headIndex, statusRow, Cell::StateDescription,
                                              std::string(text) + " (Strip: " + std::to_string(strip) + ")");
  } catch (...) {
    // The catch-all also gets the exception that ends a thread. It has to be passed on, or the
    // thread would carry on after its exit was requested.
    platform::RethrowIfThreadExit();
    Error(Error::FATAL, 4500, -1, "System error (%d) in 'HwAPI::SetUpdStateDescription'.",
          static_cast<int>(platform::GetLastError()));
  }
}

void HwAPI::Shared::SetCmdStateDescription(std::string_view text) {
  if (!watchExposureStatus) return;
  try {
    uint32_t strip = 0;
    {
      std::lock_guard lock(index.mutex);
      // The command row shows strips started, where the update row shows strips uploaded. With
      // three uploaded and one started, the rows read 3 and 1.
      strip = exposureIndex;
    }
    HeadStatusTable::Instance().SetCommandText(headIndex, statusRow, Cell::StateDescription,
                                               std::string(text) + " (Strip: " + std::to_string(strip) + ")");
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(Error::FATAL, 4500, -1, "System error (%d) in 'HwAPI::SetCmdStateDescription'.",
          static_cast<int>(platform::GetLastError()));
  }
}

void HwAPI::Shared::SetUpdCondition(std::string_view text) {
  if (!watchExposureStatus) return;
  try {
    // Carries no strip number, so unlike the state descriptions it needs no index lock.
    HeadStatusTable::Instance().SetUpdateText(headIndex, statusRow, Cell::Condition, text);
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(Error::FATAL, 4500, -1, "System error (%d) in 'HwAPI::SetUpdCondition'.",
          static_cast<int>(platform::GetLastError()));
  }
}

void HwAPI::Shared::SetCmdCondition(std::string_view text) {
  if (!watchExposureStatus) return;
  try {
    HeadStatusTable::Instance().SetCommandText(headIndex, statusRow, Cell::Condition, text);
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(Error::FATAL, 4500, -1, "System error (%d) in 'HwAPI::SetCmdCondition'.",
          static_cast<int>(platform::GetLastError()));
  }
}

// ---- indices -----------------------------------------------------------------------

void HwAPI::Shared::ClearIndicees() {
  try {
    // Both are cleared under one lock, so that no reader finds exposureIndex ahead of a
    // transmissionIndex already set to 0.
    std::lock_guard lock(index.mutex);
    transmissionIndex = 0;
    exposureIndex = 0;
  } catch (...) {
    const int32_t code = CaughtErrorCode().value_or(10001);
    // An exception with its own code adds no 4500 report here; its code is still offered to
    // SetError.
    if (code == 10001) Report(4500, headName + typeText + " ClearIndicees()", Error::FATAL);
    SetError(code);
  }
}

// Called by the update thread after a successful upload. Together with IncExposureIndex it keeps
// hUpdStripReady in step with the indices: set when a strip is added, cleared when the last
// waiting one is started.
bool HwAPI::Shared::IncTransmissionIndex() {
  try {
    std::lock_guard lock(index.mutex);
    ++transmissionIndex;
    // While uploaded strips wait, the update thread yields to the command side.
    if (updateThread && !updateThread->SetPriority(platform::Priority::Highest))
      throw Error(403, JobIds(), "HwAPI::IncTransmissionIndex", Error::FATAL);
    // Set while the index lock is held, so it cannot fall between the comparison and the Clear in
    // IncExposureIndex and be lost.
    Signal(Ev().hUpdStripReady.get());
    return true;
  } catch (...) {
    const int32_t code = CaughtErrorCode().value_or(10001);
    if (code == 10001) Report(4500, headName + typeText + " IncTransmissionIndex()", Error::FATAL);
    SetError(code);
    return false;
  }
}

bool HwAPI::Shared::IncExposureIndex() {
  try {
    std::lock_guard lock(index.mutex);
    bool incremented = false;
    // Keeps exposureIndex from passing transmissionIndex. With 1 of 2 started it becomes 2 and the
    // result is true; a further call with both at 2 changes neither and returns false.
    if (exposureIndex < transmissionIndex) {
      ++exposureIndex;
      incremented = true;
    }
    // No uploaded strip is left waiting, so the update thread gets its high priority back to fetch
    // the next one. This also runs when nothing was incremented.
    if (exposureIndex == transmissionIndex) {
      if (updateThread && !updateThread->SetPriority(platform::Priority::TimeCritical))
        throw Error(403, JobIds(), "HwAPI::IncExposureIndex", Error::FATAL);
      Clear(Ev().hUpdStripReady.get());
    }
    return incremented;
  } catch (...) {
    const int32_t code = CaughtErrorCode().value_or(10001);
    if (code == 10001) Report(4500, headName + typeText + " IncExposureIndex()", Error::FATAL);
    SetError(code);
    return false;
  }
}

void HwAPI::Shared::ResetEvents() {
  for (platform::Event* e : Ev().Events()) Clear(e);
}

// ---- the command side's cancel -------------------------------------------------------

void HwAPI::Shared::ReportCommandFailure() {
  // A step that failed by itself, not by a cancel: nothing else would wake the manager,
  // which waits for this API's next event. Its cancel then reaches this API as any
  // other, and the cancel sequence runs in step with the manager's.
  if (GetStatus() == HwStatus::CancelRequest || !onCommandFailure) return;
  // Called without a lock held, so the callback can itself cancel this API, which takes the status
  // mutex.
  onCommandFailure();
  // The result is not looked at: the callers go on to CmdCancel whether the cancel arrived or the
  // time ran out.
  WaitFor({Ev().hCmdCancelReq.get()}, cancelRequestWaitMs.load());
}

// Runs on the command thread as a handshake with whoever cancels: wait for the stop request, stop,
// wait for the clear request, clear. A wait that times out or an operation that fails returns
// false and leaves the status where it had got to; ResetForNextExposure can then force it back to
// idle.
bool HwAPI::Shared::CmdCancel(HwAPI& api) {
  try {
    HwEventSet& ev = Ev();
    // Also wakes the update thread through hUpdCancelReq, so that it gives up its run. The result
    // is ignored: if the status was not cancel request, the change is refused with a warning and
    // the sequence still goes on.
    ChangeStatus(HwStatus::UpdateCanceled, false);
    if (WaitFor({ev.hHwStopReq.get()}, cancelRequestWaitMs.load()) != 0) return false;
    if (!Device([&] { return api.Cnc_Stop(); })) return false;
    // Sets hHwStopped, which has to come after Cnc_Stop because it tells the other side that the
    // device has stopped.
    ChangeStatus(HwStatus::Stopped, false);
    if (WaitFor({ev.hHwClearReq.get()}, cancelRequestWaitMs.load()) != 0) return false;
    if (!Device([&] { return api.Cnc_Clear(); })) return false;
    // Idle before the manager learns of the clear: it may start the next exposure at once.
    ChangeStatus(HwStatus::Idle, false);
    Signal(ev.hHwCleared.get());
    return true;
  } catch (...) {
    const int32_t code = CaughtErrorCode().value_or(10001);
    Report(4500, headName + typeText + " Cmd_Cancel()", Error::FATAL);
    SetError(code);
    return false;
  }
}

// ---- the update thread ---------------------------------------------------------------

void HwAPI::Shared::UpdateLoop(HwAPI& api) {
  HwEventSet& ev = Ev();
  // The stage last reached; it appears only in the message for an exception that is not an Error.
  int step = 0;
  try {
    while (!IsSet(ev.hShutDownReq.get())) {
      step = 10;
      SetUpdStateDescription("Waiting for exposure start");
      SetUpdCondition("Waiting for update pre-condition request");
      step = 20;
      // The shutdown request also ends this wait, so an idle API ends at once.
      const int woken = WaitFor({ev.hUpdCancelReq.get(), ev.hUpdPreCondReq.get(), ev.hShutDownReq.get()},
                                platform::kInfinite);
      // Goes back to the loop condition, which sees the shutdown request and ends the loop.
      if (woken == 2) continue;
      // Covers the cancel request and also a failed wait, which returns -1.
      bool abandon = woken != 1;
      if (!abandon) {
        step = 30;
        SetUpdStateDescription("Exposure running");
        SetUpdCondition("Waiting for update pre-condition");
        step = 40;
        abandon = !Device([&] { return api.Upd_DoPreCondition(); });
      }
      if (!abandon) {
        step = 50;
        SetUpdCondition("Change state to 'RUN'");
        step = 60;
        // Entering running sets hUpdPreCondDone. If a cancel came during the pre-condition, the
        // status is no longer start, so the change is refused and the run is abandoned.
        abandon = !ChangeStatus(HwStatus::Running, false);
      }
      if (!abandon) {
        step = 70;
        int r = 0;
        do {
          SetUpdStateDescription("Start exposure strip update");
          SetUpdCondition("Waiting for exposure strip data");
          step = 80;
          ExposureStrip* strip = nullptr;
          // Without a FIFO the exposure has no strips to upload, but still passes through the
          // remaining statuses.
          r = fifo != nullptr ? fifo->Get(false, strip) : ExposureStripFifoInterface::kEndOfData;
          if (r == ExposureStripFifoInterface::kOk) {
            SetUpdStateDescription("Exposure strip update running");
            // A cancel request skips the upload of this strip only.
            if (!Poll(ev.hUpdCancelReq.get())) {
              step = 90;
              SetUpdCondition("Waiting for upload allowed");
              // The result is not looked at; the upload is tried whatever the wait returned.
              Device([&] { return api.WaitForUploadAllowed(10000); });
              step = 100;
              SetUpdCondition("Upload starting");
              if (Device([&] { return api.Upd_UpdateStrip(*strip); })) {
                SetUpdCondition("Increment transmission index");
                // Counted after the upload has succeeded, because the count is what tells the
                // command side that a strip is there.
                IncTransmissionIndex();
                SetUpdStateDescription("Exposure strip update ready");
              } else {
                // Ends the strip loop, which goes on only with kOk.
                r = 3;
              }
            }
            step = 110;
            SetUpdCondition("Free exposure strip data");
            // Done for each strip that Get delivered, whether uploaded, skipped or failed. It
            // comes last because Upd_UpdateStrip works on the strip before it is removed.
            fifo->RemoveOne();
          }
          step = 120;
          platform::SleepMs(0, true);
        } while (r == ExposureStripFifoInterface::kOk);
        step = 130;
        // The status alone decides: a cancel during the uploads has moved it away from running,
        // and the normal ending must then not follow.
        abandon = GetStatus() != HwStatus::Running;
      }
      if (abandon) {
        // Flushed before hUpdCanceled is set, so that whoever waits for that event finds this
        // thread done with the FIFO.
        if (fifo != nullptr) fifo->FlushIfAborted();
        Signal(ev.hUpdCanceled.get());
        continue;
      }
      step = 150;
      SetUpdCondition("Set consumer ready");
      if (fifo != nullptr) fifo->FlushIfAborted();
      step = 160;
      SetUpdCondition("Changing state to 'END'");
      // A cancel can still arrive after the check above. The status change tests and sets under
      // one lock, so it is refused in that case and the run ends as canceled.
      if (!ChangeStatus(HwStatus::Ending, false)) {
        Signal(ev.hUpdCanceled.get());
        continue;
      }
      step = 170;
      SetUpdCondition("Do post-condition");
      if (!Device([&] { return api.Upd_DoPostCondition(); })) {
        Signal(ev.hUpdCanceled.get());
        continue;
      }
      step = 180;
      SetUpdCondition("Set update ready");
      // Set before the change to idle. Starting the next exposure clears it, so setting it after
      // idle could mark that new exposure as ready.
      Signal(ev.hUpdReady.get());
      step = 190;
      SetUpdCondition("Changing state to 'IDLE'");
      // Refused if a cancel came during the post-condition; hUpdCanceled then follows although
      // hUpdReady was already set.
      if (!ChangeStatus(HwStatus::Idle, false)) Signal(ev.hUpdCanceled.get());
    }
  } catch (const Error& e) {
    // The try block encloses the whole loop, so an exception ends this thread's loop and not just
    // the current exposure.
    Report(4500, headName + typeText + " HwUpdateThreadRoutine()", Error::FATAL);
    SetError(e.GetCode());
  } catch (...) {
    platform::RethrowIfThreadExit();
    char info[256];
    std::snprintf(info, sizeof info, "%s%s HwUpdateThreadRoutine() after SystemError (%d) at line: %d",
                  headName.c_str(), typeText.c_str(), static_cast<int>(platform::GetLastError()), step);
    Report(4500, info, Error::FATAL);
    SetError(10001);
  }
}

// ---- the command thread --------------------------------------------------------------

void HwAPI::Shared::CommandLoop(HwAPI& api) {
  HwEventSet& ev = Ev();
  try {
    for (;;) {
      SetCmdCondition("Waiting for shutdown request");
      if (IsSet(ev.hShutDownReq.get())) return;
      SetCmdCondition("Waiting for pre-condition request");
      const int woken = WaitFor({ev.hCmdCancelReq.get(), ev.hCmdPreCondReq.get(), ev.hShutDownReq.get()},
                                platform::kInfinite);
      // Returns to the top of the loop, where the shutdown request is seen and the function
      // returns.
      if (woken == 2) continue;
      // A cancel while no exposure runs goes through the same sequence, since the other side waits
      // for the same events. A failed wait takes this path too.
      if (woken != 1) {
        CmdCancel(api);
        continue;
      }
      SetCmdStateDescription("Starting exposure");
      SetCmdCondition("Execute pre-condition.");
      if (!Device([&] { return api.Cmd_DoPreCondition(); })) {
        // Must come before CmdCancel: it has the failure passed on first, so that the stop and
        // clear requests CmdCancel waits for can follow.
        ReportCommandFailure();
        CmdCancel(api);
        continue;
      }
      SetCmdStateDescription("Exposure pre-condition ready");
      Signal(ev.hCmdPreCondDone.get());
      // Tells a regular end from a broken-off one after the strip loop. It stays false on each
      // break except the one for the post-condition request.
      bool postRequested = false;
      int32_t stripsDone = 0;
      for (;;) {
        SetCmdStateDescription("Starting strip exposure");
        SetCmdCondition("Waiting for strip start request");
        HeadStatusTable::Instance().SetStripCounter(headIndex, statusRow, stripsDone);
        const int request = WaitFor({ev.hCmdCancelReq.get(), ev.hCmdStripStartReq.get(), ev.hCmdPostCondReq.get()},
                                    platform::kInfinite);
        if (request == 2) {
          postRequested = true;
          break;
        }
        // A cancel or a failed wait leaves the loop with postRequested still false, which leads to
        // the cancel path below.
        if (request != 1) break;
        bool first = false;
        {
          std::lock_guard lock(index.mutex);
          // Has to be read before IncExposureIndex; 0 means that no strip of this exposure has
          // been started.
          first = exposureIndex == 0;
        }
        if (first) {
          SetCmdCondition("Waiting for minimum data upload");
          Device([&] { return api.WaitForMinimumUpload(20000); });
        }
        SetCmdCondition("Incrementing exposure index");
        // The strip counts as started before the device is told to expose, so the command row
        // already shows its number, and a failed start stays counted.
        IncExposureIndex();
        SetCmdCondition("Exposing strip");
        if (!Device([&] { return api.Cmd_ExposeStrip(); })) break;
        SetCmdCondition("Setting strip started. (Event 'hCmdStripStarted')");
        Signal(ev.hCmdStripStarted.get());
        Device([&] {
          api.OnStripStarted();
          // Device needs a value to return, and OnStripStarted has none.
          return true;
        });
        SetCmdCondition("Waiting for exposure time expired. (Event 'hCmdExposeTimeOut')");
        // The thread does not measure the exposure time itself; it relies on hCmdExposeTimeOut
        // being set when the time is over.
        if (WaitFor({ev.hCmdCancelReq.get(), ev.hCmdExposeTimeOut.get()}, platform::kInfinite) != 1) break;
        SetCmdCondition("Waiting for exposure ready.");
        bool cancelled = false;
        // Extra time for the device to finish. With 1000 ms, IsExposing is asked about every 30
        // ms, at most some 34 times, and the wait ends early once it says false. 0 skips the
        // stage, and running out of time is no error: the ready check follows either way.
        const uint32_t extraMs = additionalExposureTimeoutMs.load();
        if (extraMs != 0) {
          platform::Clock& clock = platform::GetClock();
          const int64_t start = clock.NowMs();
          while (clock.NowMs() - start < static_cast<int64_t>(extraMs)) {
            if (!Device([&] { return api.IsExposing(); })) break;
            if (Poll(ev.hCmdCancelReq.get())) {
              // The break leaves just the polling loop, so the flag carries the cancel on to the
              // strip loop.
              cancelled = true;
              break;
            }
            platform::SleepMs(30, true);
          }
        }
        if (cancelled) break;
        bool exposed = false;
        // Has no time limit of its own: it ends when the device is ready, on a cancel, or on a
        // failed query with an error code stored. A query that fails with no code stored counts as
        // not ready yet and is repeated after 30 ms.
        for (;;) {
          if (Poll(ev.hCmdCancelReq.get())) break;
          bool ready = false;
          if (Device([&] { return api.Cmd_IsExposureReady(ready); })) {
            if (ready) {
              exposed = true;
              break;
            }
          } else if (errorCode.load() != 0) {
            break;  // failed with a code: reported and cancelled below, as a failed start
          }
          platform::SleepMs(30, true);
        }
        if (!exposed) break;
        SetCmdCondition("Strip exposure ready");
        // Set once the device has confirmed the end of the strip; the loop then waits for the next
        // strip or for the post-condition request.
        Signal(ev.hCmdStripReady.get());
        ++stripsDone;
      }
      SetCmdStateDescription("Last strip ready");
      SetCmdCondition("Exposure Post-Condition ready");
      if (postRequested && Device([&] { return api.Cmd_DoPostCondition(); })) {
        Signal(ev.hCmdReady.get());
      } else {
        // Reached after a cancel, a failed step or a failed post-condition. After a cancel the
        // status is already cancel request, so this call returns at once and CmdCancel follows
        // directly.
        ReportCommandFailure();
        CmdCancel(api);
      }
    }
  } catch (const Error& e) {
    Report(4500, headName + typeText + " HwCommandThreadRoutine()", Error::FATAL);
    SetError(e.GetCode());
  } catch (...) {
    platform::RethrowIfThreadExit();
    Report(4500, headName + typeText + " HwCommandThreadRoutine()", Error::FATAL);
    SetError(10001);
  }
}

namespace {

// Body of the update thread. Its shared_ptr keeps the state alive, but api is a plain pointer and
// may dangle once the owner has let the thread go, which is why Device checks for an exit request
// after each virtual call.
int StartHwUpdateThread(const std::shared_ptr<HwAPI::Shared>& shared, HwAPI* api) {
  try {
    shared->UpdateLoop(*api);
  } catch (...) {
    platform::RethrowIfThreadExit();
    shared->Report(4500, shared->headName + shared->typeText + " StartHwUpdateThread()", Error::WARNING);
  }
  return 0;
}

int StartHwCommandThread(const std::shared_ptr<HwAPI::Shared>& shared, HwAPI* api) {
  try {
    shared->CommandLoop(*api);
  } catch (...) {
    platform::RethrowIfThreadExit();
    shared->Report(4500, shared->headName + shared->typeText + " StartHwCommandThread()", Error::WARNING);
  }
  return 0;
}

}  // namespace

// ---- HwAPI ---------------------------------------------------------------------------

HwAPI::HwAPI(HwType kind, int headIndex, ExposureStripFifoInterface* stripFifo, std::shared_ptr<HwEventSet> events)
    : shared_(std::make_shared<Shared>(kind, headIndex, stripFifo, std::move(events))) {
  // The threads are started before the derived part of the object exists. They call virtual
  // operations only after a request event, so none may be set until the derived constructor has
  // finished.
  Shared& s = *shared_;
  try {
    RegistryAccess registry;
    const std::string key = std::string(kRegistryRootKey) + "Heads\\" + s.headName + "DebugOptions\\";
    uint32_t timeoutMs = 1000;
    // If the read fails, 1000 is used and written back, so that the entry exists for the next
    // start.
    if (!registry.ReadDwordBounded(key, "AdditionalExposureTimeout[ms]", timeoutMs, 0, 60000)) {
      Error(402, key + "AdditionalExposureTimeout[ms]", Error::INFO);
      timeoutMs = 1000;
      registry.WriteDword(key, "AdditionalExposureTimeout[ms]", timeoutMs);
    }
    s.additionalExposureTimeoutMs = timeoutMs;
    uint32_t watch = 1;
    if (!registry.ReadDword(key, "WatchExposureStatus[bool]", watch, true)) {
      Error(402, key + "WatchExposureStatus[bool]", Error::INFO);
      watch = 1;
      registry.WriteDword(key, "WatchExposureStatus[bool]", watch);
    }
    s.watchExposureStatus = watch != 0;

    hStartExposure_ = std::make_unique<platform::Event>(platform::Event::Reset::Auto, false,
                                                        s.typeText + "/hStartExposure/" + MakeUniqueName(headIndex));
    // A negative descriptor means the event could not be created.
    if (hStartExposure_->Fd() < 0) throw Error(401, s.headName + s.typeText + "hStartExposure", Error::FATAL);

    // Copied for the thread functions: each holds its own share of the state, so the state can
    // outlive this object.
    std::shared_ptr<Shared> shared = shared_;
    HwAPI* api = this;
    auto update = std::make_shared<platform::Thread>(
        s.headName + s.typeText + " HWUpdateThread", [shared, api] { return StartHwUpdateThread(shared, api); },
        platform::Priority::TimeCritical);
    {
      // Stored under the index mutex because IncTransmissionIndex and IncExposureIndex read the
      // pointer under it.
      std::lock_guard lock(s.index.mutex);
      s.updateThread = update;
    }
    // Checked after the pointer is stored, so that EndThreads in the catch block also finds a
    // thread that did not start.
    if (!update->Started()) throw Error(401, s.headName + s.typeText + "HWUpdateThread", Error::FATAL);
    auto command = std::make_shared<platform::Thread>(
        s.headName + s.typeText + " HWCommandThread", [shared, api] { return StartHwCommandThread(shared, api); },
        platform::Priority::TimeCritical);
    {
      std::lock_guard lock(s.index.mutex);
      s.commandThread = command;
    }
    if (!command->Started()) throw Error(401, s.headName + s.typeText + "HWCommandThread", Error::FATAL);
    // Done last: until then the status is construction, from which an exposure cannot be started.
    s.ChangeStatus(HwStatus::Idle, false);
  } catch (...) {
    // No destructor follows a throwing constructor: end what was started here, at once
    // (the threads only wait for events so far).
    Signal(s.events ? s.Ev().hShutDownReq.get() : nullptr);
    EndThreads(0, 0);
    // An Error goes on unchanged to the caller; other exceptions are replaced by one with code
    // 10001.
    if (CaughtErrorCode()) throw;
    throw Error(10001, "SYSTEMERROR in \"HwAPI::HwAPI\"", Error::WARNING);
  }
}

HwAPI::~HwAPI() {
  try {
    // The derived part of the object is destroyed by now, so its operations must no longer be
    // running. If EndThreads has been called before, this call returns at once.
    EndThreads();
    hStartExposure_.reset();
  } catch (const platform::ThreadExit&) {
    // A destructor cannot pass the exit on; the thread ends at its next alertable wait.
  } catch (const Error&) {
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(10001, "SYSTEMERROR in \"HwAPI::~HwAPI\"", Error::WARNING);
  }
}

void HwAPI::EndThreads(int64_t updateBoundMs, int64_t commandBoundMs) {
  if (threadsEnded_) return;
  threadsEnded_ = true;
  Shared& s = *shared_;
  // The events can be null when the constructor failed early. Both threads get the request before
  // either is waited for, so they wind down side by side.
  if (s.events) Signal(s.Ev().hShutDownReq.get());
  std::shared_ptr<platform::Thread> update;
  std::shared_ptr<platform::Thread> command;
  {
    // The pointers are taken out under the lock, but the waiting is done without it. A thread may
    // need this mutex to finish its strip, and holding it here would block that thread until its
    // bound ran out.
    std::lock_guard lock(s.index.mutex);
    update.swap(s.updateThread);
    command.swap(s.commandThread);
  }
  // Each gets its bound to end by itself, then its exit is requested; one that still
  // runs is reported and let go on its own share of the state.
  for (auto [thread, bound] : {std::pair{&update, updateBoundMs}, std::pair{&command, commandBoundMs}}) {
    if (!*thread) continue;
    EndThread(**thread, ThreadEnd(bound, kExitGraceMs));
    // Drops this function's reference; a thread still running keeps the state through its own.
    thread->reset();
  }
}

void HwAPI::ResetJobIDs() {
  JobIDContainer::ResetJobIDs();
  // The container's ids are copied to the atomic after each change, so that reports from the two
  // threads need no lock to read them.
  shared_->jobIDs = PackJobIDs(JobIDContainer::GetJobIDs());
}

bool HwAPI::AddJobID(int32_t id) {
  const bool added = JobIDContainer::AddJobID(id);
  shared_->jobIDs = PackJobIDs(JobIDContainer::GetJobIDs());
  return added;
}

bool HwAPI::SetJobID(int32_t id) {
  const bool set = JobIDContainer::SetJobID(id);
  shared_->jobIDs = PackJobIDs(JobIDContainer::GetJobIDs());
  return set;
}

// A device that does not override this gets no additional exposure time, as the wait in
// CommandLoop ends at the first query.
bool HwAPI::IsExposing() { return false; }

void HwAPI::SetInstalledHardware(HwType) {}

bool HwAPI::ResetForNextExposure() {
  Shared& s = *shared_;
  // Indices, FIFO and events are reset before the status becomes idle, because idle is what lets
  // DoPreCondition start the next exposure. Resetting events afterwards could wipe out a request
  // already made for it.
  s.ClearIndicees();
  if (s.fifo != nullptr) s.fifo->Reset();
  s.ResetEvents();
  // Forced, so it works from whatever status a broken-off exposure left, such as update canceled
  // after a stop request that did not come.
  s.ChangeStatus(HwStatus::Idle, true);
  s.SetCmdStateDescription("Reset hardware for next exposure");
  s.SetUpdStateDescription("Reset hardware for next exposure");
  return true;
}

bool HwAPI::DoPreCondition(EXPOSUREJOBSTRUCT job) {
  Shared& s = *shared_;
  try {
    s.SetCmdCondition("HwAPI::DoPreCondition: ResetExposureResult");
    // Cleared before the start, since SetError keeps the first code and an old one would hide the
    // errors of this job.
    s.errorCode = 0;
    s.SetCmdCondition("HwAPI::DoPreCondition: ResetJobIDs");
    ResetJobIDs();
    s.SetCmdCondition("HwAPI::DoPreCondition: SetJobID");
    SetJobID(job.jobID);
    // The job and its id are set before the change to start, because that change wakes the update
    // thread, which may use them at once.
    currentJob_ = job;
    s.SetCmdCondition("HwAPI::DoPreCondition: ChangeStatus to 'START'");
    // Succeeds only from idle; otherwise false is returned, with the new job already stored and
    // the error code cleared.
    return s.ChangeStatus(HwStatus::Start, false);
  } catch (const Error& e) {
    s.SetError(e.GetCode());
    return false;
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(10001, "SYSTEMERROR in \"HwAPI::DoPreCondition\"", Error::WARNING);
    s.SetError(10001);
    return false;
  }
}

bool HwAPI::GetStatusText(std::string& text) {
  text = "unknown";
  return true;
}

void HwAPI::ExecuteCommand(uint32_t) {}

// This and WaitForUploadAllowed return at once, for devices that need no waiting around an upload.
bool HwAPI::WaitForMinimumUpload(uint32_t) { return true; }

bool HwAPI::WaitForUploadAllowed(uint32_t) { return true; }

void HwAPI::OnStripStarted() {}

// A device whose update runs to its end has to override this. Otherwise UpdateLoop catches the
// Error, offers 10000 to SetError and ends.
bool HwAPI::Upd_DoPostCondition() { throw Error(10000, "", Error::FATAL); }

bool HwAPI::ChangeStatus(HwStatus status, bool force) { return shared_->ChangeStatus(status, force); }

bool HwAPI::CancelExposure() {
  try {
    // This is only the request: it wakes the command thread and returns before the hardware has
    // stopped. hHwCleared marks the end of the sequence. False means that the current status does
    // not allow a cancel, for example because one is already under way.
    return shared_->ChangeStatus(HwStatus::CancelRequest, false);
  } catch (const Error& e) {
    shared_->SetError(e.GetCode());
    return false;
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(10001, "SYSTEMERROR in \"HwAPI::CancelExposure\"", Error::WARNING);
    shared_->SetError(10001);
    return false;
  }
}

void HwAPI::ClearIndicees() { shared_->ClearIndicees(); }
bool HwAPI::IncTransmissionIndex() { return shared_->IncTransmissionIndex(); }
bool HwAPI::IncExposureIndex() { return shared_->IncExposureIndex(); }
bool HwAPI::SetError(int32_t code) { return shared_->SetError(code); }
void HwAPI::SetUpdStateDescription(std::string_view text) { shared_->SetUpdStateDescription(text); }
void HwAPI::SetCmdStateDescription(std::string_view text) { shared_->SetCmdStateDescription(text); }
void HwAPI::SetUpdCondition(std::string_view text) { shared_->SetUpdCondition(text); }
void HwAPI::SetCmdCondition(std::string_view text) { shared_->SetCmdCondition(text); }
void HwAPI::ResetEvents() { shared_->ResetEvents(); }
bool HwAPI::Cmd_Cancel() { return shared_->CmdCancel(*this); }

HwStatus HwAPI::GetStatus() const { return shared_->GetStatus(); }
int32_t HwAPI::GetErrorCode() const { return shared_->errorCode.load(); }
int HwAPI::GetHeadIndex() const { return shared_->headIndex; }
HwType HwAPI::GetHwType() const { return shared_->hwType; }
int HwAPI::GetStatusRow() const { return shared_->statusRow; }

uint32_t HwAPI::GetTransmissionIndex() const {
  // The lock covers this one read. The index may change right after, so comparing it with a
  // separate GetExposureIndex call gives no consistent pair.
  std::lock_guard lock(shared_->index.mutex);
  return shared_->transmissionIndex;
}

uint32_t HwAPI::GetExposureIndex() const {
  std::lock_guard lock(shared_->index.mutex);
  return shared_->exposureIndex;
}

uint32_t HwAPI::GetAdditionalExposureTimeoutMs() const { return shared_->additionalExposureTimeoutMs.load(); }
bool HwAPI::GetWatchExposureStatus() const { return shared_->watchExposureStatus.load(); }
uint32_t HwAPI::GetStripTimeMs() const { return shared_->stripTimeMs.load(); }
void HwAPI::SetStripTimeMs(uint32_t ms) { shared_->stripTimeMs = ms; }
void HwAPI::SetCancelRequestWaitMs(int64_t ms) { shared_->cancelRequestWaitMs = ms; }
void HwAPI::SetOnCommandFailure(std::function<void()> onFailure) { shared_->onCommandFailure = std::move(onFailure); }
const std::string& HwAPI::HeadName() const { return shared_->headName; }
const std::string& HwAPI::TypeText() const { return shared_->typeText; }
HwEventSet& HwAPI::Events() const { return shared_->Ev(); }
// Points into the shared state; the caller does the locking.
std::recursive_mutex& HwAPI::AccessHardwareMutex() { return shared_->accessHardware.mutex; }
ExposureStripFifoInterface* HwAPI::StripFifo() const { return shared_->fifo; }

void HwAPI::SetStatusUnchecked(HwStatus status) {
  // Stores the status without the transition rules, without setting events and without writing
  // status texts, so neither thread is woken by it.
  std::lock_guard lock(shared_->changeStatus.mutex);
  shared_->status = status;
}
