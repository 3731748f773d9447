/*
 * Serves the board's five TCP ports and turns what arrives on them into calls on the board model,
 * the serial gateway and the trigger generator. The I/O thread accepts connections and files them
 * under mu_; each command connection then gets a worker that reads frames, lets the model decide,
 * sends the reply and runs the data phase on its session's data connection. Code that sends or
 * shuts down first copies the shared pointers out under mu_ and releases it, so a slow peer
 * doesn't block the tables. connCv_ announces changes to those tables. Start builds the parts
 * once, and Stop takes them down in a fixed order.
 */
#include "sim/formatter/FormatterBoardSim.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "platform/StringFormat.h"
#include "sim/formatter/SimControlServer.h"

namespace sim {

namespace {
// Chunk size of a data phase. Each chunk gets its own dataTimeoutMs, so a long transfer may go on
// as long as it keeps moving.
constexpr size_t kBounceSize = 64 * 1024;
// Send time-out for one connection in a broadcast. The I/O thread broadcasts too, so a peer that
// stops reading holds up accepts and serial traffic until this runs out and it is dropped.
constexpr int kBroadcastTimeoutMs = 1000;

// Relies on the memory commands having consecutive numbers from kSdramWrite to kDdrRead.
bool IsMemoryCommand(uint16_t c) { return c >= fmt::cmd::kSdramWrite && c <= fmt::cmd::kDdrRead; }
}  // namespace

// Matches whole names, case included. "serial" gives both gateway directions, 8 | 16 = 24. An
// unknown name returns false and leaves *kinds as it was.
bool ParseConnectionKinds(const std::string& name, unsigned* kinds) {
  static const std::pair<const char*, unsigned> names[] = {
      {"command", kCommandConnection},      {"data", kDataConnection},
      {"message", kMessageConnection},      {"serial-in", kSerialInConnection},
      {"serial-out", kSerialOutConnection}, {"serial", kSerialInConnection | kSerialOutConnection},
      {"lan", kLanConnections},             {"all", kAllConnections},
  };
  for (const auto& [n, k] : names) {
    if (name == n) {
      *kinds = k;
      return true;
    }
  }
  return false;
}

// One accepted connection, shared by the tables, its command thread and whoever is sending on it.
// Taking it out of the tables therefore doesn't close the descriptor under a thread still using
// it.
struct FormatterBoardSim::Conn {
  Conn(UniqueFd f, ConnectionKind k, std::string p) : fd(std::move(f)), kind(k), peer(std::move(p)) {}
  // Wakes whoever waits on the connection and tells the peer; the descriptor closes when
  // the last holder lets go, so no thread ever uses a reused number.
  void Shutdown() {
    // The exchange lets just the first of several callers shut the socket down, so Stop, a
    // replacement and the connection's own thread may all call this.
    if (!shut.exchange(true)) ::shutdown(fd.Get(), SHUT_RDWR);
  }
  // Turns false on our own Shutdown only; a peer that hung up still counts as open until some
  // thread notices.
  bool Open() const { return !shut.load(); }
  UniqueFd fd;
  ConnectionKind kind;
  std::string peer;
  std::atomic<bool> shut{false};
  std::mutex sendMu;  // one sender at a time, so messages never interleave
};

// The connections of one peer address. The command thread keeps its own pointer, so a session can
// outlive its entry in sessions_. The three members are guarded by mu_, not by dataMu.
struct FormatterBoardSim::Session {
  ConnPtr command, data, message;
  // Needed because a replaced command connection's thread may still be in a data phase when its
  // successor, on the same session, starts one. Taken before mu_, never while holding it.
  std::mutex dataMu;  // one data phase at a time
  bool Empty() const { return !command && !data && !message; }
};

FormatterBoardSim::FormatterBoardSim(FormatterSimConfig config) : config_(std::move(config)) {}

FormatterBoardSim::~FormatterBoardSim() { Stop(); }

bool FormatterBoardSim::Start(std::string* error) {
  // stop_ stays raised after Stop, so an object runs once; a stopped board can't be started again.
  // A Start that failed leaves both conditions false and may be retried.
  if (started_ || stop_.Raised()) {
    if (error) *error = "the board was started before";
    return false;
  }
  if (!config_.Validate(error)) return false;
  model_ = std::make_unique<FormatterBoardModel>(config_.board);
  gateway_ = std::make_unique<SerialGateway>(config_.serial, config_.serialDevice);
  if (!gateway_->Open(error)) return false;

  const uint16_t ports[5] = {config_.ports.command, config_.ports.data, config_.ports.message,
                             config_.ports.serialIn, config_.ports.serialOut};
  // The index ties listeners_, ports and the kinds table in IoLoop together; all three must keep
  // the order command, data, message, serial in, serial out.
  for (int i = 0; i < 5; ++i) {
    listeners_[i] = ListenTcp(config_.address, ports[i], error);
    if (!listeners_[i].Valid()) {
      for (auto& l : listeners_) l.Reset();
      return false;
    }
  }
  // Read back from the sockets, because a configured port of 0 lets the system choose one.
  bound_.command = LocalPort(listeners_[0].Get());
  bound_.data = LocalPort(listeners_[1].Get());
  bound_.message = LocalPort(listeners_[2].Get());
  bound_.serialIn = LocalPort(listeners_[3].Get());
  bound_.serialOut = LocalPort(listeners_[4].Get());

  if (!config_.controlPath.empty()) {
    control_ = std::make_unique<SimControlServer>(*this);
    if (!control_->Start(config_.controlPath, error)) {
      control_.reset();
      for (auto& l : listeners_) l.Reset();
      return false;
    }
  }
  triggers_ = std::make_unique<TriggerGenerator>([this] {
    model_->Trigger();
  });
  triggers_->Start();
  ioThread_ = std::thread([this] { IoLoop(); });
  started_ = true;
  return true;
}

// The order matters. The control server goes first because its clients call into this object, then
// the triggers, which call the model. The I/O thread is joined before CloseAll, so no connection
// can be accepted and no worker spawned behind its back. CloseAll then wakes the workers so that
// JoinAll can finish. The model and the gateway stay, so Stats and Board still work afterwards.
void FormatterBoardSim::Stop() {
  if (!started_) return;
  started_ = false;
  stop_.Raise();
  if (control_) control_->Stop();
  triggers_->Stop();
  if (ioThread_.joinable()) ioThread_.join();
  CloseAll();
  workers_.JoinAll();
  for (auto& l : listeners_) l.Reset();
  if (control_) control_.reset();
}

void FormatterBoardSim::CloseAll() {
  std::vector<ConnPtr> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [peer, s] : sessions_) {
      for (const ConnPtr& c : {s->command, s->data, s->message}) {
        if (c) all.push_back(c);
      }
    }
    sessions_.clear();
    all.insert(all.end(), serialIn_.begin(), serialIn_.end());
    all.insert(all.end(), serialOut_.begin(), serialOut_.end());
    serialIn_.clear();
    serialOut_.clear();
  }
  for (auto& c : all) c->Shutdown();
  // Wakes WaitDataConnection, which checks stop_ but sleeps on this condition variable, not on the
  // stop descriptor.
  connCv_.notify_all();
}

std::string FormatterBoardSim::SerialDevicePath() const { return gateway_ ? gateway_->DevicePath() : ""; }

// ---- I/O thread: accepts, gateway bytes, hang-ups of connections nobody reads ----

void FormatterBoardSim::IoLoop() {
  static const ConnectionKind kinds[5] = {kCommandConnection, kDataConnection, kMessageConnection,
                                          kSerialInConnection, kSerialOutConnection};
  bool lineDead = false;
  int64_t acceptPausedUntil = 0;
  std::vector<pollfd> fds;
  // Holds a reference to each polled connection, so its descriptor can't be closed and its number
  // reused while poll runs.
  std::vector<ConnPtr> watched;
  while (!stop_.Raised()) {
    workers_.Reap();
    fds.clear();
    watched.clear();
    fds.push_back({stop_.Fd(), POLLIN, 0});
    const bool acceptPaused = NowMs() < acceptPausedUntil;
    for (auto& l : listeners_) fds.push_back({acceptPaused ? -1 : l.Get(), POLLIN, 0});
    fds.push_back({lineDead ? -1 : gateway_->LineFd(), POLLIN, 0});
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& c : serialIn_) watched.push_back(c);
      for (const auto& c : serialOut_) watched.push_back(c);
      for (const auto& [peer, s] : sessions_) {
        if (s->message) watched.push_back(s->message);
        if (s->data) watched.push_back(s->data);
      }
    }
    for (const auto& c : watched) {
      // Data connections are read by their command thread; only their end is watched here.
      short ev = c->kind == kDataConnection ? POLLRDHUP : static_cast<short>(POLLIN | POLLRDHUP);
      fds.push_back({c->fd.Get(), ev, 0});
    }
    // The 200 ms limit lets a quiet loop come round to reap finished workers, end an accept pause
    // and drop connections that other threads have removed.
    int n = ::poll(fds.data(), fds.size(), 200);
    if (n <= 0) continue;
    if (fds[0].revents) break;
    for (int i = 0; i < 5; ++i) {
      // Out of descriptors: pending connections would wake the loop at once, so wait a while.
      if ((fds[1 + i].revents & POLLIN) && !Accept(listeners_[i].Get(), kinds[i])) acceptPausedUntil = NowMs() + 100;
    }
    const pollfd& line = fds[6];
    if (line.revents) {
      std::string bytes = gateway_->ReadLine();
      if (!bytes.empty()) {
        Broadcast(SerialOutConnections(), bytes);
      } else if (line.revents & (POLLHUP | POLLERR)) {
        lineDead = true;  // the other end of the device went away; stop spinning on it
        PushMessage("serial line hung up");
      }
    }
    for (size_t i = 0; i < watched.size(); ++i) {
      const short re = fds[7 + i].revents;
      if (re == 0) continue;
      const ConnPtr& c = watched[i];
      if (c->kind == kDataConnection) {
        Forget(c);  // the peer ended it; a running data phase still holds it
        continue;
      }
      char buf[4096];
      // With a hang-up and no POLLIN, got is 0, the same as an orderly end of the stream, and the
      // connection is dropped below.
      ssize_t got = (re & POLLIN) ? ::recv(c->fd.Get(), buf, sizeof buf, MSG_DONTWAIT) : 0;
      if (got > 0) {
        if (c->kind == kSerialInConnection) {
          std::string answer = gateway_->FromHost(std::string(buf, static_cast<size_t>(got)));
          if (!answer.empty()) Broadcast(SerialOutConnections(), answer);
        }
        continue;  // bytes on 9004 or 9006 mean nothing to the board
      }
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      Forget(c);
      c->Shutdown();
    }
  }
}

// Files one new connection under its kind. False is kept for a shortage of descriptors or memory;
// other accept failures, such as a client that already left, return true and don't pause the
// listeners.
bool FormatterBoardSim::Accept(int listenFd, ConnectionKind kind) {
  UniqueFd fd = AcceptOne(listenFd);
  if (!fd.Valid()) return errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM;
  std::string peer = PeerAddress(fd.Get());
  // Replies and the 4-byte acknowledgements are small; without TCP_NODELAY they could be held back
  // waiting for the peer's ACK.
  int one = 1;
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto conn = std::make_shared<Conn>(std::move(fd), kind, peer);
  ConnPtr replaced;
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (NowMs() < refuseUntilMs_) return true;  // still restarting: the connection closes
    if (kind == kSerialInConnection) {
      serialIn_.push_back(conn);
    } else if (kind == kSerialOutConnection) {
      serialOut_.push_back(conn);
    } else {
      // Whichever port a host connects to first creates the session, and its later connections
      // join it.
      auto& slot = sessions_[peer];
      if (!slot) slot = std::make_shared<Session>();
      session = slot;
      ConnPtr& member = kind == kCommandConnection ? session->command
                        : kind == kDataConnection  ? session->data
                                                   : session->message;
      replaced = member;
      member = conn;
    }
  }
  connCv_.notify_all();
  // Done after mu_ is released. If the old connection is a command one, its thread wakes from its
  // read, and its Forget leaves the newcomer alone.
  if (replaced) replaced->Shutdown();
  // Spawned after the connection is filed, so the Forget at the end of CommandLoop finds it in the
  // tables.
  if (kind == kCommandConnection) workers_.Spawn([this, conn, session] { CommandLoop(conn, session); });
  return true;
}

// Takes a connection of whatever kind out of the tables and drops a session left empty. Pointers
// are compared, so a connection already replaced or removed changes nothing. It doesn't shut the
// socket down; callers that want that do it themselves. Must be called without mu_.
void FormatterBoardSim::Forget(const ConnPtr& conn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto drop = [&](std::vector<ConnPtr>& v) { v.erase(std::remove(v.begin(), v.end(), conn), v.end()); };
    drop(serialIn_);
    drop(serialOut_);
    auto it = sessions_.find(conn->peer);
    if (it != sessions_.end()) {
      Session& s = *it->second;
      for (ConnPtr* m : {&s.command, &s.data, &s.message}) {
        if (*m == conn) m->reset();
      }
      if (s.Empty()) sessions_.erase(it);
    }
  }
  connCv_.notify_all();
}

// ---- command connections ----

void FormatterBoardSim::CommandLoop(ConnPtr conn, std::shared_ptr<Session> session) {
  std::vector<uint8_t> bounce(kBounceSize);
  uint8_t raw[fmt::kFrameSize];
  while (RecvExact(conn->fd.Get(), raw, sizeof raw, stop_, -1) == IoResult::Ok) {
    const fmt::Frame frame = fmt::DecodeFrame(raw);
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++stats_.frames;
      if (frame.magic != fmt::kMagic) ++stats_.badFrames;
      // Recorded before the magic is checked, so a bad frame is kept too. The 4097th frame pushes
      // out the oldest.
      frames_.push_back(frame);
      if (frames_.size() > kFrameRecordLimit) frames_.pop_front();
    }
    if (frame.magic != fmt::kMagic) {
      PushMessage(platform::StringPrintf("bad frame magic 0x%04x on the command connection; closing it", frame.magic));
      break;
    }
    if (!HandleFrame(conn, session, frame, bounce)) break;
  }
  Forget(conn);
  conn->Shutdown();
}

// The first matching fault in the order added wins. With a count of 2, the first match leaves 1
// and the second brings it to 0 and removes the fault. A count of 0 skips the decrement, so that
// fault stays and hides later ones for the same command.
bool FormatterBoardSim::TakeFault(uint16_t command, uint32_t* status) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->command != -1 && it->command != command) continue;
    *status = it->status;
    if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
    return true;
  }
  return false;
}

int FormatterBoardSim::DelayFor(uint16_t command) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (delayMs_ > 0 && (delayCommand_ == -1 || delayCommand_ == command)) return delayMs_;
  return 0;
}

// Carries one frame from decision to data phase. False ends the command connection: on stop, on
// restart or when the reply can't be sent.
bool FormatterBoardSim::HandleFrame(const ConnPtr& conn, const std::shared_ptr<Session>& session,
                                    const fmt::Frame& frame, std::vector<uint8_t>& bounce) {
  CommandResult r;
  uint32_t status = 0;
  if (TakeFault(frame.command, &status)) {
    // The model isn't called, so the command has no effect on the board; the host gets its own
    // frame back with just the status word changed.
    r.frame = frame;
    r.frame.word[3] = status;
    r.refusedTransfer = IsMemoryCommand(frame.command);
  } else {
    r = model_->HandleCommand(frame);
  }
  ConnPtr data;
  // Looked up before the reply goes out, because the reply's status must already say whether data
  // will move.
  if (r.data.direction != DataPhase::Direction::None) {
    data = WaitDataConnection(session);
    if (!data) {
      r.frame.word[3] = fmt::kStatusNoDataConnection;
      r.data = DataPhase{};
      PushMessage(platform::StringPrintf("memory command %u without a data connection", frame.command));
    }
  }
  if (r.refusedTransfer) {
    std::lock_guard<std::mutex> lock(mu_);
    ++stats_.refusedTransfers;
  }
  const int delay = DelayFor(frame.command);
  // Sits ahead of the triggers and the restart, so a reply delay holds those back as well.
  if (delay > 0 && !SleepUnlessStopped(delay, stop_)) return false;
  if (r.triggers) triggers_->SetInternal(r.triggers->count, r.triggers->periodNs);
  if (r.restart) {
    DoRestart();
    return false;
  }
  if (r.reply) {
    // Joined into one buffer so that the frame and its text or list leave in a single send.
    std::string out = fmt::EncodeFrame(r.frame) + r.extra;
    std::lock_guard<std::mutex> lock(conn->sendMu);
    if (SendAll(conn->fd.Get(), out.data(), out.size(), stop_, -1) != IoResult::Ok) return false;
  }
  if (r.refusedTransfer && config_.board.boardType == 4) {
    // The host goes on with its data phase whatever the status says; ending the data
    // connection keeps its bytes from being taken for the next transfer.
    ConnPtr current;
    {
      std::lock_guard<std::mutex> lock(mu_);
      current = session->data;
    }
    if (current) EndDataConnection(session, current);
  }
  // Uses the connection found before the reply, even if the host has opened a newer one since. In
  // that case the old one was shut down and the transfer fails on it.
  if (data) {
    std::lock_guard<std::mutex> lock(session->dataMu);
    if (r.data.direction == DataPhase::Direction::ToBoard) {
      DataPhaseToBoard(data, r.data, bounce);
    } else {
      DataPhaseFromBoard(data, r.data, bounce);
    }
  }
  return true;
}

FormatterBoardSim::ConnPtr FormatterBoardSim::WaitDataConnection(const std::shared_ptr<Session>& session) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate also covers a connection that is already there, which returns at once. Its
  // lambda reads session->data with mu_ held.
  connCv_.wait_for(lock, std::chrono::milliseconds(config_.dataConnectWaitMs),
                   [&] { return (session->data && session->data->Open()) || stop_.Raised(); });
  if (session->data && session->data->Open()) return session->data;
  return nullptr;
}

void FormatterBoardSim::EndDataConnection(const std::shared_ptr<Session>& session, const ConnPtr& data) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Clears the slot only if it still holds this connection, so a newer one survives. Needed
    // besides Forget, which looks the session up by peer and may find another session there, or
    // none.
    if (session->data == data) session->data.reset();
  }
  Forget(data);
  data->Shutdown();
}

// Receives d.size bytes in chunks and acknowledges them. For 150000 bytes the chunks are 65536,
// 65536 and 18928. A size of 0 skips the loop and still sends the acknowledgement.
void FormatterBoardSim::DataPhaseToBoard(const ConnPtr& data, const DataPhase& d, std::vector<uint8_t>& bounce) {
  const int fd = data->fd.Get();
  uint64_t done = 0;
  while (done < d.size) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(bounce.size(), d.size - done));
    size_t got = 0;
    const IoResult r = RecvExact(fd, bounce.data(), n, stop_, config_.dataTimeoutMs, &got);
    if (r != IoResult::Ok) {
      // What did arrive is written: a real board's memory takes the words as they come.
      model_->CopyIn(d.space, d.address + done, bounce.data(), got);
      // Adds the partial chunk so the message reports what was written: one full chunk plus 1000
      // bytes gives 66536.
      done += got;
      if (r == IoResult::Timeout) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          ++stats_.dataTimeouts;
        }
        PushMessage(platform::StringPrintf("data phase timed out after %llu of %u bytes",
                                           static_cast<unsigned long long>(done), d.size));
      }
      // After any failure the connection can't be kept, since late bytes of this transfer would be
      // read as the start of the next.
      Forget(data);
      data->Shutdown();
      return;
    }
    model_->CopyIn(d.space, d.address + done, bounce.data(), n);
    done += n;
  }
  uint8_t ack[4];
  fmt::PutU32(ack, d.size, config_.board.ackBigEndian);
  if (SendAll(fd, ack, sizeof ack, stop_, config_.dataTimeoutMs) != IoResult::Ok) {
    Forget(data);
    data->Shutdown();
  }
}

// Sends d.size bytes, then reads the host's count. r keeps the first failure, which ends the loop,
// skips the acknowledgement and drops the connection.
void FormatterBoardSim::DataPhaseFromBoard(const ConnPtr& data, const DataPhase& d, std::vector<uint8_t>& bounce) {
  const int fd = data->fd.Get();
  uint64_t done = 0;
  IoResult r = IoResult::Ok;
  while (done < d.size && r == IoResult::Ok) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(bounce.size(), d.size - done));
    model_->CopyOut(d.space, d.address + done, bounce.data(), n);
    r = SendAll(fd, bounce.data(), n, stop_, config_.dataTimeoutMs);
    done += n;
  }
  uint8_t ack[4] = {};
  if (r == IoResult::Ok) r = RecvExact(fd, ack, sizeof ack, stop_, config_.dataTimeoutMs);
  if (r != IoResult::Ok) {
    if (r == IoResult::Timeout) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++stats_.dataTimeouts;
      }
      PushMessage(platform::StringPrintf("data phase timed out (read of %u bytes)", d.size));
    }
    Forget(data);
    data->Shutdown();
    return;
  }
  const uint32_t got = fmt::GetU32(ack, config_.board.ackBigEndian);
  // The connection stays open here: all four bytes were read, so the stream is still in step for
  // the next transfer.
  if (got != d.size) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++stats_.ackMismatches;
    }
    PushMessage(platform::StringPrintf("read acknowledged %u bytes, %u were sent", got, d.size));
  }
}

// ---- messages, gateway, faults ----

std::vector<FormatterBoardSim::ConnPtr> FormatterBoardSim::MessageConnections() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<ConnPtr> v;
  for (const auto& [peer, s] : sessions_) {
    if (s->message) v.push_back(s->message);
  }
  return v;
}

std::vector<FormatterBoardSim::ConnPtr> FormatterBoardSim::SerialOutConnections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return serialOut_;
}

// Sends to one connection after another and returns how many took all the bytes. A failed one is
// dropped, as it may have received part of a message. On stop the connections are left for
// CloseAll.
size_t FormatterBoardSim::Broadcast(const std::vector<ConnPtr>& conns, const std::string& bytes) {
  size_t reached = 0;
  for (const auto& c : conns) {
    IoResult r;
    {
      std::lock_guard<std::mutex> lock(c->sendMu);
      r = SendAll(c->fd.Get(), bytes.data(), bytes.size(), stop_, kBroadcastTimeoutMs);
    }
    if (r == IoResult::Ok) {
      ++reached;
    } else if (r != IoResult::Stopped) {
      Forget(c);
      c->Shutdown();
    }
  }
  return reached;
}

size_t FormatterBoardSim::PushMessage(const std::string& text) { return PushRawMessage(text + "\r\n"); }

size_t FormatterBoardSim::PushRawMessage(const std::string& bytes) {
  if (bytes.empty()) return 0;
  return Broadcast(MessageConnections(), bytes);
}

size_t FormatterBoardSim::InjectSerial(const std::string& bytes) {
  if (bytes.empty()) return 0;
  return Broadcast(SerialOutConnections(), bytes);
}

void FormatterBoardSim::SetSerialResponder(SerialGateway::Responder responder) {
  gateway_->SetResponder(std::move(responder));
}
void FormatterBoardSim::AddSerialRule(std::string request, std::string reply) {
  gateway_->AddRule(std::move(request), std::move(reply));
}
void FormatterBoardSim::ClearSerialResponder() { gateway_->ClearResponder(); }
std::string FormatterBoardSim::TakeSerialSent() { return gateway_->TakeSent(); }

// Removes the chosen kinds from the tables under mu_ and shuts them down afterwards. The count
// includes each connection removed, even one whose peer has already gone.
size_t FormatterBoardSim::DropConnections(unsigned kinds) {
  std::vector<ConnPtr> victims;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      Session& s = *it->second;
      const std::pair<ConnPtr*, unsigned> members[] = {
          {&s.command, kCommandConnection}, {&s.data, kDataConnection}, {&s.message, kMessageConnection}};
      for (auto [m, k] : members) {
        if ((kinds & k) && *m) {
          victims.push_back(*m);
          m->reset();
        }
      }
      // A session that keeps a member stays in the map. If just the data connection is dropped,
      // the host's next one joins the same session its command thread is using.
      it = s.Empty() ? sessions_.erase(it) : std::next(it);
    }
    if (kinds & kSerialInConnection) {
      victims.insert(victims.end(), serialIn_.begin(), serialIn_.end());
      serialIn_.clear();
    }
    if (kinds & kSerialOutConnection) {
      victims.insert(victims.end(), serialOut_.begin(), serialOut_.end());
      serialOut_.clear();
    }
  }
  for (auto& c : victims) c->Shutdown();
  connCv_.notify_all();
  return victims.size();
}

void FormatterBoardSim::SetReplyDelay(int ms, int command) {
  std::lock_guard<std::mutex> lock(mu_);
  // A negative delay becomes 0, which DelayFor treats as none.
  delayMs_ = std::max(0, ms);
  delayCommand_ = command;
}

void FormatterBoardSim::FailReplies(int command, uint32_t status, uint32_t count) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.push_back(Fault{command, status, count});
}

void FormatterBoardSim::ClearFaults() {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.clear();
  delayMs_ = 0;
  delayCommand_ = -1;
}

size_t FormatterBoardSim::ConnectionCount(unsigned kinds) const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  auto count = [&](const ConnPtr& c) { n += (c && c->Open()) ? 1 : 0; };
  for (const auto& [peer, s] : sessions_) {
    if (kinds & kCommandConnection) count(s->command);
    if (kinds & kDataConnection) count(s->data);
    if (kinds & kMessageConnection) count(s->message);
  }
  if (kinds & kSerialInConnection) for (const auto& c : serialIn_) count(c);
  if (kinds & kSerialOutConnection) for (const auto& c : serialOut_) count(c);
  return n;
}

// Checks before it looks at the clock, so a time-out of 0 still succeeds when enough connections
// are open.
bool FormatterBoardSim::WaitConnections(unsigned kinds, size_t count, int timeoutMs) const {
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    if (ConnectionCount(kinds) >= count) return true;
    const int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    // ConnectionCount locks mu_ itself, so the lock is taken after it. A change between the count
    // and the wait would go unnoticed; the 50 ms slice makes the loop count again soon.
    std::unique_lock<std::mutex> lock(mu_);
    connCv_.wait_for(lock, std::chrono::milliseconds(std::min<int64_t>(left, 50)));
  }
}

// ---- triggers, restart, quit ----

void FormatterBoardSim::InjectTriggers(uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) model_->Trigger();
}

void FormatterBoardSim::InjectTriggersAtRate(uint32_t count, double hz) {
  // Period in nanoseconds: 2000 Hz gives 500000, and a rate of 0 or less gives 0.
  const uint64_t period = hz > 0 ? static_cast<uint64_t>(1e9 / hz) : 0;
  triggers_->Inject(count, period);
}

bool FormatterBoardSim::WaitTriggersDone(int timeoutMs) { return triggers_->WaitIdle(timeoutMs); }

void FormatterBoardSim::StopInternalTriggers() { triggers_->SetInternal(0, 0); }

uint32_t FormatterBoardSim::PendingInternalTriggers() const { return triggers_->PendingInternal(); }

// Runs on the command thread for a restart command, or on the caller's for Restart().
void FormatterBoardSim::DoRestart() {
  triggers_->SetInternal(0, 0);
  model_->Restart();
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++stats_.restarts;
    // Set before the connections are dropped, so a host that reconnects the moment it is cut off
    // is already refused.
    refuseUntilMs_ = NowMs() + config_.restartMs;
  }
  DropConnections(kAllConnections);
}

void FormatterBoardSim::Restart() { DoRestart(); }

FormatterSimStats FormatterBoardSim::Stats() const {
  FormatterSimStats s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    s = stats_;
  }
  // The gateway keeps this count itself, so it is filled in here. Before Start there is no gateway
  // and it reads 0.
  s.serialDropped = gateway_ ? gateway_->Dropped() : 0;
  return s;
}

std::vector<fmt::Frame> FormatterBoardSim::ReceivedFrames() const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::vector<fmt::Frame>(frames_.begin(), frames_.end());
}

void FormatterBoardSim::ClearReceivedFrames() {
  std::lock_guard<std::mutex> lock(mu_);
  frames_.clear();
}

void FormatterBoardSim::SetQuitHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(mu_);
  quitHandler_ = std::move(handler);
}

void FormatterBoardSim::RequestQuit() {
  std::function<void()> h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied so the handler runs without mu_ and may call methods that lock it.
    h = quitHandler_;
  }
  if (h) h();
}

}  // namespace sim
