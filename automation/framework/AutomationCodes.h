// AutomationCodes: the numbers that the GUI, the machine and every automation share:
// module command words, shared module states, loading results, the automation GUI codes
// that several automations serve, and the 66X3 automation's own command words. Each
// automation's further codes stand with the automation.
#pragma once
#include <cstdint>

namespace automation_codes {

// Module command words.
inline constexpr int32_t kNoCommand = 4128;  // idle, waits for a command ("No Command")
inline constexpr int32_t kReinit = 4129;     // run the initialisation program ("Reinit")

// Module states every module shares.
inline constexpr int32_t kStateWaiting = 4;
inline constexpr int32_t kStateReset = 5;
inline constexpr int32_t kStateError = 6;

// GUI automation commands shared by several automations.
inline constexpr int32_t kRefreshCassettes = 4101;
inline constexpr int32_t kStatusPrint = 4102;   // status print and I/O status log
inline constexpr int32_t kReinitCommand = 4129;
inline constexpr int32_t kReset = 4132;
inline constexpr int32_t kAbort = 4134;
inline constexpr int32_t kUnloaderPickUp = 4140;  // only while the unloader module waits
inline constexpr int32_t kUnloaderDrop = 4141;
inline constexpr int32_t kBlowAirOn = 4145;
inline constexpr int32_t kBlowAirOff = 4146;
inline constexpr int32_t kPause = 4190;
inline constexpr int32_t kResume = 4191;

// Command words of the 66X3 automation.
inline constexpr int32_t k66X3Reinit = 50000;
inline constexpr int32_t k66X3Reset = 50002;
inline constexpr int32_t k66X3Load = 50010;
inline constexpr int32_t k66X3LockBackDoor = 50030;
inline constexpr int32_t k66X3UnlockBackDoor = 50032;

}  // namespace automation_codes

// Result of WaitLoadReady and WaitLoadRunning.
enum LoadingResult : int32_t {
  LOADING_COMPLETE = 0,
  LOADING_TIMEOUT = 1,
  LOADING_ADJUST_ERROR = 2,
  LOADING_ABORTED = 3,
  LOADING_RUNNING = 4,
};
