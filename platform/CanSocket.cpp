#include "platform/CanSocket.h"

#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/LastError.h"

namespace platform {

namespace {

bool ValidInterfaceName(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
  return true;
}

}  // namespace

std::unique_ptr<CanSocket> CanSocket::Open(const std::string& interfaceName, int sendTimeoutMs,
                                           OpenStep* failed) {
  auto fail = [&](OpenStep step, int err, int fd) -> std::unique_ptr<CanSocket> {
    if (fd >= 0) ::close(fd);
    SetLastErrorFromErrno(err);
    if (failed != nullptr) *failed = step;
    return nullptr;
  };
  if (!ValidInterfaceName(interfaceName)) return fail(OpenStep::Name, EINVAL, -1);
  const int fd = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
  if (fd < 0) return fail(OpenStep::Socket, errno, -1);
  ifreq request{};
  std::memcpy(request.ifr_name, interfaceName.data(), interfaceName.size());
  if (::ioctl(fd, SIOCGIFINDEX, &request) != 0) return fail(OpenStep::Interface, errno, fd);
  sockaddr_can address{};
  address.can_family = AF_CAN;
  address.can_ifindex = request.ifr_ifindex;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return fail(OpenStep::Bind, errno, fd);
  const int ms = sendTimeoutMs < 0 ? 0 : sendTimeoutMs;
  timeval timeout{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (failed != nullptr) *failed = OpenStep::None;
  return std::unique_ptr<CanSocket>(new CanSocket(fd));
}

CanSocket::~CanSocket() { ::close(fd_); }

CanSocket::SendResult CanSocket::Send(const CanFrame& frame) {
  if (!frame.Valid()) {
    SetLastErrorFromErrno(EINVAL);
    return SendResult::Failed;
  }
  can_frame out{};
  out.can_id = frame.id | (frame.extended ? CAN_EFF_FLAG : 0u) | (frame.rtr ? CAN_RTR_FLAG : 0u);
  out.can_dlc = frame.dlc;
  if (!frame.rtr) std::memcpy(out.data, frame.data.data(), frame.dlc);
  for (;;) {
    const ssize_t n = ::write(fd_, &out, sizeof out);
    if (n == static_cast<ssize_t>(sizeof out)) return SendResult::Sent;
    if (n < 0 && errno == EINTR) continue;
    SetLastErrorFromErrno(n < 0 ? errno : EIO);
    if (n < 0 && (errno == EAGAIN || errno == ENOBUFS)) return SendResult::Busy;
    return SendResult::Failed;
  }
}

bool CanSocket::TryReceive(CanFrame& frame) {
  for (;;) {
    can_frame in{};
    const ssize_t n = ::recv(fd_, &in, sizeof in, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) SetLastErrorFromErrno(errno);
      return false;
    }
    // Error frames and short reads are no data for the stations above.
    if (n != static_cast<ssize_t>(sizeof in) || (in.can_id & CAN_ERR_FLAG) != 0 || in.can_dlc > 8) {
      skipped_.fetch_add(1);
      continue;
    }
    frame = CanFrame{};
    frame.extended = (in.can_id & CAN_EFF_FLAG) != 0;
    frame.rtr = (in.can_id & CAN_RTR_FLAG) != 0;
    frame.id = in.can_id & (frame.extended ? CAN_EFF_MASK : CAN_SFF_MASK);
    frame.dlc = in.can_dlc;
    if (!frame.rtr) std::memcpy(frame.data.data(), in.data, in.can_dlc);
    return true;
  }
}

}  // namespace platform
