// HwAPI: the base of the four hardware APIs of an exposure head (trigger card,
// projector, XY drive, focus). Each API reads the strips of an exposure from its own
// actor FIFO, uploads each strip to its device on its update thread and exposes it on
// its command thread; the API, its threads and the head's HwManager meet through the
// API's HwEventSet and a guarded status (see HwStatus.h).
//
// The base runs both threads for the API's whole life (started by the constructor) and
// does all the hand-shaking; the device work is in the virtual operations: Upd_* run on
// the update thread, Cmd_* and Cnc_* on the command thread, the rest on the callers'
// threads. Every operation of the base catches what it raises and records the first
// error code of the exposure (SetError); only the constructor (401) and the base
// Upd_DoPostCondition (10000) throw.
//
// Ending: the HwManager sets hShutDownReq of the set, then destroys the API. A thread
// that waits for the next exposure sees the request at once and ends; one inside an
// exposure sees it when it comes back to the top of its loop. EndThreads (also run by
// the destructor; it sets hShutDownReq too) gives the update thread 2000 ms and the
// command thread 100 ms to end by themselves, then requests their exit, which ends them
// in their next alertable wait (every wait of the base and of the device code must be
// alertable). A thread that still does not end is reported (736) and left running on
// its own share of the base's state, so nothing it uses is freed under it; when the
// virtual call it is in returns, it ends without touching the API object.
//
// REQUIRES: the most derived class calls EndThreads() first in its destructor, so that
// no thread runs in a virtual operation while the derived part is destroyed.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include "app/interfaces/ExposureStripFifoInterface.h"
#include "app/JobIDContainer.h"
#include "app/JobRecords.h"
#include "exposure_hw/HwEventSet.h"
#include "exposure_hw/HwStatus.h"
#include "exposure_hw/HwType.h"
#include "strips/ExposureStrip.h"
#include "platform/Event.h"
#include "platform/Thread.h"

class HwAPI : public JobIDContainer {
 public:
  static constexpr int64_t kUpdateThreadBoundMs = 2000;
  static constexpr int64_t kCommandThreadBoundMs = 100;
  // After the exit request: how long a thread may take to leave its wait.
  static constexpr int64_t kExitGraceMs = 100;

  // kind: the API's one HwType bit. stripFifo: the API's actor FIFO, owned by the head,
  // which outlives the API. events: the API's event set, owned by the HwManager.
  // Reads "AdditionalExposureTimeout[ms]" and "WatchExposureStatus[bool]" under
  // "Heads\<head>\DebugOptions\" (missing: 402 INFO, default written back) and starts
  // both threads at time-critical priority. Throws Error 401 (FATAL) when an event or a
  // thread cannot be made (no thread is left running then).
  HwAPI(HwType kind, int headIndex, ExposureStripFifoInterface* stripFifo, std::shared_ptr<HwEventSet> events);
  ~HwAPI() override;
  HwAPI(const HwAPI&) = delete;
  HwAPI& operator=(const HwAPI&) = delete;

  // JobIDContainer, kept also where the threads' reports can read them.
  void ResetJobIDs() override;
  bool AddJobID(int32_t id) override;
  bool SetJobID(int32_t id) override;

  // ---- virtual operations, in slot order --------------------------------------------
  virtual bool IsExposing();
  virtual bool GetIsActive() = 0;
  virtual void SetInstalledHardware(HwType installed);
  // Indices 0, strip FIFO reset, events reset, status forced to idle.
  virtual bool ResetForNextExposure();
  // Error code 0, the job's id and a copy of the job taken, status start (which
  // releases the update thread). False when the status change is refused or fails.
  virtual bool DoPreCondition(EXPOSUREJOBSTRUCT job);
  virtual bool GetStatusText(std::string& text);
  virtual void ExecuteCommand(uint32_t command);
  virtual bool WaitForMinimumUpload(uint32_t timeoutMs);
  virtual bool WaitForUploadAllowed(uint32_t timeoutMs);
  virtual void OnStripStarted();
  virtual bool Upd_DoPreCondition() = 0;
  virtual bool Upd_UpdateStrip(ExposureStrip strip) = 0;
  virtual bool Upd_DoPostCondition();  // base: throws Error 10000 FATAL
  virtual bool Cmd_DoPreCondition() = 0;
  virtual bool Cmd_ExposeStrip() = 0;
  virtual bool Cmd_IsExposureReady(bool& ready) = 0;
  virtual bool Cmd_DoPostCondition() = 0;
  virtual bool Cnc_Stop() = 0;
  virtual bool Cnc_Clear() = 0;

  // ---- non-virtual operations -------------------------------------------------------
  // The guarded transition (see the table in HwAPI.cpp). A refused change reports 4500
  // WARNING. force lets idle be reached from any status. True when allowed.
  bool ChangeStatus(HwStatus status, bool force = false);
  // ChangeStatus to cancel request; false after an exception.
  bool CancelExposure();
  void ClearIndicees();
  // Update thread, after a strip was uploaded: transmission index + 1, the update thread
  // one step below time-critical, hUpdStripReady set.
  bool IncTransmissionIndex();
  // Command thread, when a strip starts: exposure index + 1 while below the transmission
  // index (true), else false; once both are equal the update thread goes back to
  // time-critical and hUpdStripReady is reset.
  bool IncExposureIndex();
  // Stores code as the exposure's error code only when none is stored yet (the first
  // error wins, also between threads). True when stored.
  bool SetError(int32_t code);
  void SetUpdStateDescription(std::string_view text);
  void SetCmdStateDescription(std::string_view text);
  void SetUpdCondition(std::string_view text);
  void SetCmdCondition(std::string_view text);
  // Resets every event of the set (not the timer).
  void ResetEvents();
  static std::string HardwareTypeText(HwType set) { return ::HardwareTypeText(set); }
  // The command side's cancel sequence (command thread).
  bool Cmd_Cancel();
  // Ends both threads (see the top of this file); later calls do nothing.
  void EndThreads(int64_t updateBoundMs = kUpdateThreadBoundMs, int64_t commandBoundMs = kCommandThreadBoundMs);

  HwStatus GetStatus() const;
  int32_t GetErrorCode() const;
  int GetHeadIndex() const;
  HwType GetHwType() const;
  int GetStatusRow() const;
  uint32_t GetTransmissionIndex() const;
  uint32_t GetExposureIndex() const;
  uint32_t GetAdditionalExposureTimeoutMs() const;
  bool GetWatchExposureStatus() const;
  // Duration of the current strip, written by the projector and XY drive APIs, read by
  // the HwManager to arm the exposure time-outs.
  uint32_t GetStripTimeMs() const;
  void SetStripTimeMs(uint32_t ms);
  // "FirstHead\", "SecondHead\" or " ", and the kind's name, for messages.
  const std::string& HeadName() const;
  const std::string& TypeText() const;
  HwEventSet& Events() const;
  const platform::Event& StartExposureEvent() const { return *hStartExposure_; }
  // Set by the command thread when a strip fails with an error code (not on a cancel), so
  // that whoever paces the strips stops waiting for it (null: none).
  void SetFailureEvent(platform::Event* event);

 protected:
  // Serialises the subclasses' device access between the API's threads and outside callers.
  std::recursive_mutex& AccessHardwareMutex();
  ExposureStripFifoInterface* StripFifo() const;
  const EXPOSUREJOBSTRUCT& CurrentJob() const { return currentJob_; }
  // Sets the status without the checks (subclass tests that need a given start status).
  void SetStatusUnchecked(HwStatus status);

  bool stripFlag_ = false;  // kept by the XY drive API per strip

 public:
  struct Shared;  // the state both threads share with the API (HwAPI.cpp)

 private:
  std::shared_ptr<Shared> shared_;
  EXPOSUREJOBSTRUCT currentJob_;
  std::unique_ptr<platform::Event> hStartExposure_;
  bool threadsEnded_ = false;
};
