// PostHandler: what happens to a job file once its job is exposed: nothing, a delete, or
// a move into a destination folder (the second folder for a failed job). Each file is
// handled by a thread of its own, which takes its parameter by value and keeps nothing
// but its own state; the owner (the machine) tracks the threads and joins them in
// Shutdown and its destructor.
//
// Job files are deleted or moved only as regular files below a job root, into folders
// below a target root, with no symbolic link on the way (PostHandlerRoots); folders are
// made only there, and a move never overwrites. Anything else is refused with 3510
// (move) or 3512 (delete) and leaves every file as it was. Each move first removes from
// its destination folder the copies that moves of a process which died there left
// behind (3508 INFO for each); the first pass of a handler (the first after the start)
// does so in every folder below the target roots.
//
// Threads: Start and Shutdown from the owner's threads (one mutex); the handler threads
// wait through the pacer, alertably, so an exit request ends them at their next wait.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "platform/DrivePacer.h"
#include "platform/Thread.h"

// One file's post-handling: the choice is 0 none, 1 delete, 2 move; destination2 takes
// the file of a failed job (result not 0).
struct POSTHANDLERPARAM {
  int32_t jobId = -1;
  std::string fileName;
  int32_t postHandling = 0;
  std::string destination1;
  std::string destination2;
  int32_t result = 0;
};

class PostHandler {
 public:
  static constexpr int64_t kShutdownMs = 10000;
  static constexpr int kMaxLockFailures = 6;
  static constexpr int kMaxAccessFailures = 6;
  static constexpr int kMaxRenamings = 100;
  static constexpr int64_t kAccessRetryMs = 1000;
  static constexpr int kMaxSweepDepth = 8;  // folders below a target root cleared at the first pass

  // pacer: the handler threads' waits (also FileHandler's); null: DrivePacer::Default().
  explicit PostHandler(platform::DrivePacer* pacer = nullptr);
  // Shutdown with its bound.
  ~PostHandler();
  PostHandler(const PostHandler&) = delete;
  PostHandler& operator=(const PostHandler&) = delete;

  // Starts the thread for one file. A thread that cannot start throws 706 FATAL
  // "PostHandlerThreadRoutine"; a priority that cannot be lowered reports 2034 WARNING.
  void Start(POSTHANDLERPARAM parameter);
  // The body of a handler thread (any thread may run it directly); sweepRoots: first clear
  // every folder below the target roots of leftover copies.
  static void Run(const POSTHANDLERPARAM& parameter, platform::DrivePacer& pacer, bool sweepRoots = false);
  // Asks every handler thread to end and joins them within timeoutMs in all; a thread
  // that does not end is let go with 736 FATAL "PostHandlerThreadRoutine". False then.
  bool Shutdown(int64_t timeoutMs = kShutdownMs);
  // Handler threads started and not yet joined.
  size_t Pending();

 private:
  void ReapEnded();

  platform::DrivePacer* pacer_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<platform::Thread>> threads_;
  bool rootsSwept_ = false;  // under mutex_
};
