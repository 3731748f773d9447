/*
 * Carries a serial line over an Interbus terminal: process-data words signal received data and
 * take control values, while the bytes themselves travel in PCP messages. Open must come first,
 * since it stores the communication reference that later messages carry. Fetch appends received
 * bytes to received_ and Take hands them to ReadData, so surplus bytes wait for the next call.
 * Fetch and SendData hold the PCP lock for one exchange at a time, which lets a reader and a
 * sender share the bus.
 */
#include "fieldio/interbus/IBComPort.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "app/Error.h"
#include "platform/Numbers.h"

namespace {

constexpr uint16_t kRead = 0x0081;
constexpr uint16_t kWrite = 0x0082;
constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();

}  // namespace

IBComPort::IBComPort(InterbusRef master, int32_t nodeIn, int32_t nodeOut, int32_t baudrate)
    : master_(std::move(master)),
      statusWord_(Interbus::GetWordAddress(master_.Get().get(), nodeIn, 1, Interbus::kInput)),
      controlWord_(Interbus::GetWordAddress(master_.Get().get(), nodeOut, 1, Interbus::kOutput)),
      cancelEvent_(platform::Event::Reset::Auto),
      baudrate_(baudrate) {}

IBComPort::~IBComPort() = default;

uint16_t IBComPort::BaudCode(int32_t baudrate) {
  if (baudrate == 9600) return 7;
  if (baudrate == 38400) return 9;
  return 8;
}

int32_t IBComPort::CommunicationReferenceOf(const std::string& portName) {
  std::string rest = portName;
  const size_t at = rest.find("PCP");
  if (at != std::string::npos) rest.erase(at, 3);
  return platform::WinAtoi(rest);
}

platform::WaitResult IBComPort::WaitForReadEvent() {
  return platform::WaitOne(cancelEvent_, platform::kInfinite, true);
}

bool IBComPort::Open(const std::string& name, bool withLog) {
  std::shared_ptr<Interbus> master = master_.Get();
  if (!master || !controlWord_.Bound()) return false;
  {
    // Both bytes and the update stay under one lock, so no other holder can send the outputs with
    // half the control word changed.
    std::lock_guard lock(master->AccessLock());
    controlWord_.Write(master.get(), 0, 0);
    controlWord_.Write(master.get(), 1, 0);
    master->UpdateOutputs();
  }
  SetPortName(name);
  if (withLog) log_.Open(PortName());
  const int32_t cr = CommunicationReferenceOf(PortName());
  communicationReference_ = cr;
  {
    std::lock_guard lock(Lock());
    for (int32_t index : {14, 16}) {
      if (master->PcpLoadCrlRequest(cr, 64, index) != 0 || master->PcpLoadCrlConfirmation(2500) != 0)
        throw Error(11, "pIb->PCP_LoadCRLLocRequest failed", Error::FATAL);
    }
    if (master->PcpInitiateRequest(cr) != 0 || master->PcpInitiateConfirmation(cr, initiateTimeout_) != 0)
      throw Error(11, "pIb->PCP_InitiateRequest failed", Error::FATAL);
  }
  Configure(*master);
  log_.Write("\n\nOpen Com-Port.\n");
  isOpen_ = true;
  return true;
}

// The third parameter is the length in bytes of what follows: ten words, so 20. Adding or removing
// a setting must change it too. The first of the ten is the baud code, 7 at 9600.
void IBComPort::Configure(Interbus& master) {
  std::lock_guard lock(Lock());
  const int32_t cr = communicationReference_.load();
  master.EnsurePcpConnection(cr);
  const IBMessage request(kWrite, {static_cast<uint16_t>(cr), kSerialConfiguration, 20, BaudCode(baudrate_), 1024,
                                   36, 0x0D0A, 2, 0, 0x1113, 0, 0, 0});
  if (master.SendMessage(request) != 0 || master.WaitConfirmation(10000) != 0)
    throw Error(2029, "Failure in 'IBComPort::InitComportSetting'", Error::DEBUG);
}

void IBComPort::Close() {
  log_.Write("Close Com-Port.\n");
  log_.Close();
  isOpen_ = false;
}

void IBComPort::ResetBuffer() {
  std::lock_guard lock(bufferLock_);
  received_.clear();
}

size_t IBComPort::Take(char* buffer, size_t count) {
  std::lock_guard lock(bufferLock_);
  const size_t n = std::min(count, received_.size());
  std::memcpy(buffer, received_.data(), n);
  received_.erase(0, n);
  return n;
}

bool IBComPort::DataWaiting(Interbus& master) {
  master.UpdateInputs();
  return (statusWord_.Read(&master, 1) & 0x01) != 0;
}

bool IBComPort::Fetch(int64_t deadlineMs) {
  std::shared_ptr<Interbus> master = master_.Get();
  if (!master || !statusWord_.Bound()) return false;
  while (!DataWaiting(*master)) {
    // The data flag does not signal the event, so it is polled between waits of at most 100 ms;
    // with 250 ms left they last about 100, 100 and 50. The flag is tested before the time, so a
    // time-out of 0 still fetches data already waiting.
    const int64_t left = deadlineMs == kNoDeadline ? 100 : deadlineMs - Interbus::NowMs();
    if (left <= 0) return false;
    if (platform::WaitOne(cancelEvent_, std::min<int64_t>(left, 100), true).status == platform::WaitStatus::Object) {
      log_.Write("cancel reading\n");
      return false;
    }
  }
  IBMessage reply;
  {
    std::lock_guard lock(Lock());
    const int32_t cr = communicationReference_.load();
    master->EnsurePcpConnection(cr);
    if (master->SendServiceMessage(IBMessage(kRead, {static_cast<uint16_t>(cr), kSerialData, 0})) != 0 ||
        master->ReceiveMessage(2000, reply) != 0)
      throw Error(2029, "Failure in IBComPort::ReadData", Error::DEBUG);
  }
  // As many bytes as the length word says and the message holds.
  const size_t words = reply.count > 3 ? reply.count - 3u : 0;
  // Data starts at the fourth parameter, two bytes a word. With count 5 and a length of 3 there
  // are 2 words, room for 4 bytes, and 3 are taken: both halves of the first word and the high
  // half of the second.
  const size_t bytes = std::min<size_t>(reply.Parameter(2) & 0xFF, 2 * words);
  std::lock_guard lock(bufferLock_);
  for (size_t i = 0; i < bytes; ++i) {
    const uint16_t word = reply.parameters[3 + i / 2];
    received_ += static_cast<char>(i % 2 == 0 ? word >> 8 : word & 0xFF);
  }
  return bytes > 0;
}

uint32_t IBComPort::ReadData(uint32_t count, char* buffer, int, uint32_t timeoutMs) {
  std::lock_guard lock(readLock_);
  const int64_t deadline =
      timeoutMs == kInfiniteTimeout ? kNoDeadline : Interbus::NowMs() + static_cast<int64_t>(timeoutMs);
  log_.Printf("start reading:\ttimeout: %d\n", static_cast<int>(timeoutMs));
  // If 10 bytes are asked for and 4 are buffered, a fetch bringing 8 lets Take copy 6 and leave 2
  // for the next call.
  size_t copied = Take(buffer, count);
  while (copied < count && Fetch(deadline)) copied += Take(buffer + copied, count - copied);
  if (copied > 0) log_.Write("read data:\t" + PortLog::DataText(buffer, copied) + "\n");
  return static_cast<uint32_t>(copied);
}

void IBComPort::CancelReadData() { cancelEvent_.Set(); }

bool IBComPort::SendData(const char* data, uint32_t count, uint32_t) {
  std::shared_ptr<Interbus> master = master_.Get();
  if (!master) return false;
  // Held across all pieces so that two senders cannot mix their data, while the PCP lock below is
  // released after each piece and lets a reader in between.
  std::lock_guard lock(sendLock_);
  log_.Write("Send Data:\t" + PortLog::DataText(data, count) + "\n");
  // The terminal takes at most 50 bytes a write: longer data goes in pieces.
  for (uint32_t sent = 0; sent < count;) {
    const uint32_t n = std::min<uint32_t>(count - sent, kMaxSendBytes);
    std::lock_guard pcp(Lock());
    const int32_t cr = communicationReference_.load();
    master->EnsurePcpConnection(cr);
    IBMessage request(kWrite, {static_cast<uint16_t>(cr), kSerialData, static_cast<uint16_t>(n)});
    // An odd count leaves the last low byte 0, but the length word keeps the true count: "ABC"
    // goes as 3, 0x4142, 0x4300. As 50 is even, only the last piece can be padded.
    for (uint32_t i = 0; i < n; i += 2) {
      const uint8_t high = static_cast<uint8_t>(data[sent + i]);
      const uint8_t low = i + 1 < n ? static_cast<uint8_t>(data[sent + i + 1]) : 0;
      request.Append(static_cast<uint16_t>((high << 8) | low));
    }
    if (master->SendMessage(request) != 0 || master->WaitConfirmation(5000) != 0)
      throw Error(2029, "Failure in IBComPort::SendData", Error::DEBUG);
    sent += n;
  }
  return true;
}

bool IBComPort::ClearBuffers() {
  ResetBuffer();
  std::shared_ptr<Interbus> master = master_.Get();
  if (!master) return false;
  // Fetch adds what the terminal holds to received_, so the buffer has to be emptied again
  // afterwards.
  if (statusWord_.Bound() && DataWaiting(*master)) {
    Fetch(Interbus::NowMs() + 100);
    ResetBuffer();
  }
  std::lock_guard lock(master->AccessLock());
  controlWord_.Write(master.get(), 0, static_cast<uint8_t>(kControlClear));
  controlWord_.Write(master.get(), 1, 0);
  master->UpdateOutputs();
  return true;
}
