// HwEventSet: the 21 waitables through which one hardware API, its update and command
// threads and its HwManager hand over control. The HwManager owns the four sets of a
// head and shares each with its API (the API's threads keep it alive while they run).
//
// All start not signalled. hUpdStripReady, hUpdReady and hShutDownReq are manual-reset,
// hCmdExposeTimeOut is a waitable timer (auto-reset), all others auto-reset events. A
// member that could not be made is null; a set with such a member has reported 4300
// (FATAL) once. Members are thread-safe, the set itself is not changed after construction.
#pragma once
#include <array>
#include <memory>
#include <string>
#include "platform/Event.h"
#include "platform/WaitableTimer.h"

class HwEventSet {
 public:
  static constexpr int kCount = 21;

  // prefix as the HwManager passes it, head and API folder with backslashes
  // ("FirstHead\triggerAPI\"); each member is named after the prefix with "/" for "\",
  // the member's suffix ("hCmdCancelReq/") and a process-unique number.
  explicit HwEventSet(const std::string& prefix);
  ~HwEventSet();
  HwEventSet(const HwEventSet&) = delete;
  HwEventSet& operator=(const HwEventSet&) = delete;

  std::unique_ptr<platform::Event> hCmdCancelReq;
  std::unique_ptr<platform::Event> hUpdCancelReq;
  std::unique_ptr<platform::Event> hUpdCanceled;
  std::unique_ptr<platform::Event> hHwStopReq;
  std::unique_ptr<platform::Event> hHwStopped;
  std::unique_ptr<platform::Event> hHwClearReq;
  std::unique_ptr<platform::Event> hHwCleared;
  std::unique_ptr<platform::Event> hUpdPreCondReq;
  std::unique_ptr<platform::Event> hUpdPreCondDone;
  std::unique_ptr<platform::Event> hCmdPreCondReq;
  std::unique_ptr<platform::Event> hCmdPreCondDone;
  std::unique_ptr<platform::Event> hUpdStripReady;  // manual
  std::unique_ptr<platform::Event> hCmdStripStartReq;
  std::unique_ptr<platform::Event> hCmdStripStarted;
  std::unique_ptr<platform::Event> hCmdStripExposed;  // made and reset with the set; unused
  std::unique_ptr<platform::WaitableTimer> hCmdExposeTimeOut;
  std::unique_ptr<platform::Event> hCmdStripReady;
  std::unique_ptr<platform::Event> hUpdReady;  // manual
  std::unique_ptr<platform::Event> hCmdPostCondReq;
  std::unique_ptr<platform::Event> hCmdReady;
  std::unique_ptr<platform::Event> hShutDownReq;  // manual

  // The members in set order (index 0 is hCmdCancelReq); null where one failed.
  std::array<platform::Waitable*, kCount> Members() const;
  // The events in set order, null for the timer's place and for failed members.
  std::array<platform::Event*, kCount> Events() const;
  static const char* Suffix(int index);  // "hCmdCancelReq/" ... "hShutDownReq/"
  bool AllCreated() const;
  const std::string& Prefix() const { return prefix_; }

 private:
  std::string prefix_;
};
