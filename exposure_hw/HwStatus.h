// HwStatus: the status of one hardware API. Construction is the status only while the
// API is being built.
//
// One exposure: idle -> start (DoPreCondition) -> running (update thread, after its
// pre-condition) -> ending (after the last strip) -> idle (after the post-condition).
// Cancel: idle, start, running, ending or special -> cancel request (CancelExposure)
// -> update canceled -> stopped -> idle (the command thread's Cmd_Cancel).
#pragma once
#include <cstdint>

enum class HwStatus : int32_t {
  Construction = 0,
  Idle = 1,
  Start = 2,
  Running = 3,
  Ending = 4,
  CancelRequest = 5,
  UpdateCanceled = 6,
  Stopped = 7,
  Special = 8,  // a service action of the API (the projector's test picture or service command)
  Shutdown = 9,
};

// "idle", "start", "running", "ending", "cancel request", "update canceled", "stopped",
// "special", "shutdown"; "unknown" for any other value.
inline const char* HwStatusName(HwStatus status) {
  switch (status) {
    case HwStatus::Idle: return "idle";
    case HwStatus::Start: return "start";
    case HwStatus::Running: return "running";
    case HwStatus::Ending: return "ending";
    case HwStatus::CancelRequest: return "cancel request";
    case HwStatus::UpdateCanceled: return "update canceled";
    case HwStatus::Stopped: return "stopped";
    case HwStatus::Special: return "special";
    case HwStatus::Shutdown: return "shutdown";
    default: return "unknown";
  }
}
