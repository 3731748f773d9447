#include "trigger_focus/FocusTransLayer.h"

#include <cctype>

#include "app/Error.h"
#include "app/LogFile.h"
#include "app/RegistryAccess.h"
#include "app/ThreadHelpers.h"
#include "trigger_focus/FocusControlOverSerial.h"

// What the reader thread works on; shared with it so that a reader which does not end
// in time never touches a freed layer.
struct FocusTransLayer::Shared {
  explicit Shared(int head, std::shared_ptr<ComPortInterface> p) : port(std::move(p)), sync(head) {}

  std::shared_ptr<ComPortInterface> port;
  std::recursive_mutex portLock;  // port writes, reads and read cancels
  answerSync sync;
  std::atomic<int> readerState{0};  // 0 stopped, 1 running, 2 stop requested
  std::atomic<bool> portOpen{false};
  std::mutex controllerLock;
  FocusControlOverSerial* controller = nullptr;

  std::string PortName() const { return portOpen.load() && port ? port->PortName() : "no"; }
  bool ControllerActive() {
    std::lock_guard<std::mutex> lock(controllerLock);
    return controller && controller->IsActive();
  }
};

namespace {

std::string Shown(std::string_view bytes) { return LogFile::EscapeControls(std::string(bytes)); }

enum class ReadOutcome { Complete, Malformed, TimedOut };

// Reads until buffer holds a whole answer by its form, or the deadline passes. Never
// past the transport's buffer.
ReadOutcome ReadAnswer(FocusTransLayer::Shared& s, std::string& buffer, const platform::Deadline& deadline,
                       FocusWire::Examined* examined) {
  std::lock_guard<std::recursive_mutex> lock(s.portLock);
  for (;;) {
    const FocusWire::Examined e = FocusWire::Examine(buffer);
    *examined = e;
    if (e.parse == FocusWire::Parse::Complete) return ReadOutcome::Complete;
    if (e.parse == FocusWire::Parse::Malformed) return ReadOutcome::Malformed;
    if (e.need > FocusWire::kBufferSize) return ReadOutcome::Malformed;
    if (deadline.Expired()) return ReadOutcome::TimedOut;
    char chunk[FocusWire::kBufferSize];
    const uint32_t want = static_cast<uint32_t>(e.need - buffer.size());
    const uint32_t got =
        s.port->ReadData(want, chunk, 0, static_cast<uint32_t>(std::max<int64_t>(deadline.RemainingMs(), 1)));
    if (got > 0) buffer.append(chunk, std::min(got, want));
  }
}

}  // namespace

FocusTransLayer::FocusTransLayer(int headId, std::shared_ptr<ComPortInterface> port)
    : headId_(headId),
      key_(std::string(kRegistryRootKey) + "Heads\\" + HeadUnitKeyName(headId) + "FocusControl\\"),
      shared_(std::make_shared<Shared>(headId, std::move(port))) {
  uint32_t value = ReadSetting(key_, "CommandTimeout[ms]", kDefaultCommandTimeoutMs, Error::WARNING);
  // 0 would fail every command at once, and a huge value would overflow the waits.
  if (value == 0 || value > static_cast<uint32_t>(kMaxCommandTimeoutMs)) {
    Error(302, key_ + "CommandTimeout[ms] out of range, using 500", Error::WARNING);
    value = kDefaultCommandTimeoutMs;
  }
  commandTimeout_ = static_cast<int32_t>(value);
  value = ReadSetting(key_, "LogDataTransfer[bool]", 0, Error::WARNING);
  logDataTransfer_ = value != 0;
}

uint32_t FocusTransLayer::ReadSetting(const std::string& key, const char* name, uint32_t defaultValue,
                                      uint32_t level) {
  RegistryAccess registry;
  uint32_t value = defaultValue;
  if (!registry.ReadDword(key, name, value, true)) {
    value = defaultValue;
    registry.WriteDword(key, name, value);
    Error(302, key + name, level);
  }
  return value;
}

FocusTransLayer::~FocusTransLayer() {
  try {
    Close();
  } catch (const Error&) {
    // Reported where it was made; a destructor does not throw.
  }
  std::lock_guard<std::mutex> lock(shared_->controllerLock);
  shared_->controller = nullptr;
}

void FocusTransLayer::SetController(FocusControlOverSerial* controller) {
  std::lock_guard<std::mutex> lock(shared_->controllerLock);
  shared_->controller = controller;
}

std::string FocusTransLayer::GetPortName() const { return shared_->PortName(); }

bool FocusTransLayer::ReaderRunning() const { return reader_ && !reader_->Ended(); }

const std::string& FocusTransLayer::AnswerEventName() const { return shared_->sync.EventName(); }

std::string FocusTransLayer::GetSimulateAnswerForCmd(std::string_view frame) {
  if (frame.empty())
    Error(318, "FocusTransLayer::GetSimulateAnswerForCmd (port no): cmdBuffer", Error::FATAL);
  return FocusWire::SimulatedAnswer(frame);
}

namespace {

bool CheckAnswer(FocusTransLayer::Shared& s, std::string_view frame, std::string_view answer, bool* bad) {
  const char letter = frame.empty() ? '\0' : frame[0];
  if (answer.empty()) {
    Error(Error::FATAL, 320, -1, "FocusTransLayer::CheckForValidAnswer: Port %s: no allowed answers for command '%c'",
          s.PortName().c_str(), letter);
    return false;
  }
  switch (FocusWire::CheckAnswer(letter, answer, bad)) {
    case FocusWire::Allowed::Yes:
      return true;
    case FocusWire::Allowed::UnknownLetter:
      Error(Error::WARNING, 339, -1,
            "FocusTransLayer::CheckForValidAnswer: Port %s: no allowed answers for command '%c' (%s)",
            s.PortName().c_str(), letter, Shown(answer.substr(0, 10)).c_str());
      return false;
    case FocusWire::Allowed::No:
      break;
  }
  Error(Error::WARNING, 339, -1, "FocusTransLayer::CheckForAllowedAnswer: Port %s: received invalid answer",
        s.PortName().c_str());
  return false;
}

bool HandleAsync(FocusTransLayer::Shared& s, std::string_view text) {
  if (!FocusWire::IsAsyncMessage(text)) return false;
  FocusCmd message;
  message.letter = text[0];
  if (!FocusWire::Payload(text, message.answer)) {
    Error(320, "FocusTransLayer::GetDataFromBuffer: Parameter dataBuffer or dataLen", Error::FATAL);
    return false;
  }
  message.data = message.answer;
  message.dataLength = static_cast<int32_t>(message.answer.size());
  const std::string port = s.PortName();
  std::lock_guard<std::mutex> lock(s.controllerLock);
  if (s.controller) s.controller->OnAsyncMessage(port, message);
  return true;
}

// One command on an open port: send, then read answers until an allowed one or the end
// of the command's time. False when nothing was sent (no answer is handed over then).
bool RunCommand(FocusTransLayer::Shared& s, const std::string& frame, int32_t timeoutMs, std::string* answer,
                bool* bad) {
  {
    std::lock_guard<std::recursive_mutex> lock(s.portLock);
    if (!s.port->SendData(frame.data(), static_cast<uint32_t>(frame.size()), static_cast<uint32_t>(timeoutMs))) {
      Error(Error::WARNING, 333, -1, "head: %s, send Data: %s", s.PortName().c_str(), Shown(frame).c_str());
      return false;
    }
  }
  const platform::Deadline deadline(timeoutMs);
  std::string buffer;
  *bad = true;
  for (;;) {
    FocusWire::Examined e;
    const ReadOutcome r = ReadAnswer(s, buffer, deadline, &e);
    if (r == ReadOutcome::TimedOut) return true;
    if (r == ReadOutcome::Malformed) {
      buffer.erase(0, 1);  // find the next answer's start
      continue;
    }
    const std::string text = buffer.substr(0, e.need);
    buffer.erase(0, e.need);
    if (FocusWire::IsAsyncMessage(text)) {
      if (e.checksumOk) HandleAsync(s, text);
      else Error(Error::WARNING, 339, -1, "head: %s, received Data: %s", s.PortName().c_str(), Shown(text).c_str());
      continue;
    }
    bool badSum = false;
    if (CheckAnswer(s, frame, text, &badSum)) {
      *answer = text;
      *bad = badSum || !e.checksumOk;
      return true;
    }
  }
}

// Idle: one byte without time limit (a command or Close cancels it), then the rest of a
// message within 500 ms.
void ReadIdle(FocusTransLayer::Shared& s) {
  char byte = 0;
  if (s.port->ReadData(1, &byte, 0, ComPortInterface::kInfiniteTimeout) == 0) {
    if (!s.sync.CommandReady() && s.readerState.load() == 1) platform::SleepMs(100, true);
    return;
  }
  std::string buffer(1, byte);
  FocusWire::Examined e;
  const ReadOutcome r = ReadAnswer(s, buffer, platform::Deadline(FocusTransLayer::kIdleCompletionMs), &e);
  if (r != ReadOutcome::Complete || !e.checksumOk || !HandleAsync(s, buffer.substr(0, e.need)))
    Error(Error::WARNING, 339, -1, "head: %s, received Data: %s", s.PortName().c_str(), Shown(buffer).c_str());
}

int ComPortReaderThread(const std::shared_ptr<FocusTransLayer::Shared>& shared) {
  FocusTransLayer::Shared& s = *shared;
  struct Stopped {
    FocusTransLayer::Shared& s;
    ~Stopped() { s.readerState.store(0); }
  } stopped{s};
  try {
    while (s.readerState.load() == 1) {
      if (s.sync.CommandReady()) {
        std::string frame;
        int32_t timeoutMs = 0, id = 0;
        if (!s.sync.TakeCommand(&frame, &timeoutMs, &id)) continue;
        std::string answer;
        bool bad = false;
        if (s.portOpen.load()) {
          if (!RunCommand(s, frame, timeoutMs, &answer, &bad)) continue;
        } else {
          if (s.ControllerActive()) platform::SleepMs(timeoutMs / 10, true);
          answer = FocusTransLayer::GetSimulateAnswerForCmd(frame);
        }
        s.sync.SetCommandReady(id, answer, bad);
      } else if (s.portOpen.load()) {
        ReadIdle(s);
      } else {
        s.port->WaitForReadEvent();
      }
    }
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(10001, "System error in function \"FocusTransLayer::ComPortReaderThread\"", Error::FATAL);
  }
  return 0;
}

}  // namespace

bool FocusTransLayer::CheckForValidAnswer(std::string_view frame, std::string_view answer, bool* bad) {
  return CheckAnswer(*shared_, frame, answer, bad);
}

bool FocusTransLayer::HandleAsyncMessage(std::string_view text) { return HandleAsync(*shared_, text); }

bool FocusTransLayer::Open(const char* portName, bool simulate) {
  if (open_) Close();
  if (!simulate) {
    if (!shared_->port || !shared_->port->Open(portName ? portName : "", logDataTransfer_)) return false;
    shared_->portOpen.store(true);
  }
  shared_->readerState.store(1);
  std::shared_ptr<Shared> shared = shared_;
  reader_ = std::make_unique<platform::Thread>(
      "ComPortReaderThread", [shared] { return ComPortReaderThread(shared); }, platform::Priority::TimeCritical);
  if (!reader_->Started()) {
    Error(308, "FocusTransLayer::FocusTransLayer: ComPortReaderThread", Error::FATAL);
    reader_.reset();
    shared_->readerState.store(0);
    if (shared_->portOpen.exchange(false)) shared_->port->Close();
    return false;
  }
  open_ = true;
  return true;
}

bool FocusTransLayer::Close() {
  if (reader_) {
    int running = 1;
    shared_->readerState.compare_exchange_strong(running, 2);
    {
      std::lock_guard<std::recursive_mutex> lock(shared_->portLock);
      shared_->port->CancelReadData();
    }
    // The reader ends by itself on the stop request; an exit request follows only when
    // it did not, and a reader that ends neither way is reported and let go.
    EndThread(reader_, ThreadEnd(kCloseStepMs * kCloseSteps, kCloseStepMs, 308, Error::FATAL,
                                 "FocusTransLayer::Close: ComPortReaderThread did not end"));
  }
  const bool wasOpen = shared_->portOpen.exchange(false);
  open_ = false;
  if (wasOpen) shared_->port->Close();
  return true;
}

char FocusTransLayer::SendCmd(FocusCmd& cmd) {
  FocusControlOverSerial* controller = nullptr;
  {
    std::lock_guard<std::mutex> lock(shared_->controllerLock);
    controller = shared_->controller;
  }
  const std::string port = GetPortName();
  if (!controller) {
    Error(Error::FATAL, 320, -1, "FocusTransLayer::SendCmd: Port %s: no valid controllerobject available", port.c_str());
    cmd.repeats = 0;
    return 0;
  }
  if (controller->IsActive() && !shared_->portOpen.load()) {
    Error(Error::FATAL, 306, -1, "FocusTransLayer::SendCmd: Port %s: COM-port isn't available", port.c_str());
    cmd.repeats = 0;
    return 0;
  }
  if (cmd.repeats <= 0) {
    Error(Error::FATAL, 320, -1, "FocusTransLayer::SendCmd: Port %s: wrong value for allowed repeats", port.c_str());
    return 0;
  }
  // One length digit: more data than it can tell, or than the record holds, is refused.
  if (cmd.dataLength < 0 || cmd.dataLength > static_cast<int32_t>(FocusWire::kMaxData) ||
      static_cast<size_t>(cmd.dataLength) > cmd.data.size()) {
    Error(Error::FATAL, 320, -1, "FocusTransLayer::SendCmd: Port %s: wrong data length %d", port.c_str(),
          static_cast<int>(cmd.dataLength));
    return 0;
  }
  cmd.repeats += 1;
  if (cmd.timeout <= 0) cmd.timeout = commandTimeout_;
  const std::string frame = FocusWire::BuildFrame(cmd.letter, std::string_view(cmd.data).substr(0, cmd.dataLength));

  std::lock_guard<std::recursive_mutex> commandLock(commandLock_);
  while (cmd.repeats > 0) {
    --cmd.repeats;
    shared_->sync.BeginCommand(frame, cmd.timeout);
    {
      std::lock_guard<std::recursive_mutex> lock(shared_->portLock);
      shared_->port->CancelReadData();
    }
    bool answered = false;
    try {
      answered = shared_->sync.Wait(10 * static_cast<int64_t>(cmd.timeout)).status == platform::WaitStatus::Object;
    } catch (const platform::ThreadExit&) {
      shared_->sync.EndCommand(false, nullptr);
      throw;
    }
    std::string answer;
    if (!shared_->sync.EndCommand(answered, &answer)) {
      Error(Error::WARNING, 334, -1, "FocusTransLayer::SendCmd: Port %s: timeout at waiting for answer from COM-port-reader",
            GetPortName().c_str());
      continue;
    }
    std::string payload;
    if (!FocusWire::Payload(answer, payload)) {
      Error(320, "FocusTransLayer::GetDataFromBuffer: Parameter dataBuffer or dataLen", Error::FATAL);
      continue;
    }
    if (payload.size() >= 2 && std::tolower(static_cast<unsigned char>(payload[0])) == 'w' &&
        std::tolower(static_cast<unsigned char>(payload[1])) == 'c') {
      Error(Error::WARNING, 335, -1, "FocusTransLayer::SendCmd: Port %s: controller answered wc (checksum error)",
            GetPortName().c_str());
      continue;
    }
    cmd.answer = payload;
    return 1;
  }
  return 0;
}
