/*
 * Each UnixSocket owns a non-blocking descriptor made by socket() or accept4(), so a setup step
 * that fails closes it just by returning null. Bind and Connect turn a path into a kernel address
 * first and then set the socket up. Accept, Send and Receive share one pattern: try the call, wait
 * on the descriptor with what is left of the deadline only when the kernel would block, then try
 * again. TryReceiveFrom is the one place that reads; Receive and TryReceive go through it. Errno
 * is copied to the last error before cleanup can change it.
 */
#include "platform/UnixSocket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/Deadline.h"
#include "platform/LastError.h"

namespace platform {

namespace {

// The length of a kernel address counts the family field before the name: a 10 byte path gives
// kNameOffset + 11 with its closing NUL.
constexpr socklen_t kNameOffset = offsetof(sockaddr_un, sun_path);

int TypeOf(UnixSocket::Kind kind) {
  switch (kind) {
    case UnixSocket::Kind::Stream: return SOCK_STREAM;
    case UnixSocket::Kind::SeqPacket: return SOCK_SEQPACKET;
    case UnixSocket::Kind::Datagram: return SOCK_DGRAM;
  }
  return SOCK_STREAM;
}

// The address of a file path. False with the last error set.
bool PathAddress(const std::string& path, sockaddr_un& address, socklen_t& length) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.find('\0') != std::string::npos) {
    SetLastErrorFromErrno(EINVAL);
    return false;
  }
  // One byte must stay free for the closing NUL: with a sun_path of 108 bytes, 107 fit and 108 are
  // refused.
  if (path.size() >= sizeof address.sun_path) {
    SetLastErrorFromErrno(ENAMETOOLONG);
    return false;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  length = static_cast<socklen_t>(kNameOffset + path.size() + 1);
  return true;
}

// The address of a name as TryReceiveFrom gives it (its bytes; abstract names start
// with a NUL). False with the last error set.
bool NameAddress(const std::string& name, sockaddr_un& address, socklen_t& length) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  if (name.empty() || name.size() > sizeof address.sun_path) {
    SetLastErrorFromErrno(EINVAL);
    return false;
  }
  std::memcpy(address.sun_path, name.data(), name.size());
  length = static_cast<socklen_t>(kNameOffset + name.size());
  return true;
}

// A new socket of kind and the address of path: the descriptor, or -1 (last error set).
int NewSocket(UnixSocket::Kind kind, const std::string& path, sockaddr_un& address, socklen_t& length) {
  if (!PathAddress(path, address, length)) return -1;
  const int fd = ::socket(AF_UNIX, TypeOf(kind) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) SetLastErrorFromErrno(errno);
  return fd;
}

// Whether a socket file is left over: a connect to it is refused when no socket is bound
// behind it any more. When that cannot be told, the file counts as live and is kept.
bool IsStale(UnixSocket::Kind kind, const sockaddr_un& address, socklen_t length) {
  // A live listener may see the probe as a connection that closes at once, so its next Accept can
  // give a peer that is already gone.
  const int probe = ::socket(AF_UNIX, TypeOf(kind) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return false;
  const int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), length);
  const int err = errno;
  ::close(probe);
  // Only ECONNREFUSED means stale; a full queue (EAGAIN) or a socket of another kind gives another
  // error and the file stays.
  return rc != 0 && err == ECONNREFUSED;
}

}  // namespace

// known is checked first because the default uid is 0, which would otherwise match a process
// running as root.
bool PeerCredentials::IsThisUser() const { return known && uid == static_cast<uint32_t>(::geteuid()); }

std::unique_ptr<UnixSocket> UnixSocket::Bind(Kind kind, const std::string& path, uint32_t mode, int backlog) {
  sockaddr_un address;
  socklen_t length;
  const int fd = NewSocket(kind, path, address, length);
  if (fd < 0) return nullptr;
  std::unique_ptr<UnixSocket> socket(new UnixSocket(fd, kind));
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length);
  if (rc != 0 && errno == EADDRINUSE) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && IsStale(kind, address, length)) {
      ::unlink(path.c_str());
      rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length);
    } else {
      // lstat or the probe may have overwritten errno; the caller is to see why the bind failed.
      errno = EADDRINUSE;
    }
  }
  if (rc != 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  // From here the file is ours, and the destructor removes it on every way out.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  // path_ is set only now, so after a failure up to here the destructor leaves the file alone. A
  // failure of chmod or listen below removes it again.
  socket->path_ = path;
  socket->inode_ = st.st_ino;
  // The mode comes before listen, so a stream or record listener takes no connection while the
  // file still has the mode the umask gave it.
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0 ||
      (kind != Kind::Datagram && ::listen(fd, backlog) != 0)) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  return socket;
}

std::unique_ptr<UnixSocket> UnixSocket::Connect(Kind kind, const std::string& path) {
  sockaddr_un address;
  socklen_t length;
  const int fd = NewSocket(kind, path, address, length);
  if (fd < 0) return nullptr;
  std::unique_ptr<UnixSocket> socket(new UnixSocket(fd, kind));
  if (kind == Kind::Datagram) {
    // A name of our own (abstract, chosen by the kernel), so the server can answer.
    sockaddr_un self{};
    self.sun_family = AF_UNIX;
    // A length of just the family field asks Linux to pick the name; it is a NUL followed by a few
    // characters.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof(sa_family_t)) != 0) {
      SetLastErrorFromErrno(errno);
      return nullptr;
    }
  }
  // A local connect completes at once, or fails (EAGAIN: the listener's queue is full).
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  return socket;
}

UnixSocket::~UnixSocket() {
  ::close(fd_);
  if (path_.empty()) return;
  struct stat st {};
  // The inode number tells whether the path still leads to the file this socket made. Sockets from
  // Connect and Accept have no path_ and returned above.
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode_) ::unlink(path_.c_str());
}

std::unique_ptr<UnixSocket> UnixSocket::Accept(int64_t timeoutMs, bool alertable) {
  const Deadline deadline(timeoutMs);
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return std::unique_ptr<UnixSocket>(new UnixSocket(fd, kind_));
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED) {
      SetLastErrorFromErrno(errno);
      return nullptr;
    }
    const WaitResult r = WaitOne(*this, deadline.RemainingMs(), alertable);
    if (r.status == WaitStatus::Timeout || r.status == WaitStatus::Failed) return nullptr;
  }
}

bool UnixSocket::Send(const void* data, size_t size, int64_t timeoutMs) {
  const Deadline deadline(timeoutMs);
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  // The object's own wait is for reading, so room to send needs this second waitable on the same
  // descriptor.
  DescriptorWaitable writable(fd_, true);
  for (;;) {
    // Of 10 stream bytes the kernel may take 6; done is then 6 and the next call sends the 4 bytes
    // from there. If the time runs out after that, the result is false although 6 bytes have gone.
    const ssize_t n = ::send(fd_, bytes + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      // Records and datagrams go whole or not at all; a stream may take a part.
      done += static_cast<size_t>(n);
      if (done >= size || kind_ != Kind::Stream) return true;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      SetLastErrorFromErrno(errno);
      return false;
    }
    const WaitResult r = WaitOne(writable, deadline.RemainingMs(), false);
    if (r.status == WaitStatus::Timeout) {
      SetLastErrorFromErrno(ETIMEDOUT);
      return false;
    }
    if (r.status == WaitStatus::Failed) return false;
  }
}

bool UnixSocket::SendTo(const std::string& peer, const void* data, size_t size) {
  sockaddr_un address;
  socklen_t length;
  if (!NameAddress(peer, address, length)) return false;
  for (;;) {
    const ssize_t n = ::sendto(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT,
                               reinterpret_cast<const sockaddr*>(&address), length);
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    SetLastErrorFromErrno(errno);
    return false;
  }
}

int64_t UnixSocket::TryReceive(void* buffer, size_t size) { return TryReceiveFrom(buffer, size, nullptr, nullptr); }

int64_t UnixSocket::Receive(void* buffer, size_t size, int64_t timeoutMs, bool alertable) {
  const Deadline deadline(timeoutMs);
  for (;;) {
    const int64_t n = TryReceive(buffer, size);
    if (n != kNothing) return n;
    const WaitResult r = WaitOne(*this, deadline.RemainingMs(), alertable);
    if (r.status == WaitStatus::Timeout) {
      SetLastErrorFromErrno(ETIMEDOUT);
      return kNothing;
    }
    if (r.status == WaitStatus::Failed) return kFailed;
  }
}

int64_t UnixSocket::TryReceiveFrom(void* buffer, size_t size, std::string* peer, PeerCredentials* credentials) {
  // Cleared before anything can fail, so a reused peer or credentials never keeps an earlier
  // sender.
  if (peer != nullptr) peer->clear();
  if (credentials != nullptr) *credentials = PeerCredentials{};
  // A stream has no records to measure; an empty read there would only look like its end.
  if (kind_ == Kind::Stream && size == 0) return 0;
  sockaddr_un from{};
  iovec iov{buffer, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr message{};
  if (peer != nullptr) {
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
  }
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  if (credentials != nullptr) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  // MSG_TRUNC makes recvmsg return a record's full length even when it was cut: 100 bytes into a
  // 16 byte buffer give 100.
  const int flags = MSG_DONTWAIT | (kind_ == Kind::Stream ? 0 : MSG_TRUNC);
  ssize_t n;
  do {
    n = ::recvmsg(fd_, &message, flags);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kNothing;
    SetLastErrorFromErrno(errno);
    return kFailed;
  }
  if (n == 0 && kind_ != Kind::Datagram) {
    SetLastErrorFromErrno(ECONNRESET);
    return kFailed;
  }
  // A cut record is still returned as a length, so the caller must compare the result with size
  // before using it as the count of bytes in buffer.
  if (static_cast<size_t>(n) > size) SetLastErrorFromErrno(EMSGSIZE);
  // The name is taken by length, not up to a NUL, as an abstract name begins with one.
  if (peer != nullptr && message.msg_namelen > kNameOffset)
    peer->assign(from.sun_path, message.msg_namelen - kNameOffset);
  if (credentials != nullptr) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS) continue;
      ucred cred{};
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      *credentials = PeerCredentials{true, cred.pid, cred.uid, cred.gid};
    }
  }
  return n;
}

void UnixSocket::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

bool UnixSocket::PassCredentials() {
  const int on = 1;
  if (::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

}  // namespace platform
