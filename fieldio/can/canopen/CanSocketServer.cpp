#include "fieldio/can/canopen/CanSocketServer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fieldio/can/canopen/CanDatagram.h"
#include "fieldio/can/canopen/FdWaitable.h"

namespace {

bool SameAddress(const sockaddr_un& a, socklen_t al, const sockaddr_un& b, socklen_t bl) {
  return al == bl && std::memcmp(&a, &b, al) == 0;
}

// Whether a server answers on the socket file at path.
bool SocketIsLive(const sockaddr_un& address) {
  int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return true;  // cannot tell: do not touch the file
  const int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int err = errno;
  ::close(probe);
  return rc == 0 || err != ECONNREFUSED;
}

void SetError(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

}  // namespace

CanSocketServer::CanSocketServer(std::shared_ptr<VirtualCanBus> bus, std::string path)
    : bus_(std::move(bus)), path_(std::move(path)) {}

CanSocketServer::~CanSocketServer() { Stop(); }

bool CanSocketServer::Start(std::string* error) {
  if (worker_->fd_ >= 0) return true;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path_.empty() || path_.size() >= sizeof address.sun_path || path_.find('\0') != std::string::npos) {
    SetError(error, "socket path empty or too long: " + path_);
    return false;
  }
  std::memcpy(address.sun_path, path_.data(), path_.size());

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    SetError(error, std::string("socket: ") + std::strerror(errno));
    return false;
  }
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (rc != 0 && errno == EADDRINUSE) {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && !SocketIsLive(address)) {
      ::unlink(path_.c_str());
      rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
      errno = EADDRINUSE;
    }
  }
  if (rc != 0) {
    SetError(error, "bind " + path_ + ": " + std::strerror(errno));
    ::close(fd);
    return false;
  }
  struct stat st {};
  ::chmod(path_.c_str(), 0600);
  if (::lstat(path_.c_str(), &st) == 0) inode_ = st.st_ino;
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    SetError(error, std::string("SO_PASSCRED: ") + std::strerror(errno));
    ::close(fd);
    ::unlink(path_.c_str());
    return false;
  }
  worker_->fd_ = fd;
  worker_->station_ = bus_->Attach("socket:" + path_);
  thread_ = std::make_unique<platform::Thread>("CanSocketServer", [worker = worker_] { return worker->Run(); });
  return true;
}

void CanSocketServer::Stop() {
  const bool wasOpen = worker_->fd_ >= 0;
  if (thread_ && !thread_->End(0, kStopBoundMs)) {
    const std::string line = "CanSocketServer " + path_ + ": the thread did not end; it is let go\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    worker_ = std::make_shared<Worker>();  // the old one stays with its thread
  }
  thread_.reset();
  worker_->station_.reset();
  if (worker_->fd_ >= 0) {
    ::close(worker_->fd_);
    worker_->fd_ = -1;
  }
  if (wasOpen) {
    // Only our own socket file goes; a later server may have taken the path.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode_)
      ::unlink(path_.c_str());
  }
  std::lock_guard lock(worker_->remotesMutex_);
  worker_->remotes_.clear();
}

size_t CanSocketServer::RemoteStationCount() const {
  std::lock_guard lock(worker_->remotesMutex_);
  return worker_->remotes_.size();
}

CanSocketServer::Worker::~Worker() {
  if (fd_ >= 0) ::close(fd_);
}

int CanSocketServer::Worker::Run() {
  FdWaitable socketReady(fd_);
  for (;;) {
    const platform::WaitResult r =
        platform::WaitAny({&socketReady, &station_->Readable()}, platform::kInfinite, true);
    if (r.status == platform::WaitStatus::Failed) return 1;
    if (r.status != platform::WaitStatus::Object) continue;
    if (r.index == 0) {
      ReceiveFromSocket();
    } else {
      CanFrame frame;
      while (station_->TryReceive(frame)) ForwardToRemotes(frame, nullptr);
    }
  }
}

size_t CanSocketServer::Worker::FindRemote(const sockaddr_un& address, socklen_t length) const {
  for (size_t i = 0; i < remotes_.size(); ++i)
    if (SameAddress(remotes_[i].address, remotes_[i].length, address, length)) return i;
  return remotes_.size();
}

void CanSocketServer::Worker::ReceiveFromSocket() {
  for (;;) {
    uint8_t bytes[candgram::kSize + 1];
    sockaddr_un from{};
    iovec iov{bytes, sizeof bytes};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
    if (n < 0) return;  // EAGAIN: drained (other errors: try again on the next wake)

    const ucred* credentials = nullptr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS)
        credentials = reinterpret_cast<const ucred*>(CMSG_DATA(c));
    // A sender without a name cannot be answered and is no station.
    if (credentials == nullptr || credentials->uid != ::geteuid() || msg.msg_namelen <= sizeof(sa_family_t) ||
        (msg.msg_flags & MSG_TRUNC) != 0) {
      rejected_.fetch_add(1);
      continue;
    }
    const std::optional<candgram::Datagram> d = candgram::Decode(bytes, static_cast<size_t>(n));
    if (!d) {
      rejected_.fetch_add(1);
      continue;
    }
    Remote sender{from, msg.msg_namelen};
    {
      std::lock_guard lock(remotesMutex_);
      const size_t at = FindRemote(from, msg.msg_namelen);
      if (d->kind == candgram::Kind::Leave) {
        if (at < remotes_.size()) remotes_.erase(remotes_.begin() + static_cast<ptrdiff_t>(at));
        continue;
      }
      if (at == remotes_.size()) {
        if (remotes_.size() >= kMaxStations) {
          rejected_.fetch_add(1);
          continue;
        }
        remotes_.push_back(sender);
      }
    }
    if (d->kind == candgram::Kind::Frame) {
      station_->Send(d->frame);  // to the in-process stations (none: not acknowledged there)
      ForwardToRemotes(d->frame, &sender);
    }
  }
}

void CanSocketServer::Worker::ForwardToRemotes(const CanFrame& frame, const Remote* except) {
  const auto bytes = candgram::Encode(candgram::Kind::Frame, frame);
  std::lock_guard lock(remotesMutex_);
  for (size_t i = 0; i < remotes_.size();) {
    const Remote& r = remotes_[i];
    if (except != nullptr && SameAddress(r.address, r.length, except->address, except->length)) {
      ++i;
      continue;
    }
    const ssize_t sent = ::sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&r.address), r.length);
    if (sent < 0 && (errno == ECONNREFUSED || errno == ENOENT)) {
      remotes_.erase(remotes_.begin() + static_cast<ptrdiff_t>(i));
      continue;
    }
    if (sent < 0) dropped_.fetch_add(1);
    ++i;
  }
}
