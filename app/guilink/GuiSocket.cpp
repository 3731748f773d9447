#include "app/guilink/GuiSocket.h"

#include "app/guilink/ReportLimiter.h"
#include "platform/MemoryStatus.h"

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "app/guilink/Adler32.h"
#include "app/guilink/GuiLinkSettings.h"
#include "app/Error.h"
#include "app/ThreadHelpers.h"
#include "platform/LastError.h"
#include "platform/Numbers.h"
#include "platform/Deadline.h"
#include "platform/Waitable.h"

namespace {

constexpr const char* kChecksumError = "GUI-Communication failure: Checksum error. Message was ignored.";
constexpr const char* kAcceptThreadName = "GuiSocket::AcceptThread";
constexpr const char* kCommunicationThreadName = "GuiSocket::CommnicationThread";
// A failed accept is retried after this pause instead of closing the port for good.
constexpr int64_t kAcceptRetryMs = 200;
constexpr size_t kReadChunk = 16 * 1024;
// The message text runs from after the header checksum to before flag and terminator.
constexpr int32_t kFrameOverhead = 20;
// Accepted clients that have not spoken yet; a burst beyond this drops the oldest.
constexpr int kMaxCandidates = 32;

}  // namespace

// What the accept thread, the connection threads and the GuiSocket share. A thread that
// did not end in time keeps it alive, so nothing is freed under its feet.
struct GuiSocket::State {
  uint16_t port = 0;
  std::string bindAddress;
  uint32_t maxFrameLength = 0;
  MessageHandler handler;
  std::mutex portLock;  // held by a connection for the whole of one frame
  ReportLimiter reports;  // the link's repeated reports, per kind
  bool Admit(const char* kind, uint32_t level) { return reports.Admit(kind, 1205, level); }

  std::unique_ptr<platform::TcpListener> listener;
  std::atomic<bool> stopping{false};
  int backlog = static_cast<int>(GuiLinkSettings::kDefaultBacklog);
  int64_t firstBytesMs = int64_t{GuiLinkSettings::kDefaultFirstBytesMs};

  std::mutex connectionMutex;  // guards the three below
  std::shared_ptr<Connection> connection;
  std::unique_ptr<platform::Thread> communicationThread;
  int accepted = 0;

  // An accepted client that has not spoken yet: it ends nobody until it does.
  struct Candidate {
    std::unique_ptr<platform::TcpStream> stream;
    std::string peer;
    unsigned peerPort = 0;
    platform::Deadline silentUntil;
  };

  int AcceptRoutine(const std::shared_ptr<State>& self);
  void AcceptOne(std::vector<Candidate>& candidates);
  // Serves the candidates that spoke, drops those that closed or stayed silent.
  void SortCandidates(const std::shared_ptr<State>& self, std::vector<Candidate>& candidates);
  void Serve(const std::shared_ptr<State>& self, Candidate candidate);
  void EndConnection();
};

// One accepted client: its socket, a read buffer and the frame loop of its thread.
class GuiSocket::Connection {
 public:
  Connection(std::shared_ptr<State> state, std::unique_ptr<platform::TcpStream> stream)
      : state_(std::move(state)), stream_(std::move(stream)), peer_(stream_->PeerAddress()) {}

  // The communication thread's routine: frames until the connection ends.
  int Run();
  // From the owner: the connection is being ended; unblocks a waiting receive.
  void Close() {
    closing_ = true;
    stream_->Shutdown();
  }

 private:
  bool HandleFrame();
  bool Fill();
  bool ReadExact(char* out, size_t size);
  bool ReceiveBody(size_t size, std::string& body);
  void RejectMessage(bool drain);
  bool Send(std::string_view bytes);
  void CloseSocket() {
    alive_ = false;
    stream_->Shutdown();
  }

  std::shared_ptr<State> state_;
  std::unique_ptr<platform::TcpStream> stream_;
  const std::string peer_;
  std::atomic<bool> closing_{false};
  bool alive_ = true;
  char buffer_[kReadChunk];
  size_t begin_ = 0;
  size_t end_ = 0;
};

// ---------------------------------------------------------------------------------------
// Connection

int GuiSocket::Connection::Run() {
  try {
    for (;;) {
      std::lock_guard frame(state_->portLock);
      if (!HandleFrame() || !alive_) break;
    }
    return -1;
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(2029, "GUI-Communication failure: Exception in GuiSocket::CommunicationThreadRoutine()", Error::WARNING);
    // The GUI sees the connection close and connects again, instead of waiting on a
    // socket nobody reads.
    CloseSocket();
    return 0;
  }
}

bool GuiSocket::Connection::Fill() {
  if (!alive_) return false;
  const int64_t n = stream_->Receive(buffer_, sizeof buffer_, platform::kInfinite);
  if (n > 0) {
    begin_ = 0;
    end_ = static_cast<size_t>(n);
    return true;
  }
  if (!closing_) {
    if (n == 0) {
      if (state_->Admit("closed", Error::WARNING))
        Error(1205, "GUI-Communication failure: Client closed connection", Error::WARNING);
    } else {
      const uint32_t error = platform::GetLastError();
      if (state_->Admit("recv", Error::WARNING))
        Error(Error::WARNING, 1205, -1, "GUI-Communication failure: \"Recv\" generates system error %d.",
              static_cast<int>(error));
    }
  }
  CloseSocket();
  return false;
}

bool GuiSocket::Connection::ReadExact(char* out, size_t size) {
  while (size > 0) {
    if (begin_ == end_ && !Fill()) return false;
    const size_t take = std::min(size, end_ - begin_);
    std::memcpy(out, buffer_ + begin_, take);
    begin_ += take;
    out += take;
    size -= take;
  }
  return true;
}

bool GuiSocket::Connection::ReceiveBody(size_t size, std::string& body) {
  body.clear();
  while (body.size() < size) {
    if (begin_ == end_ && !Fill()) return false;
    const size_t take = std::min(size - body.size(), end_ - begin_);
    body.append(buffer_ + begin_, take);
    begin_ += take;
  }
  return true;
}

void GuiSocket::Connection::RejectMessage(bool drain) {
  if (drain) {
    for (;;) {
      if (begin_ == end_ && !Fill()) return;
      const char* start = buffer_ + begin_;
      const void* star = std::memchr(start, '*', end_ - begin_);
      if (star != nullptr) {
        begin_ += static_cast<size_t>(static_cast<const char*>(star) - start) + 1;
        break;
      }
      begin_ = end_;
    }
  }
  Send(kRejection);
}

bool GuiSocket::Connection::Send(std::string_view bytes) {
  if (!alive_) return false;
  if (stream_->SendAll(bytes.data(), bytes.size())) return true;
  if (!closing_) {
    const uint32_t error = platform::GetLastError();
    if (state_->Admit("send", Error::WARNING))
      Error(Error::WARNING, 1205, -1, "GUI-Communication failure: \"Send\" generates system error %d.",
            static_cast<int>(error));
  }
  CloseSocket();
  return false;
}

bool GuiSocket::Connection::HandleFrame() {
  char length[9];
  if (!ReadExact(length, sizeof length)) return false;
  const std::string_view lengthText(length, sizeof length);
  if (lengthText == kProbe) return Send(kProbeAnswer);

  const int32_t frameLength = platform::WinAtol(lengthText);
  if (frameLength >= 1) {
    char checksum[12];
    if (!ReadExact(checksum, 9)) return false;
    if (std::string_view(checksum, 9) == kProbe) return Send(kProbeAnswer);
    if (!ReadExact(checksum + 9, 3)) return false;
    const uint32_t received = platform::WinStrtoul(std::string_view(checksum, sizeof checksum), 10);
    if (received != Adler32::Of(lengthText)) {
      if (state_->Admit("checksum", Error::WARNING)) Error(1205, kChecksumError, Error::WARNING);
      RejectMessage(true);
      return alive_;
    }
  }
  if (frameLength <= kFrameOverhead || static_cast<uint32_t>(frameLength) > state_->maxFrameLength) {
    // Checked before anything is allocated: the length comes from the peer.
    if (state_->Admit("length", Error::WARNING))
      Error(Error::WARNING, 1205, -1,
            "GUI-Communication failure: Frame length \"%.9s\" is outside 21 .. %u. Message was ignored.", length,
            state_->maxFrameLength);
    RejectMessage(true);
    return alive_;
  }

  std::string body;
  // The memory of a large frame goes back to the system once the frame is done.
  struct ReleaseLarge {
    std::string& body;
    ~ReleaseLarge() {
      if (body.capacity() <= 64 * 1024) return;
      std::string().swap(body);
      platform::ReleaseFreeMemory();
    }
  } release{body};
  if (!ReceiveBody(static_cast<size_t>(frameLength - kFrameOverhead), body)) return false;
  char flag[2];
  if (!ReadExact(flag, sizeof flag)) return false;
  const bool withChecksum = flag[0] == 'j' || flag[0] == 'J';
  uint32_t computed = 0;
  uint32_t received = 0;
  if (withChecksum) {
    computed = Adler32::Of(body);
    char checksum[12];
    if (!ReadExact(checksum, sizeof checksum)) return false;
    received = ParseChecksum(std::string_view(checksum, sizeof checksum));
  }
  char terminator[6];
  if (!ReadExact(terminator, sizeof terminator)) return false;

  if (std::memcmp(terminator, "KZ-EOT", sizeof terminator) == 0 && received == computed) {
    const std::string reply = state_->handler(body, peer_);
    return Send(reply);
  }
  if (state_->Admit("checksum", Error::WARNING)) Error(1205, kChecksumError, Error::WARNING);
  if (!Send(kRejection)) return false;
  RejectMessage(true);
  return alive_;
}

// ---------------------------------------------------------------------------------------
// State: accept loop and connection hand-over

int GuiSocket::State::AcceptRoutine(const std::shared_ptr<State>& self) {
  std::vector<Candidate> candidates;
  std::vector<platform::Waitable*> objects;
  for (;;) {
    platform::CheckAlert();  // the owner's exit request ends the loop here
    objects.assign({&listener->ShutdownSignal(), listener.get()});
    int64_t waitMs = platform::kInfinite;
    for (const Candidate& c : candidates) {
      objects.push_back(c.stream.get());
      const int64_t left = c.silentUntil.RemainingMs();
      waitMs = waitMs == platform::kInfinite ? left : std::min(waitMs, left);
    }
    const platform::WaitResult r = platform::WaitAny(objects, waitMs, true);
    if (stopping) return 0;
    if (r.status == platform::WaitStatus::Failed) {
      Error(Error::WARNING, 1205, -1, "GUI-Communication failure: waiting for clients failed with system error %d",
            static_cast<int>(platform::GetLastError()));
      platform::SleepMs(kAcceptRetryMs, true);
      continue;
    }
    try {
      if (r.status == platform::WaitStatus::Object && r.index == 1) AcceptOne(candidates);
      SortCandidates(self, candidates);
    } catch (...) {
      platform::RethrowIfThreadExit();
      const std::string what = platform::DescribeCurrentException();
      Error(Error::FATAL, 1205, -1,
            "Socket Communication failure in Orvanta \"AcceptThreadRoutine\": Socket exception %d (%s)",
            static_cast<int>(platform::GetLastError()), what.c_str());
    }
  }
}

void GuiSocket::State::AcceptOne(std::vector<Candidate>& candidates) {
  std::unique_ptr<platform::TcpStream> stream = listener->Accept(0);
  if (!stream) {
    const uint32_t error = platform::GetLastError();
    if (error == 0) return;  // gone again before it was taken
    Error(Error::WARNING, 1205, -1,
          "GUI-Communication failure: Socket function \"accept()\" failed with system socket error %d",
          static_cast<int>(error));
    platform::SleepMs(kAcceptRetryMs, true);
    return;
  }
  stream->SetNoDelay(true);
  Candidate c{std::move(stream), {}, 0, platform::Deadline(firstBytesMs)};
  c.peer = c.stream->PeerAddress();
  c.peerPort = c.stream->PeerPort();
  {
    std::lock_guard guard(connectionMutex);
    ++accepted;
  }
  if (Admit("connected", Error::INFO))
    Error(Error::INFO, 1205, -1, "GUI-Communication: client %s:%u connected to port %u.", c.peer.c_str(), c.peerPort,
          static_cast<unsigned>(port));
  if (candidates.size() >= static_cast<size_t>(kMaxCandidates)) {
    // A burst of clients that say nothing: the oldest silent one goes first.
    if (Admit("crowded", Error::WARNING))
      Error(Error::WARNING, 1205, -1, "GUI-Communication: client %s:%u on port %u closed unheard (too many waiting).",
            candidates.front().peer.c_str(), candidates.front().peerPort, static_cast<unsigned>(port));
    candidates.erase(candidates.begin());
  }
  candidates.push_back(std::move(c));
}

void GuiSocket::State::SortCandidates(const std::shared_ptr<State>& self, std::vector<Candidate>& candidates) {
  for (size_t i = 0; i < candidates.size();) {
    Candidate& c = candidates[i];
    char first = 0;
    const int64_t n = c.stream->Peek(&first, 1);
    if (n > 0) {
      Candidate spoke = std::move(c);
      candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(i));
      Serve(self, std::move(spoke));
      if (stopping) return;
      continue;
    }
    if (n == -2 && !c.silentUntil.Expired()) {
      ++i;
      continue;
    }
    // Closed, broken or silent past the bound: it ends alone; the served client stays.
    if (n == -2) {
      if (Admit("silent", Error::WARNING))
        Error(Error::WARNING, 1205, -1, "GUI-Communication: client %s:%u on port %u sent nothing within %lld ms; closed.",
              c.peer.c_str(), c.peerPort, static_cast<unsigned>(port), static_cast<long long>(firstBytesMs));
    } else if (Admit("unheard", Error::WARNING)) {
      Error(Error::WARNING, 1205, -1, "GUI-Communication: client %s:%u on port %u closed before sending.",
            c.peer.c_str(), c.peerPort, static_cast<unsigned>(port));
    }
    candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void GuiSocket::State::Serve(const std::shared_ptr<State>& self, Candidate candidate) {
  bool replacing = false;
  {
    std::lock_guard guard(connectionMutex);
    replacing = connection != nullptr;
  }
  if (replacing && Admit("replaced", Error::INFO))
    Error(Error::INFO, 1205, -1, "GUI-Communication: client %s:%u spoke on port %u; the previous connection is closed.",
          candidate.peer.c_str(), candidate.peerPort, static_cast<unsigned>(port));
  // The previous client's socket and thread end before the new client is served, so
  // the two never share a socket or the port's lock.
  EndConnection();
  if (stopping) return;

  auto connection = std::make_shared<Connection>(self, std::move(candidate.stream));
  auto thread = std::make_unique<platform::Thread>(kCommunicationThreadName,
                                                   [connection] { return connection->Run(); });
  if (!thread->Started()) {
    connection->Close();
    throw Error(706, kCommunicationThreadName, Error::FATAL);
  }
  std::lock_guard guard(connectionMutex);
  this->connection = std::move(connection);
  communicationThread = std::move(thread);
}

void GuiSocket::State::EndConnection() {
  std::shared_ptr<Connection> oldConnection;
  std::unique_ptr<platform::Thread> oldThread;
  {
    std::lock_guard guard(connectionMutex);
    oldConnection = std::move(connection);
    oldThread = std::move(communicationThread);
  }
  if (oldConnection) oldConnection->Close();
  EndThread(oldThread, kThreadEndBoundMs, 736, Error::FATAL);
}

// ---------------------------------------------------------------------------------------
// GuiSocket

GuiSocket::GuiSocket(uint16_t port, MessageHandler handler, std::string bindAddress, uint32_t maxFrameLength)
    : port_(port), state_(std::make_shared<State>()) {
  state_->port = port;
  state_->bindAddress = std::move(bindAddress);
  state_->maxFrameLength = maxFrameLength;
  state_->handler = std::move(handler);
  // Frames of up to maxFrameLength bytes come and go; their memory must not stay.
  platform::LimitRetainedMemory();
}

GuiSocket::~GuiSocket() {
  try {
    state_->stopping = true;
    if (state_->listener) state_->listener->Shutdown();
    EndThread(acceptThread_, kThreadEndBoundMs, 736, Error::FATAL);
    state_->EndConnection();
    state_->reports.Flush();
  } catch (const platform::ThreadExit&) {
    // Dropped: the owner is already ending.
  } catch (...) {
    // A destructor reports and never throws.
  }
}

bool GuiSocket::StartAcceptThread() {
  std::unique_ptr<platform::TcpListener> listener =
      platform::TcpListener::Listen(state_->bindAddress, port_, state_->backlog);
  if (!listener) {
    const uint32_t error = platform::GetLastError();
    // The platform makes, binds and listens in one call; the error tells which step failed.
    const bool noSocket = error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM ||
                          error == EAFNOSUPPORT;
    if (noSocket)
      Error(Error::WARNING, 1205, -1,
            "GUI-Communication failure: Socket construction failed with system socket error %d", static_cast<int>(error));
    else
      Error(Error::WARNING, 1205, -1,
            "GUI-Communication failure: Socket function \"bind()\" failed with system socket error %d (%s:%u)",
            static_cast<int>(error), state_->bindAddress.c_str(), static_cast<unsigned>(port_));
    return false;
  }
  boundPort_ = listener->Port();
  state_->listener = std::move(listener);
  std::shared_ptr<State> state = state_;
  acceptThread_ = std::make_unique<platform::Thread>(kAcceptThreadName,
                                                     [state] { return state->AcceptRoutine(state); });
  if (!acceptThread_->Started()) {
    acceptThread_.reset();
    throw Error(706, kAcceptThreadName, Error::FATAL);
  }
  return true;
}

void GuiSocket::SetBacklog(int backlog) { state_->backlog = backlog > 0 ? backlog : static_cast<int>(GuiLinkSettings::kDefaultBacklog); }

void GuiSocket::SetFirstBytesBound(int64_t ms) { state_->firstBytesMs = ms >= 0 ? ms : int64_t{GuiLinkSettings::kDefaultFirstBytesMs}; }

int GuiSocket::AcceptedCount() const {
  std::lock_guard guard(state_->connectionMutex);
  return state_->accepted;
}

uint32_t GuiSocket::ParseChecksum(std::string_view text) {
  uint32_t value = platform::WinStrtoul(text, 10);
  if (value == 0 && text.find('-') != std::string_view::npos) {
    std::string zeroed(text);
    std::replace(zeroed.begin(), zeroed.end(), '-', '0');
    value = 0u - platform::WinStrtoul(zeroed, 10);
  }
  return value;
}
