#include "fieldio/interbus/InterbusSocketDrivers.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/LastError.h"

namespace {

constexpr int64_t kAnswerBoundMs = 5000;
constexpr size_t kMaxRecord = 2048;

void PutU16(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

void PutU32(std::vector<uint8_t>& out, uint32_t value) {
  PutU16(out, value >> 16);
  PutU16(out, value & 0xFFFF);
}

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t U32(const uint8_t* p) {
  return (static_cast<uint32_t>(U16(p)) << 16) | U16(p + 2);
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Waits for one record within the bound; its bytes in record. False on time-out, end
// of stream or failure (last error set).
bool ReceiveRecord(int fd, std::vector<uint8_t>& record, int64_t boundMs) {
  pollfd p{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, static_cast<int>(boundMs));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) {
    platform::SetLastErrorFromErrno(ready == 0 ? ETIMEDOUT : errno);
    return false;
  }
  record.resize(kMaxRecord);
  const ssize_t n = ::recv(fd, record.data(), record.size(), MSG_TRUNC | MSG_DONTWAIT);
  if (n <= 0) {
    platform::SetLastErrorFromErrno(n == 0 ? ECONNRESET : errno);
    return false;
  }
  if (static_cast<size_t>(n) > record.size()) {
    platform::SetLastErrorFromErrno(EMSGSIZE);
    return false;
  }
  record.resize(static_cast<size_t>(n));
  return true;
}

bool SendRecord(int fd, const void* data, size_t size) {
  ssize_t n;
  do {
    n = ::send(fd, data, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(size)) {
    platform::SetLastErrorFromErrno(n < 0 ? errno : EIO);
    return false;
  }
  return true;
}

// Connects to the channel and says hello; the descriptor, or -1 with the last error set
// (ENOENT for an unknown device, EBUSY for one in use).
int Connect(const std::string& path, const std::string& hello) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    platform::SetLastErrorFromErrno(ENAMETOOLONG);
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    platform::SetLastErrorFromErrno(errno);
    return -1;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    platform::SetLastErrorFromErrno(errno);
    CloseFd(fd);
    return -1;
  }
  std::vector<uint8_t> status;
  if (!SendRecord(fd, hello.data(), hello.size()) || !ReceiveRecord(fd, status, kAnswerBoundMs)) {
    CloseFd(fd);
    return -1;
  }
  if (status.size() != 1 || status[0] != 0) {
    platform::SetLastErrorFromErrno(status.size() == 1 && status[0] != 0 ? status[0] : EPROTO);
    CloseFd(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// --- generation 3 ----------------------------------------------------------------------------

SocketGeneration3Driver::SocketGeneration3Driver(std::string socketPath) : socketPath_(std::move(socketPath)) {}

SocketGeneration3Driver::~SocketGeneration3Driver() { Close(); }

bool SocketGeneration3Driver::Open(const std::string& deviceName) {
  Close();
  const int device = Connect(socketPath_, "G3 DEVICE " + deviceName);
  if (device < 0) return false;
  const int dti = Connect(socketPath_, "G3 DTI " + deviceName);
  if (dti < 0) {
    ::close(device);
    return false;
  }
  std::scoped_lock lock(deviceLock_, dtiLock_);
  device_ = device;
  dti_ = dti;
  return true;
}

void SocketGeneration3Driver::Close() {
  std::scoped_lock lock(deviceLock_, dtiLock_);
  CloseFd(device_);
  CloseFd(dti_);
}

bool SocketGeneration3Driver::Write(const uint8_t* data, size_t size) {
  std::lock_guard lock(deviceLock_);
  if (device_ < 0) {
    platform::SetLastErrorFromErrno(EBADF);
    return false;
  }
  return SendRecord(device_, data, size);
}

bool SocketGeneration3Driver::WaitReadable(int64_t timeoutMs) {
  // Held while polling so that Close never frees a descriptor that is being polled.
  std::lock_guard lock(deviceLock_);
  if (device_ < 0) return true;
  pollfd p{device_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeoutMs < 0 ? 0 : timeoutMs)) != 0;
}

int64_t SocketGeneration3Driver::Read(uint8_t* buffer, size_t capacity) {
  std::lock_guard lock(deviceLock_);
  if (device_ < 0) {
    platform::SetLastErrorFromErrno(EBADF);
    return -1;
  }
  // MSG_TRUNC: the record's full length even when it is longer than the buffer.
  const ssize_t n = ::recv(device_, buffer, capacity, MSG_TRUNC | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  if (n <= 0) {
    platform::SetLastErrorFromErrno(n == 0 ? ECONNRESET : errno);
    return -1;
  }
  return n;
}

bool SocketGeneration3Driver::ReadDTI(uint8_t* data, uint16_t size, uint16_t* count) {
  *count = 0;
  std::lock_guard lock(dtiLock_);
  if (dti_ < 0) return false;
  std::vector<uint8_t> request{1};
  PutU16(request, size);
  std::vector<uint8_t> answer;
  if (!SendRecord(dti_, request.data(), request.size()) || !ReceiveRecord(dti_, answer, kAnswerBoundMs)) {
    CloseFd(dti_);
    return false;
  }
  if (answer.size() < 3 || answer[0] != 0) return false;
  const uint16_t moved = U16(answer.data() + 1);
  if (moved > size || answer.size() != 3u + moved) return false;
  std::memcpy(data, answer.data() + 3, moved);
  *count = moved;
  return true;
}

bool SocketGeneration3Driver::WriteDTI(const uint8_t* data, uint16_t size, uint16_t* count) {
  *count = 0;
  std::lock_guard lock(dtiLock_);
  if (dti_ < 0) return false;
  std::vector<uint8_t> request{2};
  PutU16(request, size);
  request.insert(request.end(), data, data + size);
  std::vector<uint8_t> answer;
  if (!SendRecord(dti_, request.data(), request.size()) || !ReceiveRecord(dti_, answer, kAnswerBoundMs)) {
    CloseFd(dti_);
    return false;
  }
  if (answer.size() != 3 || answer[0] != 0) return false;
  const uint16_t moved = U16(answer.data() + 1);
  if (moved > size) return false;
  *count = moved;
  return true;
}

// --- generation 4 ----------------------------------------------------------------------------

SocketGeneration4Driver::SocketGeneration4Driver(const std::string& socketPath)
    : fd_(Connect(socketPath, "DDI")) {}

SocketGeneration4Driver::~SocketGeneration4Driver() {
  std::lock_guard lock(lock_);
  CloseFd(fd_);
}

bool SocketGeneration4Driver::Connected() const {
  std::lock_guard lock(lock_);
  return fd_ >= 0;
}

bool SocketGeneration4Driver::Provides(std::string_view function) const {
  return function == "DDI_DevOpenNode" || function == "DDI_DevCloseNode" ||
         function == "DDI_DTI_WriteData" || function == "DDI_DTI_ReadData" ||
         function == "DDI_MXI_SndMessage" || function == "DDI_MXI_RcvMessage" ||
         function == "DDI_DTI_ReadWriteData" || function == "GetIBSDiagnostic";
}

uint32_t SocketGeneration4Driver::Call(uint8_t function, int32_t node, const std::vector<uint8_t>& payload,
                                       std::vector<uint8_t>* answerPayload) {
  std::vector<uint8_t> request{function};
  PutU32(request, static_cast<uint32_t>(node));
  request.insert(request.end(), payload.begin(), payload.end());
  std::vector<uint8_t> answer;
  std::lock_guard lock(lock_);
  if (fd_ < 0) return kChannelFailed;
  if (!SendRecord(fd_, request.data(), request.size()) || !ReceiveRecord(fd_, answer, kAnswerBoundMs)) {
    CloseFd(fd_);
    return kChannelFailed;
  }
  if (answer.size() < 5 || answer[0] != function) return kBadRequest;
  if (answerPayload != nullptr) answerPayload->assign(answer.begin() + 5, answer.end());
  return U32(answer.data() + 1);
}

uint32_t SocketGeneration4Driver::DevOpenNode(const std::string& name, int accessMode, int32_t* node) {
  std::vector<uint8_t> payload;
  PutU16(payload, static_cast<uint32_t>(accessMode));
  payload.insert(payload.end(), name.begin(), name.end());
  std::vector<uint8_t> answer;
  const uint32_t result = Call(1, 0, payload, &answer);
  if (result != kOk) return result;
  if (answer.size() != 4) return kBadRequest;
  *node = static_cast<int32_t>(U32(answer.data()));
  return kOk;
}

uint32_t SocketGeneration4Driver::DevCloseNode(int32_t node) { return Call(2, node, {}, nullptr); }

uint32_t SocketGeneration4Driver::DtiWriteData(int32_t node, const uint8_t* data, uint16_t length,
                                               uint16_t address) {
  std::vector<uint8_t> payload;
  PutU16(payload, address);
  payload.insert(payload.end(), data, data + length);
  return Call(3, node, payload, nullptr);
}

uint32_t SocketGeneration4Driver::DtiReadData(int32_t node, uint8_t* data, uint16_t length, uint16_t address) {
  std::vector<uint8_t> payload;
  PutU16(payload, address);
  PutU16(payload, length);
  std::vector<uint8_t> answer;
  const uint32_t result = Call(4, node, payload, &answer);
  if (result != kOk) return result;
  if (answer.size() != length) return kBadRequest;
  std::memcpy(data, answer.data(), length);
  return kOk;
}

uint32_t SocketGeneration4Driver::MxiSndMessage(int32_t node, const uint8_t* message, uint16_t length) {
  return Call(5, node, std::vector<uint8_t>(message, message + length), nullptr);
}

uint32_t SocketGeneration4Driver::MxiRcvMessage(int32_t node, uint8_t* buffer, uint16_t capacity,
                                                uint16_t* length) {
  *length = 0;
  std::vector<uint8_t> payload;
  PutU16(payload, capacity);
  std::vector<uint8_t> answer;
  const uint32_t result = Call(6, node, payload, &answer);
  if (result != kOk) return result;
  if (answer.size() > capacity) return kTooLong;
  std::memcpy(buffer, answer.data(), answer.size());
  *length = static_cast<uint16_t>(answer.size());
  return kOk;
}

uint32_t SocketGeneration4Driver::GetIBSDiagnostic(int32_t node, uint16_t* state) {
  std::vector<uint8_t> answer;
  const uint32_t result = Call(8, node, {}, &answer);
  if (result != kOk) return result;
  if (answer.size() < 2) return kBadRequest;
  *state = U16(answer.data());
  return kOk;
}

// --- the drivers of a machine ----------------------------------------------------------------

InterbusDrivers InterbusDrivers::OverSocket(const std::string& socketPath) {
  InterbusDrivers drivers;
  drivers.generation3 = [socketPath] { return std::make_unique<SocketGeneration3Driver>(socketPath); };
  drivers.generation4 = [socketPath](const std::string&) -> std::unique_ptr<Generation4Driver> {
    auto driver = std::make_unique<SocketGeneration4Driver>(socketPath);
    if (!driver->Connected()) return nullptr;
    return driver;
  };
  return drivers;
}

std::string InterbusDrivers::DefaultSocketPath() {
  const char* runDir = std::getenv("ORVIX_RUN_DIR");
  std::string dir = runDir != nullptr && *runDir != '\0' ? runDir : "/run/orvix";
  if (dir.back() != '/') dir += '/';
  return dir + "interbus.sock";
}
