#include "sim/interbus/InterbusControllerSim.h"

#include <algorithm>
#include <cstring>

#include "platform/Clock.h"
#include "platform/LastError.h"

namespace interbus_sim {

namespace {

// Connections beside the wake event and the listener within one wait.
constexpr size_t kMaxConnections = 62;

bool ValidIndex(int index) { return index >= 0 && index < static_cast<int>(kImageBytes); }

}  // namespace

struct InterbusControllerSim::Connection {
  enum class Kind { Hello, Device, Dti, Ddi };
  std::unique_ptr<platform::UnixSocket> socket;
  Kind kind = Kind::Hello;
  std::vector<uint32_t> nodes;  // DDI nodes opened on this connection
};

InterbusControllerSim::InterbusControllerSim(const Options& options) : options_(options) {}

std::unique_ptr<InterbusControllerSim> InterbusControllerSim::Start(const Options& options,
                                                                    std::string* error) {
  std::unique_ptr<InterbusControllerSim> sim(new InterbusControllerSim(options));
  // A stale socket file of an earlier run is taken over; any other file stays.
  sim->listener_ = platform::UnixSocket::Bind(platform::UnixSocket::Kind::SeqPacket, options.socketPath, 0600, 16);
  if (!sim->listener_) {
    if (error != nullptr) *error = "bind " + options.socketPath + ": " + platform::SystemErrorText(platform::GetLastError());
    return nullptr;
  }
  sim->thread_ = std::thread([raw = sim.get()] { raw->Serve(); });
  return sim;
}

InterbusControllerSim::~InterbusControllerSim() {
  stop_ = true;
  wake_.Set();
  if (thread_.joinable()) thread_.join();
  connections_.clear();
  listener_.reset();  // removes the socket file while it is still ours
}

std::string InterbusControllerSim::DataNodeName() const {
  return std::string("IBB") + options_.board + "N" + options_.node + "_D";
}

std::string InterbusControllerSim::MailboxNodeName() const {
  return std::string("IBB") + options_.board + "N" + options_.node + "_M";
}

// --- service thread ----------------------------------------------------------------------

void InterbusControllerSim::Serve() {
  std::vector<uint8_t> buffer(kMaxRecord + 1);
  while (!stop_) {
    std::vector<platform::Waitable*> objects{&wake_, listener_.get()};
    std::vector<Connection*> polled;
    {
      std::lock_guard lock(mutex_);
      for (auto& connection : connections_) {
        objects.push_back(connection->socket.get());
        polled.push_back(connection.get());
      }
    }
    const platform::WaitResult r = platform::WaitAny(objects, platform::kInfinite, false);
    if (r.status == platform::WaitStatus::Failed || stop_) return;
    if (r.status != platform::WaitStatus::Object) continue;
    if (r.index == 1) {
      auto socket = listener_->Accept(0, false);
      if (!socket) continue;
      std::lock_guard lock(mutex_);
      if (connections_.size() >= kMaxConnections) continue;  // refused: closed at once
      auto connection = std::make_unique<Connection>();
      connection->socket = std::move(socket);
      connections_.push_back(std::move(connection));
      continue;
    }
    Connection& connection = *polled[r.index - 2];
    const int64_t n = connection.socket->TryReceive(buffer.data(), kMaxRecord);
    if (n == platform::UnixSocket::kNothing) continue;
    std::lock_guard lock(mutex_);
    if (n < 0) {
      CloseConnection(connection);  // the peer's end or a failure
      continue;
    }
    // A record longer than any this channel knows is dropped whole.
    if (static_cast<size_t>(n) > kMaxRecord) continue;
    HandleRecord(connection, buffer.data(), static_cast<size_t>(n));
  }
}

void InterbusControllerSim::CloseConnection(Connection& connection) {
  if (connection.kind == Connection::Kind::Device) deviceOpen_ = false;
  for (uint32_t node : connection.nodes) nodes_.erase(node);
  connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                    [&](const std::unique_ptr<Connection>& c) { return c.get() == &connection; }),
                     connections_.end());
}

void InterbusControllerSim::Send(platform::UnixSocket& socket, const std::vector<uint8_t>& record) {
  // The peer reads its answers at once; a full socket means it is gone or stuck, and
  // the simulation must not stall on it.
  socket.Send(record.data(), record.size(), 0);
}

void InterbusControllerSim::HandleRecord(Connection& connection, const uint8_t* data, size_t size) {
  switch (connection.kind) {
    case Connection::Kind::Hello:
      HandleHello(connection, std::string(reinterpret_cast<const char*>(data), size));
      break;
    case Connection::Kind::Device:
      HandleCommandWord(connection, data, size);
      break;
    case Connection::Kind::Dti:
      HandleDti(connection, data, size);
      break;
    case Connection::Kind::Ddi:
      HandleDdi(connection, data, size);
      break;
  }
}

void InterbusControllerSim::HandleHello(Connection& connection, const std::string& hello) {
  uint8_t status = kHelloInvalid;
  const std::string device = "G3 DEVICE ", dti = "G3 DTI ";
  if (hello == "DDI") {
    connection.kind = Connection::Kind::Ddi;
    status = kHelloOk;
  } else if (hello.rfind(device, 0) == 0) {
    if (hello.substr(device.size()) != options_.generation3Device) {
      status = kHelloNoDevice;
    } else if (deviceOpen_) {
      status = kHelloBusy;
    } else {
      deviceOpen_ = true;
      connection.kind = Connection::Kind::Device;
      status = kHelloOk;
    }
  } else if (hello.rfind(dti, 0) == 0) {
    if (hello.substr(dti.size()) != options_.generation3Device) {
      status = kHelloNoDevice;
    } else {
      connection.kind = Connection::Kind::Dti;
      status = kHelloOk;
    }
  }
  Send(*connection.socket, {status});
  if (connection.kind == Connection::Kind::Device) {
    for (const auto& record : injectedDeviceRecords_) Send(*connection.socket, record);
    injectedDeviceRecords_.clear();
  }
}

// --- generation 3 --------------------------------------------------------------------------

void InterbusControllerSim::HandleCommandWord(Connection& connection, const uint8_t* data, size_t size) {
  if (size != 2) return;  // the device takes whole command words only
  const uint16_t command = GetU16(data);
  generation3Commands_.push_back(command);
  uint16_t reply = 0;
  switch (command) {
    case 0x004A:
      running_ = false;
      reply = 0x00D8;
      break;
    case 0x004C:
      configured_ = true;
      reply = 0x004C;
      break;
    case 0x004E:
      reply = 0x00E2;
      break;
    case 0x0023:
      reply = 0x00CA;
      break;
    case 0x0001:
      running_ = true;
      reply = 0x0088;
      break;
    case 0x0002:
      running_ = false;
      reply = 0x004A;
      break;
    default:
      return;
  }
  if (generation3Silent_.count(command) != 0) return;
  std::vector<uint8_t> record;
  PutU16(record, reply);
  Send(*connection.socket, record);
}

void InterbusControllerSim::HandleDti(Connection& connection, const uint8_t* data, size_t size) {
  std::vector<uint8_t> answer;
  if (size < 3) {
    answer.push_back(kHelloInvalid);
    PutU16(answer, 0);
    Send(*connection.socket, answer);
    return;
  }
  const uint8_t op = data[0];
  const size_t length = GetU16(data + 1);
  if (transferFailure_) {
    answer.push_back(5);
    PutU16(answer, 0);
  } else if (op == kDtiRead && size == 3) {
    RefreshInputs();
    ++inputReads_;
    size_t count = std::min(length, kImageBytes);
    if (transferCount_ >= 0) count = static_cast<size_t>(transferCount_);
    answer.push_back(0);
    PutU16(answer, static_cast<uint16_t>(count));
    for (size_t i = 0; i < count; ++i) answer.push_back(i < kImageBytes ? inputs_[i] : 0);
  } else if (op == kDtiWrite && size == 3 + length) {
    const size_t count = std::min(length, kImageBytes);
    std::copy(data + 3, data + 3 + count, outputs_.begin());
    ++outputWrites_;
    OutputsChanged();
    answer.push_back(0);
    PutU16(answer, static_cast<uint16_t>(transferCount_ >= 0 ? transferCount_ : static_cast<int>(count)));
  } else {
    answer.push_back(kHelloInvalid);
    PutU16(answer, 0);
  }
  Send(*connection.socket, answer);
}

// --- generation 4 --------------------------------------------------------------------------

void InterbusControllerSim::HandleDdi(Connection& connection, const uint8_t* data, size_t size) {
  std::vector<uint8_t> answer;
  uint32_t result = kDdiOk;
  std::vector<uint8_t> payload;
  const uint8_t function = size >= 1 ? data[0] : 0;
  if (size < 5) {
    result = kDdiBadRequest;
  } else {
    const uint32_t node = GetU32(data + 1);
    const uint8_t* body = data + 5;
    const size_t bodySize = size - 5;
    const auto found = nodes_.find(node);
    const bool known = found != nodes_.end();
    const bool mailbox = known && found->second;
    switch (function) {
      case kOpenNode: {
        if (bodySize < 2) {
          result = kDdiBadRequest;
          break;
        }
        const uint16_t mode = GetU16(body);
        const std::string name(reinterpret_cast<const char*>(body + 2), bodySize - 2);
        if (name != DataNodeName() && name != MailboxNodeName()) {
          result = kDdiUnknownNode;
        } else if (mode != 3) {
          result = kDdiAccessMode;
        } else {
          const uint32_t handle = nextNode_++;
          nodes_[handle] = name == MailboxNodeName();
          connection.nodes.push_back(handle);
          openedNodes_.push_back(name);
          PutU32(payload, handle);
        }
        break;
      }
      case kCloseNode:
        if (!known) {
          result = kDdiInvalidHandle;
        } else {
          nodes_.erase(found);
          connection.nodes.erase(std::remove(connection.nodes.begin(), connection.nodes.end(), node),
                                 connection.nodes.end());
        }
        break;
      case kWriteData: {
        if (!known || mailbox) {
          result = kDdiInvalidHandle;
          break;
        }
        if (bodySize < 2) {
          result = kDdiBadRequest;
          break;
        }
        const size_t address = GetU16(body);
        const size_t count = bodySize - 2;
        if (address + count > kImageBytes) {
          result = kDdiRange;
        } else if (transferFailure_) {
          result = kDdiRange;
        } else {
          std::copy(body + 2, body + 2 + count, outputs_.begin() + static_cast<std::ptrdiff_t>(address));
          ++outputWrites_;
          OutputsChanged();
        }
        break;
      }
      case kReadData: {
        if (!known || mailbox) {
          result = kDdiInvalidHandle;
          break;
        }
        if (bodySize != 4) {
          result = kDdiBadRequest;
          break;
        }
        const size_t address = GetU16(body);
        const size_t length = GetU16(body + 2);
        if (address + length > kImageBytes) {
          result = kDdiRange;
        } else if (transferFailure_) {
          result = kDdiRange;
        } else {
          RefreshInputs();
          ++inputReads_;
          const size_t count = transferCount_ >= 0 ? static_cast<size_t>(transferCount_) : length;
          for (size_t i = 0; i < count; ++i)
            payload.push_back(address + i < kImageBytes ? inputs_[address + i] : 0);
        }
        break;
      }
      case kSendMessage:
        if (!known || !mailbox)
          result = kDdiInvalidHandle;
        else if (bodySize < 4 || GetU16(body + 2) > kMaxMessageParameters ||
                 4 + 2 * static_cast<size_t>(GetU16(body + 2)) > bodySize)
          result = kDdiBadRequest;
        else
          HandleMailbox(body, bodySize);
        break;
      case kReceiveMessage: {
        if (!known || !mailbox) {
          result = kDdiInvalidHandle;
          break;
        }
        if (bodySize != 2) {
          result = kDdiBadRequest;
          break;
        }
        const size_t capacity = GetU16(body);
        if (mailbox_.empty()) {
          result = kDdiNoMessage;
        } else if (mailbox_.front().size() > capacity) {
          // Lost, as on the board: a message that does not fit must not block the queue.
          mailbox_.erase(mailbox_.begin());
          result = kDdiTooLong;
        } else {
          payload = std::move(mailbox_.front());
          mailbox_.erase(mailbox_.begin());
        }
        break;
      }
      case kDiagnostic:
        if (!known) {
          result = kDdiInvalidHandle;
        } else {
          PutU16(payload, StateWord());
          PutU16(payload, 0);
        }
        break;
      default:
        result = kDdiNotSupported;
        break;
    }
  }
  answer.push_back(function);
  PutU32(answer, result);
  answer.insert(answer.end(), payload.begin(), payload.end());
  Send(*connection.socket, answer);
}

void InterbusControllerSim::HandleMailbox(const uint8_t* data, size_t size) {
  (void)size;  // checked by the caller
  Message request;
  request.code = GetU16(data);
  const size_t count = GetU16(data + 2);
  for (size_t i = 0; i < count; ++i) request.parameters.push_back(GetU16(data + 4 + 2 * i));
  mailboxRequests_.push_back(request);
  const std::vector<uint16_t>& p = request.parameters;
  switch (request.code) {
    case 0x1303:
      running_ = false;
      configured_ = false;
      Confirm(request.code, {});
      return;
    case 0x0760:
      Confirm(request.code, {0});
      return;
    case 0x0710:
      configured_ = true;
      Confirm(request.code, {0});
      return;
    case 0x0701:
      if (running_) {
        Confirm(request.code, {0x0A02, 0x0080});
      } else if (!configured_) {
        Confirm(request.code, {0x0A51, 0});
      } else {
        running_ = true;
        Confirm(request.code, {0});
      }
      return;
    case 0x0702:
      running_ = false;
      Confirm(request.code, {0});
      return;
    case 0x0316:
      Confirm(request.code, DiagnosticList());
      return;
    case 0x0264:
    case 0x008B:
    case 0x0081:
    case 0x0082: {
      const size_t crAt = request.code == 0x0264 ? 2 : 0;
      const int cr = crAt < p.size() ? p[crAt] : -1;
      std::shared_ptr<SimPcpDevice> device = PcpDevice(cr);
      if (!device) {
        if (request.code == 0x0264)
          Confirm(request.code, {SimPcpDevice::kRefused});
        else
          Confirm(request.code, {static_cast<uint16_t>(cr), SimPcpDevice::kRefused});
        return;
      }
      std::optional<std::vector<uint16_t>> answer = device->HandleRequest(request.code, p);
      if (answer) Confirm(request.code, std::move(*answer));
      return;
    }
    default:
      Confirm(request.code, {0x0A01});
      return;
  }
}

void InterbusControllerSim::Confirm(uint16_t requestCode, std::vector<uint16_t> parameters) {
  if (silent_.count(requestCode) != 0) return;
  const auto override = confirmations_.find(requestCode);
  if (override != confirmations_.end()) parameters = override->second;
  std::vector<uint8_t> message;
  PutU16(message, static_cast<uint16_t>(requestCode | 0x8000));
  PutU16(message, static_cast<uint16_t>(parameters.size()));
  for (uint16_t parameter : parameters) PutU16(message, parameter);
  mailbox_.push_back(std::move(message));
}

std::vector<uint16_t> InterbusControllerSim::DiagnosticList() const {
  if (diagnosticUnavailable_) return {0, 0, 0x0BDF};
  std::vector<uint16_t> list{0, 0, 0, static_cast<uint16_t>(busFaults_.size())};
  for (const auto& [id, address] : busFaults_) {
    list.push_back(id);
    list.push_back(address);
  }
  return list;
}

std::shared_ptr<SimPcpDevice> InterbusControllerSim::PcpDevice(int cr) const {
  const auto found = pcpDevices_.find(cr);
  if (found == pcpDevices_.end() || lostDevices_.count(cr) != 0) return nullptr;
  return found->second;
}

namespace {
template <class Device>
std::shared_ptr<Device> Hosted(const std::map<int, std::shared_ptr<Device>>& devices, int address) {
  const auto found = devices.find(address);
  return found == devices.end() ? nullptr : found->second;
}
}  // namespace

std::shared_ptr<SimServoDrive> InterbusControllerSim::ServoDrive(int nodeIn) const {
  std::lock_guard lock(mutex_);
  return Hosted(servos_, nodeIn);
}

std::shared_ptr<SimEcoDrive> InterbusControllerSim::EcoDrive(int communicationReference) const {
  std::lock_guard lock(mutex_);
  return Hosted(ecoDrives_, communicationReference);
}

std::shared_ptr<SimPcpTerminal> InterbusControllerSim::PcpTerminal(int communicationReference) const {
  std::lock_guard lock(mutex_);
  return Hosted(terminals_, communicationReference);
}

void InterbusControllerSim::SetDeviceLost(int communicationReference, bool lost) {
  std::lock_guard lock(mutex_);
  if (lost)
    lostDevices_.insert(communicationReference);
  else
    lostDevices_.erase(communicationReference);
}

uint16_t InterbusControllerSim::StateWord() const {
  return static_cast<uint16_t>((running_ ? kStateRun : 0) | (configured_ ? kStateActive : 0) |
                               (errorBits_ & kStateErrorBits));
}

void InterbusControllerSim::RefreshInputs() {
  const int64_t now = platform::WaitClock().NowMs();
  for (const auto& device : devices_) device->UpdateInputs(inputs_.data(), now);
}

void InterbusControllerSim::OutputsChanged() {
  const int64_t now = platform::WaitClock().NowMs();
  for (const auto& device : devices_) device->OnOutputs(outputs_.data(), now);
}

// --- public operations -----------------------------------------------------------------------

void InterbusControllerSim::SetInputByte(int index, uint8_t value) {
  std::lock_guard lock(mutex_);
  if (ValidIndex(index)) inputs_[static_cast<size_t>(index)] = value;
}

void InterbusControllerSim::SetInputBit(int index, int bit, bool on) {
  std::lock_guard lock(mutex_);
  if (!ValidIndex(index) || bit < 0 || bit > 7) return;
  uint8_t& byte = inputs_[static_cast<size_t>(index)];
  byte = static_cast<uint8_t>(on ? (byte | (1u << bit)) : (byte & ~(1u << bit)));
}

void InterbusControllerSim::SetInputWord(int word, uint16_t value) {
  std::lock_guard lock(mutex_);
  if (!ValidIndex(2 * word + 1) || word < 0) return;
  inputs_[static_cast<size_t>(2 * word)] = static_cast<uint8_t>(value >> 8);
  inputs_[static_cast<size_t>(2 * word + 1)] = static_cast<uint8_t>(value);
}

uint8_t InterbusControllerSim::InputByte(int index) const {
  std::lock_guard lock(mutex_);
  return ValidIndex(index) ? inputs_[static_cast<size_t>(index)] : 0;
}

uint8_t InterbusControllerSim::OutputByte(int index) const {
  std::lock_guard lock(mutex_);
  return ValidIndex(index) ? outputs_[static_cast<size_t>(index)] : 0;
}

uint16_t InterbusControllerSim::OutputWord(int word) const {
  std::lock_guard lock(mutex_);
  if (word < 0 || !ValidIndex(2 * word + 1)) return 0;
  return static_cast<uint16_t>((outputs_[static_cast<size_t>(2 * word)] << 8) |
                               outputs_[static_cast<size_t>(2 * word + 1)]);
}

std::array<uint8_t, kImageBytes> InterbusControllerSim::Outputs() const {
  std::lock_guard lock(mutex_);
  return outputs_;
}

std::shared_ptr<SimServoDrive> InterbusControllerSim::AddServoDrive(int nodeIn, int nodeOut) {
  auto drive = std::make_shared<SimServoDrive>(nodeIn, nodeOut);
  std::lock_guard lock(mutex_);
  devices_.push_back(drive);
  servos_[nodeIn] = drive;
  return drive;
}

void InterbusControllerSim::AddDevice(std::shared_ptr<SimBusDevice> device) {
  if (!device) return;
  std::lock_guard lock(mutex_);
  devices_.push_back(std::move(device));
}

std::shared_ptr<SimEcoDrive> InterbusControllerSim::AddEcoDrive(int communicationReference) {
  auto drive = std::make_shared<SimEcoDrive>(communicationReference);
  std::lock_guard lock(mutex_);
  devices_.push_back(drive);
  pcpDevices_[communicationReference] = drive;
  ecoDrives_[communicationReference] = drive;
  return drive;
}

std::shared_ptr<SimPcpTerminal> InterbusControllerSim::AddPcpTerminal(int communicationReference, int nodeIn,
                                                                      int nodeOut) {
  auto terminal = std::make_shared<SimPcpTerminal>(communicationReference, nodeIn, nodeOut);
  std::lock_guard lock(mutex_);
  devices_.push_back(terminal);
  pcpDevices_[communicationReference] = terminal;
  terminals_[communicationReference] = terminal;
  return terminal;
}

std::vector<uint16_t> InterbusControllerSim::Generation3Commands() const {
  std::lock_guard lock(mutex_);
  return generation3Commands_;
}

std::vector<InterbusControllerSim::Message> InterbusControllerSim::MailboxRequests() const {
  std::lock_guard lock(mutex_);
  return mailboxRequests_;
}

std::vector<InterbusControllerSim::Message> InterbusControllerSim::MailboxRequests(uint16_t code) const {
  std::lock_guard lock(mutex_);
  std::vector<Message> found;
  for (const Message& m : mailboxRequests_)
    if (m.code == code) found.push_back(m);
  return found;
}

uint64_t InterbusControllerSim::InputReads() const {
  std::lock_guard lock(mutex_);
  return inputReads_;
}

uint64_t InterbusControllerSim::OutputWrites() const {
  std::lock_guard lock(mutex_);
  return outputWrites_;
}

std::vector<std::string> InterbusControllerSim::OpenedNodes() const {
  std::lock_guard lock(mutex_);
  return openedNodes_;
}

int InterbusControllerSim::OpenNodeCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(nodes_.size());
}

bool InterbusControllerSim::DeviceOpen() const {
  std::lock_guard lock(mutex_);
  return deviceOpen_;
}

int InterbusControllerSim::ConnectionCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(connections_.size());
}

void InterbusControllerSim::ClearRecords() {
  std::lock_guard lock(mutex_);
  generation3Commands_.clear();
  mailboxRequests_.clear();
  openedNodes_.clear();
  inputReads_ = outputWrites_ = 0;
}

bool InterbusControllerSim::Running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool InterbusControllerSim::Configured() const {
  std::lock_guard lock(mutex_);
  return configured_;
}

void InterbusControllerSim::SetRunning(bool running) {
  std::lock_guard lock(mutex_);
  running_ = running;
}

void InterbusControllerSim::SetConfigured(bool configured) {
  std::lock_guard lock(mutex_);
  configured_ = configured;
}

void InterbusControllerSim::SetErrorBits(uint16_t bits) {
  std::lock_guard lock(mutex_);
  errorBits_ = bits;
}

void InterbusControllerSim::SetBusFaults(std::vector<std::pair<uint16_t, uint16_t>> faults) {
  std::lock_guard lock(mutex_);
  busFaults_ = std::move(faults);
}

void InterbusControllerSim::SetDiagnosticListUnavailable(bool unavailable) {
  std::lock_guard lock(mutex_);
  diagnosticUnavailable_ = unavailable;
}

void InterbusControllerSim::SetConfirmation(uint16_t requestCode, std::vector<uint16_t> parameters) {
  std::lock_guard lock(mutex_);
  confirmations_[requestCode] = std::move(parameters);
}

void InterbusControllerSim::ClearConfirmation(uint16_t requestCode) {
  std::lock_guard lock(mutex_);
  confirmations_.erase(requestCode);
}

void InterbusControllerSim::SetSilent(uint16_t requestCode, bool silent) {
  std::lock_guard lock(mutex_);
  if (silent)
    silent_.insert(requestCode);
  else
    silent_.erase(requestCode);
}

void InterbusControllerSim::SetGeneration3Silent(uint16_t command, bool silent) {
  std::lock_guard lock(mutex_);
  if (silent)
    generation3Silent_.insert(command);
  else
    generation3Silent_.erase(command);
}

void InterbusControllerSim::InjectGeneration3Record(std::vector<uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  for (auto& connection : connections_) {
    if (connection->kind == Connection::Kind::Device) {
      Send(*connection->socket, bytes);
      return;
    }
  }
  injectedDeviceRecords_.push_back(std::move(bytes));
}

void InterbusControllerSim::InjectMailboxRecord(std::vector<uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  mailbox_.push_back(std::move(bytes));
}

void InterbusControllerSim::SetTransferCount(int count) {
  std::lock_guard lock(mutex_);
  transferCount_ = count;
}

void InterbusControllerSim::SetTransferFailure(bool fail) {
  std::lock_guard lock(mutex_);
  transferFailure_ = fail;
}

}  // namespace interbus_sim
