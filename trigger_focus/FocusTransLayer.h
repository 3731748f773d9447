// FocusTransLayer: carries one command at a time to a head's focus controller and its
// answer back. The frame (letter, length digit, data, checksum) goes to the reader
// thread, which alone reads and writes the port; the sender waits for the answer,
// checks it and repeats a failed command. The reader also takes the messages the
// controller sends on its own and hands them to the FocusControlOverSerial. With the
// controller switched off no port is opened and the reader answers from a table.
//
// Threads: SendCmd from any thread (one command in flight at a time); Open, Close and
// the destructor belong to the owner. The reader's state is shared with the reader, so
// a reader that does not end in time is let go without being freed under it.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "fieldio/serial/ComPortInterface.h"
#include "platform/Deadline.h"
#include "platform/Thread.h"
#include "trigger_focus/FocusWire.h"
#include "trigger_focus/answerSync.h"

class FocusControlOverSerial;

// One command and its answer, as the controller commands hand it to SendCmd.
struct FocusCmd {
  char letter = 0;
  std::string data;         // at most 15 characters go on the wire
  int32_t dataLength = 0;   // n, the number of data characters sent
  int32_t timeout = 0;      // ms; 0 takes the layer's commandTimeout
  int32_t repeats = 3;      // allowed repeats after the first try
  std::string answer;       // the payload, filled on success
};

class FocusTransLayer {
 public:
  static constexpr int32_t kDefaultCommandTimeoutMs = 500;
  static constexpr int32_t kMaxCommandTimeoutMs = 600000;
  static constexpr int64_t kIdleCompletionMs = 500;
  static constexpr int64_t kCloseStepMs = 100;
  static constexpr int kCloseSteps = 100;

  // Reads "CommandTimeout[ms]" and "LogDataTransfer[bool]" under the head's
  // "FocusControl\" key (missing: default written back, 302 WARNING). Opens nothing.
  FocusTransLayer(int headId, std::shared_ptr<ComPortInterface> port);
  virtual ~FocusTransLayer();
  FocusTransLayer(const FocusTransLayer&) = delete;
  FocusTransLayer& operator=(const FocusTransLayer&) = delete;

  void SetController(FocusControlOverSerial* controller);
  // Unless simulating, opens the port (false when that fails); then starts the reader at
  // time-critical priority (308 FATAL and false when it cannot start).
  bool Open(const char* portName, bool simulate);
  // Asks the reader to stop, ends its read and joins it within 100 x 100 ms (a reader
  // still running is reported with 308 FATAL and let go), then closes the port.
  bool Close();
  // 1 when an allowed, well-formed answer came (cmd.answer holds its payload), else 0.
  char SendCmd(FocusCmd& cmd);
  // The port's name, or "no" while it is not open.
  std::string GetPortName() const;

  int32_t CommandTimeout() const { return commandTimeout_; }
  bool LogDataTransfer() const { return logDataTransfer_; }
  bool IsOpen() const { return open_; }
  bool ReaderRunning() const;
  const std::string& AnswerEventName() const;

  // Reader-side steps, public for their tests.
  // Whether answer is one the frame's letter allows (339/320 reports otherwise); *bad
  // tells a failed checksum of a value or data answer.
  bool CheckForValidAnswer(std::string_view frame, std::string_view answer, bool* bad);
  // Hands a controller message ("K2g", "F", "E") to the controller; false for other texts.
  bool HandleAsyncMessage(std::string_view text);
  static std::string GetSimulateAnswerForCmd(std::string_view frame);

  // A DWORD of the focus settings; a missing one is written back with its default and
  // reported as 302 at level with key and name.
  static uint32_t ReadSetting(const std::string& key, const char* name, uint32_t defaultValue, uint32_t level);

  struct Shared;

 private:
  int headId_;
  std::string key_;
  bool open_ = false;
  bool logDataTransfer_ = false;
  int32_t commandTimeout_ = kDefaultCommandTimeoutMs;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<platform::Thread> reader_;
  std::recursive_mutex commandLock_;
};
