// The script of the test camera-assistant library (tests/support/assistant/): what its
// assistant answers and what it received. The script lives in the test; the test hands
// it to a loaded copy of the library through its second export,
//
//   extern "C" void OrvixTestAssistantUseScript(TestAssistantScript* script);
//
// so the test needs no handle of its own on the library and a library unloaded too early
// shows as a call into unmapped code. Used from the test and the camera thread: every
// member is read and written under mutex.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>
#include "machine/IOptivaneInterface.h"

struct TestAssistantScript {
  static constexpr const char kUseScriptName[] = "OrvixTestAssistantUseScript";
  static constexpr int32_t kVersion = 17;
  static constexpr const char kName[] = "Test Assistant";

  std::mutex mutex;
  std::condition_variable changed;

  // Answers.
  bool initAnswer = false;
  std::vector<CAMERA_MACRO> macros;
  bool firstStepAnswer = true;
  int32_t secondStepAnswer = 0;
  bool holdFirstStep = false;  // ExposeFirstStep waits until Open()

  // Received, in order ("InitCamera 5 1", "ExposeFirstStep", "ExposeSecondStep", "Release 0").
  std::vector<std::string> calls;
  std::vector<CameraExposureParameters> parameters;  // of each step
  std::vector<CameraCommandRecord> commands;
  bool inFirstStep = false;
  int32_t liveObjects = 0;
  // Also called for every entry of calls (outside the lock), for a test's common log.
  std::function<void(const std::string&)> onCall;

  void Note(const std::string& call) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mutex);
      calls.push_back(call);
      hook = onCall;
    }
    changed.notify_all();
    if (hook) hook(call);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex);
    return calls;
  }
  // Waits (bounded in real time) until pred holds under the lock.
  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return pred(*this); });
  }
  // Lets a held ExposeFirstStep return.
  void Open() {
    {
      std::lock_guard lock(mutex);
      holdFirstStep = false;
    }
    changed.notify_all();
  }
};

using UseTestAssistantScriptFunction = void (*)(TestAssistantScript*);
