// answerSync: the rendezvous of a focus command between the thread that sends it and
// the transport's reader thread. Every command gets a new id, and the id moves on again
// when the sender's wait ends, so an answer that comes too late matches nothing and is
// dropped. All of it is kept under one lock; the ready flag is atomic so the reader may
// poll it. Safe from any thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/Event.h"
#include "platform/Waitable.h"

class answerSync {
 public:
  // The event is named "AnswerSync/hWaitForCmdFinished/" + MakeUniqueName(headIndex).
  explicit answerSync(int headIndex);
  answerSync(const answerSync&) = delete;
  answerSync& operator=(const answerSync&) = delete;

  // Sender: a new command (new id, pending, answer cleared, event reset, ready set).
  int32_t BeginCommand(std::string_view frame, int32_t timeoutMs);
  // Sender: waits alertably for the answer (throws platform::ThreadExit on an exit request).
  platform::WaitResult Wait(int64_t timeoutMs);
  // Sender: ends the command (the id moves on, a late signal is cleared). True with the
  // answer when answered (the wait succeeded) and not marked bad.
  bool EndCommand(bool answered, std::string* answer);

  // Reader: whether a command waits to be taken.
  bool CommandReady() const { return commandReady_.load(); }
  // Reader: clears the ready flag and takes the pending command; false when none pends.
  bool TakeCommand(std::string* frame, int32_t* timeoutMs, int32_t* commandId);
  // Reader: hands over the answer of commandId (at most 128 bytes) and wakes the sender;
  // an id that is no longer current is dropped with 338 WARNING.
  void SetCommandReady(int32_t commandId, std::string_view answer, bool bad);

  int32_t CommandId() const;
  const std::string& EventName() const { return event_.Name(); }

 private:
  mutable std::mutex mutex_;
  std::string frame_;
  int32_t timeoutMs_ = 0;
  int32_t commandId_ = 0;
  std::string answer_;
  bool answerBad_ = false;
  bool commandPending_ = false;
  std::atomic<bool> commandReady_{false};
  platform::Event event_;
};
