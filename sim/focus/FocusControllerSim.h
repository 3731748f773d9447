// FocusControllerSim: a focus (Z) controller on the master side of a raw pseudo-terminal,
// written from the wire protocol alone. The code under test opens SlavePath() as its
// serial port. Host commands are framed by their length digit and checked by their
// checksum; a wrong checksum is answered "wc", data the model cannot take "wv". Answers
// come as "ok"/"wc"/"wv", five-digit values or data answers, each with CR LF and
// lower-case hexadecimal checksums. Faults (FocusSimFaults) bend the next answers.
//
// As the controller does: an encoder target ('a') at or beyond the limits it reports
// (functions T+7 and T+8) is refused with "wv" and the drive stays; 'p' fixes the Z
// controller and 's' unfixes it, which function T+11 shows (0 fixed, 1 unfixed); a frame
// whose next byte is more than kInterByteTimeoutMs late is dropped, so that the bytes
// after it start a new frame; after 't' it calibrates for calibrationMs and answers
// nothing meanwhile.
//
// Its timings run on the clock it was given (the world's clock of a simulated machine,
// a manual clock in tests), which must outlive it; the system's monotonic clock by
// default. The answer faults' pauses (lateMs, byteMs) are real milliseconds.
//
// Threads: one serving thread of its own; every public call is safe from any thread.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "sim/focus/FocusFrameSplitter.h"

namespace sim {

struct FocusSimModel {
  // How long the controller's Z calibration lasts (the host waits as long before it
  // asks again).
  static constexpr int kCalibrationMs = 30000;
  int tableOffset = 20;      // T: the functions below are T + n
  int version = 700;         // T+10
  int deviationStart = 200;  // T+1 after 'f', T+5 after 'a'
  int deviationStep = 50;    // what each read of a deviation takes off it
  bool deviationStuck = false;
  int lowerLimit = 20000;    // T+7
  int upperLimit = 36000;    // T+8
  int encoder = 25000;       // T+4
  bool runningStaysOff = false;  // 's' is acknowledged but T+12 stays 0
  int errorFlags = 0;        // 'e'
  std::string stopPayload = "0000000010";  // 'c' "0": 8 digits, a state, a flag
  int calibrationMs = kCalibrationMs;  // silence after 't'
};

// Counts apply to that many of the next answers, in the order listed; times and texts
// apply while set.
struct FocusSimFaults {
  int badChecksum = 0;   // checksum off by one (values and data answers)
  int aaChecksum = 0;    // checksum "aa"
  int answerWc = 0;      // "wc" instead of the answer
  int answerWv = 0;      // "wv" instead of the answer
  int silence = 0;       // no answer at all
  int lateMs = 0;        // pause before each answer
  int byteMs = 0;        // answers one byte at a time, this far apart
  // Messages are given as letter and data: "E512345", or "Kg1" for the wire's "K2g1".
  std::string asyncBefore;  // a message sent just before the answer
  std::string asyncInside;  // a message sent while the command waits, 10 ms before the answer
  std::string noise;        // raw bytes sent before the answer
};

class FocusControllerSim {
 public:
  // The most the controller waits for the next byte of a frame it has begun.
  static constexpr int64_t kInterByteTimeoutMs = 100;

  // clock: null for the system's monotonic clock; else not owned, outlives the sim.
  explicit FocusControllerSim(FocusSimModel model = {}, FocusSimFaults faults = {},
                              const platform::Clock* clock = nullptr);
  ~FocusControllerSim();
  FocusControllerSim(const FocusControllerSim&) = delete;
  FocusControllerSim& operator=(const FocusControllerSim&) = delete;

  // Opens the pseudo-terminal (raw, its slave held open so the line survives the
  // client's closes) and starts serving. False with a reason when it cannot.
  bool Start(std::string* error);
  void Stop();
  const std::string& SlavePath() const { return slavePath_; }

  void SetFaults(const FocusSimFaults& faults);
  void SetModel(const FocusSimModel& model);
  FocusSimModel Model() const;
  int Function(int number) const;
  void SetFunction(int number, int value);
  // Bytes to the host at once, outside any answer.
  bool SendRaw(const std::string& bytes);
  // A controller message (letter and data) framed as a data answer: letter, length
  // digit, data, checksum, CR LF.
  static std::string FrameMessage(const std::string& text);

  // The frames received so far (also those answered "wc" or "wv"), oldest first.
  std::vector<std::string> Frames() const;
  void ClearFrames();
  // Waits until at least count frames came; false after timeoutMs.
  bool WaitForFrames(size_t count, int timeoutMs) const;
  // Waits until at least count bytes came from the host since the start; false after
  // timeoutMs (real time).
  bool WaitForBytes(size_t count, int timeoutMs) const;

  static uint8_t Checksum(const std::string& bytes);

 private:
  void Serve();
  void TakeInput(const char* data, size_t size);
  // Answers one frame (faults applied); returns what went out.
  std::string Answer(const std::string& frame);
  bool WriteAll(const std::string& bytes, int byteMs);

  FocusSimModel model_;
  FocusSimFaults faults_;
  int functions_[100] = {};
  mutable std::mutex mutex_;
  mutable std::condition_variable framesChanged_;
  std::vector<std::string> frames_;
  const platform::Clock& clock_;
  FocusFrameSplitter splitter_{kInterByteTimeoutMs};
  size_t bytesReceived_ = 0;
  int64_t silentUntilMs_ = 0;
  int focusMode_ = 0;
  int controlMode_ = 0;
  bool tableHandling_ = false;

  int master_ = -1;
  int slave_ = -1;
  int stopFd_ = -1;
  std::string slavePath_;
  std::mutex writeMutex_;
  std::thread thread_;
  std::atomic<bool> running_{false};
};

}  // namespace sim
