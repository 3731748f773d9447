/*
 * Hands one command at a time from a sender to a reader and brings the answer back. The sender
 * calls BeginCommand, Wait, then EndCommand; the reader calls TakeCommand, then SetCommandReady
 * with the id it took. Wait runs without the mutex, so the reader can get in to answer.
 */
#include "trigger_focus/answerSync.h"

#include "app/Error.h"
#include "app/ThreadHelpers.h"
#include "trigger_focus/FocusWire.h"

answerSync::answerSync(int headIndex)
    : event_(platform::Event::Reset::Auto, false, "AnswerSync/hWaitForCmdFinished/" + MakeUniqueName(headIndex)) {}

int32_t answerSync::BeginCommand(std::string_view frame, int32_t timeoutMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++commandId_;
  commandPending_ = true;
  frame_.assign(frame.substr(0, FocusWire::kBufferSize));
  timeoutMs_ = timeoutMs;
  answerBad_ = false;
  answer_.clear();
  event_.Reset();
  commandReady_.store(true);
  return commandId_;
}

platform::WaitResult answerSync::Wait(int64_t timeoutMs) { return platform::WaitOne(event_, timeoutMs, true); }

bool answerSync::EndCommand(bool answered, std::string* answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Ids move twice per command: the first runs as 1, ending it gives 2, the next runs as 3.
  ++commandId_;
  event_.TryConsume();
  commandPending_ = false;
  commandReady_.store(false);
  if (!answered || answerBad_) return false;
  if (answer) *answer = answer_;
  return true;
}

bool answerSync::TakeCommand(std::string* frame, int32_t* timeoutMs, int32_t* commandId) {
  commandReady_.store(false);
  std::lock_guard<std::mutex> lock(mutex_);
  // The pending mark stays set here because SetCommandReady accepts an answer only while it holds.
  if (!commandPending_) return false;
  *frame = frame_;
  *timeoutMs = timeoutMs_;
  *commandId = commandId_;
  return true;
}

void answerSync::SetCommandReady(int32_t commandId, std::string_view answer, bool bad) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (commandId != commandId_ || !commandPending_) {
    Error(338, "answerSync::SetCommandReady", Error::WARNING);
    return;
  }
  answerBad_ = bad;
  answer_.assign(answer.substr(0, FocusWire::kBufferSize));
  // Signalled after the answer is stored, so EndCommand finds it complete.
  event_.Set();
}

int32_t answerSync::CommandId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commandId_;
}
