// CameraManager: the machine's camera work through the camera assistant. It refuses camera
// work while the machine exposes or runs automatically, runs a camera exposure on one head
// in its own thread ("Camera thread") and lists the assistant's macros.
//
// The assistant comes from the library named by the setting "CameraAssistantLibrary"
// (an absolute path) or, with the setting empty, is the built-in simulated one. The
// operations may be called from several GUI command threads; one lock orders them. At
// most one camera thread runs. The thread shares the assistant (and through it the
// loaded library) with the manager, so a thread that outlives the manager never uses an
// unloaded library; it then no longer touches the machine either.
//
// The owner ends a running camera thread (EndCameraThread, also run by the destructor)
// while the machine is still whole.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>
#include "app/MachineRecords.h"
#include "machine/IOptivaneInterface.h"
#include "platform/Thread.h"

class COptivaneLoader;
class Machine;

class CameraManager {
 public:
  static constexpr const char kLibrarySetting[] = "CameraAssistantLibrary";
  static constexpr int64_t kThreadEndMs = 3000;
  static constexpr size_t kMaxMacros = 4096;

  // Builds the loader from the setting (missing: written back empty, 702 INFO). No
  // assistant is taken yet.
  explicit CameraManager(Machine& machine);
  virtual ~CameraManager();
  CameraManager(const CameraManager&) = delete;
  CameraManager& operator=(const CameraManager&) = delete;

  // Takes the assistant from the loader; false when there is none. Reports its version
  // and name (2029 DEBUG).
  bool Init();
  // Throws the refusals (2029 FATAL), also while a camera exposure runs; otherwise builds
  // the command record, switches the heads' motor power on and off again and answers true.
  bool ExecuteCameraCommand(CAMERACOMMANDSTRUCT command);
  // Starts a camera exposure on head 0 or 1 in the camera thread. False after a report
  // when it is refused, the assistant is missing or refuses the camera, the head is
  // wrong, a camera exposure runs already, or the thread cannot start.
  bool StartCameraExposure(int32_t head, int32_t camera);
  // The assistant's macros, the list emptied first. False (reported) without assistant.
  bool GetCameraMacros(std::vector<CAMERA_MACRO>& macros);
  // Waits kThreadEndMs of the process clock for a running camera thread; one that has
  // not ended is reported (736 FATAL "Camera thread") and let go.
  void EndCameraThread();
  bool IsCameraThreadRunning();

  // The assistant's view of a GUI camera command. A text 10 longer than the record holds
  // is cut (2029 WARNING). Texts 2, 4, 5 and 8 that read as NaN or infinity refuse the
  // command: Error 2029 (FATAL) is thrown.
  static CameraCommandRecord BuildCommandRecord(const CAMERACOMMANDSTRUCT& command);

 private:
  struct ThreadState;
  static void CameraThreadRoutine(ThreadState& state);
  static int RunCameraThread(const std::shared_ptr<ThreadState>& state);
  void CheckRefusals();

  Machine& machine_;
  std::mutex mutex_;
  std::shared_ptr<COptivaneLoader> loader_;
  // Releases its reference before it lets the loader go.
  std::shared_ptr<IOptivaneInterface> assistant_;
  int32_t head_ = 0;
  int32_t camera_ = -1;
  std::unique_ptr<platform::Thread> thread_;
  std::shared_ptr<ThreadState> threadState_;
};
