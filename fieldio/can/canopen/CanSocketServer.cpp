#include "fieldio/can/canopen/CanSocketServer.h"

#include <algorithm>

#include "fieldio/can/canopen/CanDatagram.h"
#include "platform/FileOps.h"
#include "platform/LastError.h"

namespace {

void SetError(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

}  // namespace

CanSocketServer::CanSocketServer(std::shared_ptr<VirtualCanBus> bus, std::string path)
    : bus_(std::move(bus)), path_(std::move(path)) {}

CanSocketServer::~CanSocketServer() { Stop(); }

bool CanSocketServer::Start(std::string* error) {
  if (worker_->socket_) return true;
  // A stale socket file is taken over; a live server's or any other file is left alone.
  auto socket = platform::UnixSocket::Bind(platform::UnixSocket::Kind::Datagram, path_, 0600);
  if (!socket) {
    SetError(error, "bind " + path_ + ": " + platform::SystemErrorText(platform::GetLastError()));
    return false;
  }
  if (!socket->PassCredentials()) {
    SetError(error, "SO_PASSCRED: " + platform::SystemErrorText(platform::GetLastError()));
    return false;
  }
  worker_->socket_ = std::move(socket);
  worker_->station_ = bus_->Attach("socket:" + path_);
  thread_ = std::make_unique<platform::Thread>("CanSocketServer", [worker = worker_] { return worker->Run(); });
  return true;
}

void CanSocketServer::Stop() {
  if (thread_ && !thread_->End(0, kStopBoundMs)) {
    const std::string line = "CanSocketServer " + path_ + ": the thread did not end; it is let go\n";
    platform::WriteAllToStandardError(line);
    worker_ = std::make_shared<Worker>();  // the old one stays with its thread
  }
  thread_.reset();
  worker_->station_.reset();
  worker_->socket_.reset();  // removes the socket file while it is still ours
  std::lock_guard lock(worker_->remotesMutex_);
  worker_->remotes_.clear();
}

size_t CanSocketServer::RemoteStationCount() const {
  std::lock_guard lock(worker_->remotesMutex_);
  return worker_->remotes_.size();
}

int CanSocketServer::Worker::Run() {
  for (;;) {
    const platform::WaitResult r =
        platform::WaitAny({socket_.get(), &station_->Readable()}, platform::kInfinite, true);
    if (r.status == platform::WaitStatus::Failed) return 1;
    if (r.status != platform::WaitStatus::Object) continue;
    if (r.index == 0) {
      ReceiveFromSocket();
    } else {
      CanFrame frame;
      while (station_->TryReceive(frame)) ForwardToRemotes(frame, {});
    }
  }
}

size_t CanSocketServer::Worker::FindRemote(const std::string& name) const {
  return static_cast<size_t>(std::find(remotes_.begin(), remotes_.end(), name) - remotes_.begin());
}

void CanSocketServer::Worker::ReceiveFromSocket() {
  for (;;) {
    uint8_t bytes[candgram::kSize + 1];
    std::string from;
    platform::PeerCredentials credentials;
    const int64_t n = socket_->TryReceiveFrom(bytes, sizeof bytes, &from, &credentials);
    if (n < 0) return;  // drained (a failure: try again on the next wake)
    // A sender without a name cannot be answered and is no station.
    if (!credentials.IsThisUser() || from.empty() || static_cast<size_t>(n) > sizeof bytes) {
      rejected_.fetch_add(1);
      continue;
    }
    const std::optional<candgram::Datagram> d = candgram::Decode(bytes, static_cast<size_t>(n));
    if (!d) {
      rejected_.fetch_add(1);
      continue;
    }
    {
      std::lock_guard lock(remotesMutex_);
      const size_t at = FindRemote(from);
      if (d->kind == candgram::Kind::Leave) {
        if (at < remotes_.size()) remotes_.erase(remotes_.begin() + static_cast<ptrdiff_t>(at));
        continue;
      }
      if (at == remotes_.size()) {
        if (remotes_.size() >= kMaxStations) {
          rejected_.fetch_add(1);
          continue;
        }
        remotes_.push_back(from);
      }
    }
    if (d->kind == candgram::Kind::Frame) {
      station_->Send(d->frame);  // to the in-process stations (none: not acknowledged there)
      ForwardToRemotes(d->frame, from);
    }
  }
}

void CanSocketServer::Worker::ForwardToRemotes(const CanFrame& frame, const std::string& except) {
  const auto bytes = candgram::Encode(candgram::Kind::Frame, frame);
  std::lock_guard lock(remotesMutex_);
  for (size_t i = 0; i < remotes_.size();) {
    if (!except.empty() && remotes_[i] == except) {
      ++i;
      continue;
    }
    if (!socket_->SendTo(remotes_[i], bytes.data(), bytes.size())) {
      const uint32_t error = platform::GetLastError();
      if (error == ECONNREFUSED || error == ENOENT) {
        remotes_.erase(remotes_.begin() + static_cast<ptrdiff_t>(i));
        continue;
      }
      dropped_.fetch_add(1);
    }
    ++i;
  }
}
