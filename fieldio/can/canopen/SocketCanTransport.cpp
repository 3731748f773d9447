#include "fieldio/can/canopen/SocketCanTransport.h"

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

namespace {
bool ValidInterfaceName(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
  return true;
}
}  // namespace

std::unique_ptr<SocketCanTransport> SocketCanTransport::Open(const std::string& interfaceName,
                                                             std::string* error) {
  auto fail = [&](const std::string& what) -> std::unique_ptr<SocketCanTransport> {
    if (error != nullptr) *error = what;
    return nullptr;
  };
  if (!ValidInterfaceName(interfaceName)) return fail("invalid CAN interface name: " + interfaceName);
  const int fd = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
  if (fd < 0) return fail(std::string("CAN socket: ") + std::strerror(errno));
  ifreq request{};
  std::memcpy(request.ifr_name, interfaceName.data(), interfaceName.size());
  if (::ioctl(fd, SIOCGIFINDEX, &request) != 0) {
    const std::string text = "CAN interface " + interfaceName + ": " + std::strerror(errno);
    ::close(fd);
    return fail(text);
  }
  sockaddr_can address{};
  address.can_family = AF_CAN;
  address.can_ifindex = request.ifr_ifindex;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const std::string text = "bind " + interfaceName + ": " + std::strerror(errno);
    ::close(fd);
    return fail(text);
  }
  timeval timeout{0, kSendTimeoutMs * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  return std::unique_ptr<SocketCanTransport>(new SocketCanTransport(fd, interfaceName));
}

SocketCanTransport::SocketCanTransport(int fd, std::string interfaceName)
    : fd_(fd), interface_(std::move(interfaceName)), readable_(fd) {}

SocketCanTransport::~SocketCanTransport() { ::close(fd_); }

CanError SocketCanTransport::Send(const CanFrame& frame) {
  if (!frame.Valid()) return CAN_ERR_PARAMETER;
  can_frame out{};
  out.can_id = frame.id | (frame.extended ? CAN_EFF_FLAG : 0u) | (frame.rtr ? CAN_RTR_FLAG : 0u);
  out.can_dlc = frame.dlc;
  if (!frame.rtr) std::memcpy(out.data, frame.data.data(), frame.dlc);
  for (;;) {
    const ssize_t n = ::write(fd_, &out, sizeof out);
    if (n == static_cast<ssize_t>(sizeof out)) return CAN_OK;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == ENOBUFS)) return CAN_OUTGOING_TX_TIMEOUT;
    return CAN_ERR_TRANSPORT;
  }
}

bool SocketCanTransport::TryReceive(CanFrame& frame) {
  for (;;) {
    can_frame in{};
    const ssize_t n = ::recv(fd_, &in, sizeof in, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Error frames and short reads are no data for the stations above.
    if (n != static_cast<ssize_t>(sizeof in) || (in.can_id & CAN_ERR_FLAG) != 0 || in.can_dlc > 8) {
      dropped_.fetch_add(1);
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
