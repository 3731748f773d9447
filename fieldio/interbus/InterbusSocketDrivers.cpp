#include "fieldio/interbus/InterbusSocketDrivers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/LastError.h"

namespace {

using platform::UnixSocket;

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

bool SendRecord(UnixSocket& socket, const void* data, size_t size) {
  return socket.Send(data, size, kAnswerBoundMs);
}

// Waits for one record within the bound; its bytes in record. False on time-out, end of
// stream, failure or a record longer than any this channel knows (last error set).
bool ReceiveRecord(UnixSocket& socket, std::vector<uint8_t>& record, bool alertable = true) {
  record.resize(kMaxRecord);
  const int64_t n = socket.Receive(record.data(), record.size(), kAnswerBoundMs, alertable);
  if (n < 0 || static_cast<size_t>(n) > record.size()) return false;
  record.resize(static_cast<size_t>(n));
  return true;
}

// One request and its answer. A failure, or an exit request while the answer is awaited,
// closes the channel: a late answer could otherwise be taken for the next request's.
bool Exchange(UnixSocket& socket, const std::vector<uint8_t>& request, std::vector<uint8_t>& answer,
              bool alertable = true) {
  struct Abandon {
    UnixSocket& socket;
    bool done = false;
    ~Abandon() {
      if (!done) socket.Shutdown();
    }
  } abandon{socket};
  abandon.done = SendRecord(socket, request.data(), request.size()) && ReceiveRecord(socket, answer, alertable);
  return abandon.done;
}

// Connects to the channel and says hello. Null when the channel cannot be reached (error:
// the system's code) or the service refuses (error: its status, ENOENT for an unknown
// device, EBUSY for one in use; EPROTO for an answer that is no status).
std::unique_ptr<UnixSocket> Connect(const std::string& path, const std::string& hello, uint32_t* error) {
  auto socket = UnixSocket::Connect(UnixSocket::Kind::SeqPacket, path);
  std::vector<uint8_t> status;
  if (!socket || !SendRecord(*socket, hello.data(), hello.size()) || !ReceiveRecord(*socket, status)) {
    if (error != nullptr) *error = platform::GetLastError();
    return nullptr;
  }
  if (status.size() != 1 || status[0] != 0) {
    if (error != nullptr) *error = status.size() == 1 ? status[0] : static_cast<uint32_t>(EPROTO);
    return nullptr;
  }
  return socket;
}

}  // namespace

// --- generation 3 ----------------------------------------------------------------------------

SocketGeneration3Driver::SocketGeneration3Driver(std::string socketPath) : socketPath_(std::move(socketPath)) {}

SocketGeneration3Driver::~SocketGeneration3Driver() = default;

bool SocketGeneration3Driver::Open(const std::string& deviceName, uint32_t* error) {
  Close();
  auto device = Connect(socketPath_, "G3 DEVICE " + deviceName, error);
  if (!device) return false;
  auto dti = Connect(socketPath_, "G3 DTI " + deviceName, error);
  if (!dti) return false;
  std::scoped_lock lock(deviceLock_, dtiLock_);
  device_ = std::move(device);
  dti_ = std::move(dti);
  return true;
}

void SocketGeneration3Driver::Close() {
  std::scoped_lock lock(deviceLock_, dtiLock_);
  if (device_) device_->Shutdown();
  if (dti_) dti_->Shutdown();
}

bool SocketGeneration3Driver::Write(const uint8_t* data, size_t size) {
  std::lock_guard lock(deviceLock_);
  return device_ && SendRecord(*device_, data, size);
}

bool SocketGeneration3Driver::WaitReadable(int64_t timeoutMs) {
  // Held while waiting so that Open never frees a socket that is being waited on.
  std::lock_guard lock(deviceLock_);
  if (!device_) return true;
  return platform::WaitOne(*device_, timeoutMs < 0 ? 0 : timeoutMs, true).status != platform::WaitStatus::Timeout;
}

int64_t SocketGeneration3Driver::Read(uint8_t* buffer, size_t capacity) {
  std::lock_guard lock(deviceLock_);
  if (!device_) return -1;
  // The record's full length even when it is longer than the buffer.
  const int64_t n = device_->TryReceive(buffer, capacity);
  return n == UnixSocket::kNothing ? 0 : n;
}

bool SocketGeneration3Driver::ReadDTI(uint8_t* data, uint16_t size, uint16_t* count) {
  *count = 0;
  std::lock_guard lock(dtiLock_);
  if (!dti_) return false;
  std::vector<uint8_t> request{1};
  PutU16(request, size);
  std::vector<uint8_t> answer;
  if (!Exchange(*dti_, request, answer)) return false;
  if (answer.size() < 3 || answer[0] != 0) return false;
  const uint16_t moved = U16(answer.data() + 1);
  if (moved > size || answer.size() != 3u + moved) return false;
  if (moved > 0) std::memcpy(data, answer.data() + 3, moved);
  *count = moved;
  return true;
}

bool SocketGeneration3Driver::WriteDTI(const uint8_t* data, uint16_t size, uint16_t* count) {
  *count = 0;
  std::lock_guard lock(dtiLock_);
  if (!dti_) return false;
  std::vector<uint8_t> request{2};
  PutU16(request, size);
  request.insert(request.end(), data, data + size);
  std::vector<uint8_t> answer;
  if (!Exchange(*dti_, request, answer)) return false;
  if (answer.size() != 3 || answer[0] != 0) return false;
  const uint16_t moved = U16(answer.data() + 1);
  if (moved > size) return false;
  *count = moved;
  return true;
}

// --- generation 4 ----------------------------------------------------------------------------

SocketGeneration4Driver::SocketGeneration4Driver(const std::string& socketPath)
    : socket_(Connect(socketPath, "DDI", nullptr)) {}

SocketGeneration4Driver::~SocketGeneration4Driver() = default;

bool SocketGeneration4Driver::Connected() const {
  std::lock_guard lock(lock_);
  return socket_ != nullptr;
}

bool SocketGeneration4Driver::Provides(std::string_view function) const {
  return function == "DDI_DevOpenNode" || function == "DDI_DevCloseNode" ||
         function == "DDI_DTI_WriteData" || function == "DDI_DTI_ReadData" ||
         function == "DDI_MXI_SndMessage" || function == "DDI_MXI_RcvMessage" ||
         function == "DDI_DTI_ReadWriteData" || function == "GetIBSDiagnostic";
}

uint32_t SocketGeneration4Driver::Call(uint8_t function, int32_t node, const std::vector<uint8_t>& payload,
                                       std::vector<uint8_t>* answerPayload, bool alertable) {
  std::vector<uint8_t> request{function};
  PutU32(request, static_cast<uint32_t>(node));
  request.insert(request.end(), payload.begin(), payload.end());
  std::vector<uint8_t> answer;
  std::lock_guard lock(lock_);
  if (!socket_) return kChannelFailed;
  if (!Exchange(*socket_, request, answer, alertable)) {
    socket_.reset();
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

// Not alertable: masters close their nodes while they end, also from destructors.
uint32_t SocketGeneration4Driver::DevCloseNode(int32_t node) { return Call(2, node, {}, nullptr, false); }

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
  // An empty answer has no buffer (data() may be null); memcpy from null is undefined.
  if (length > 0) std::memcpy(data, answer.data(), length);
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
  if (!answer.empty()) std::memcpy(buffer, answer.data(), answer.size());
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
