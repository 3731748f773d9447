/*
 * Carries a port's byte stream over a gateway link, with a queue between the gateway's receives
 * and the caller's reads. Open reads one LAN's settings from the registry, connects the link and
 * only then marks the port open. ReadData alternates between taking queued bytes and ReceiveText,
 * which polls the link and appends to the queue. Close clears the open flag before it disconnects,
 * and a waiting read ends when it next checks that flag. The queue has its own mutex, which is not
 * held during gateway calls.
 */
#include "fieldio/serial/FmtComPort.h"

#include <algorithm>
#include <cerrno>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "fieldio/serial/SerialGatewayClient.h"
#include "platform/Socket.h"

namespace {


// Returns the stored port if it is 1 to 65535; otherwise stores and returns the fallback. Only a
// value that is present but out of range is reported. The range is checked before the cast,
// because 70000 would otherwise wrap to 4464.
uint16_t ReadPort(RegistryAccess& registry, const std::string& key, const char* name, uint16_t fallback) {
  uint32_t value = 0;
  const bool present = registry.ReadDword(key, name, value, true);
  if (present && value >= 1 && value <= 65535) return static_cast<uint16_t>(value);
  if (present) Error(702, key + name, Error::WARNING);
  registry.WriteDword(key, name, fallback);
  return fallback;
}

}  // namespace

FmtComPort::FmtComPort() : FmtComPort(std::make_unique<SerialGatewayClient>()) {}

// With automatic reset one cancel ends one wait, and a cancel set while nobody waits is kept for
// the next wait.
FmtComPort::FmtComPort(std::unique_ptr<SerialGatewayLink> gateway)
    : gateway_(std::move(gateway)), cancelEvent_(platform::Event::Reset::Auto) {}

FmtComPort::~FmtComPort() { Close(); }

// Waits on the same event as ReadData, so a single CancelReadData wakes either this call or a
// read, not both.
platform::WaitResult FmtComPort::WaitForReadEvent() {
  return platform::WaitOne(cancelEvent_, platform::kInfinite, true);
}

std::string FmtComPort::Address() const { return address_; }

void FmtComPort::ReadLanSettings(const std::string& lan) {
  const std::string key = std::string(kKey) + lan + "\\";
  const std::string fallback = lan == "ETH1" ? "127.0.0.11" : "127.0.0.12";
  RegistryAccess registry;
  std::string address;
  const bool present = registry.ReadString(key, "IP-Address", address, true);
  if (!present || !platform::IsIPv4Address(address)) {
    if (present) Error(702, key + "IP-Address", Error::WARNING);
    address = fallback;
    registry.WriteString(key, "IP-Address", address);
  }
  address_ = address;
  sendPort_ = ReadPort(registry, key, "SendPort", SerialGatewayClient::kSendPort);
  receivePort_ = ReadPort(registry, key, "ReceivePort", SerialGatewayClient::kReceivePort);
}

bool FmtComPort::Open(const std::string& name, bool withLog) {
  if (IsOpen()) Close();
  SetPortName(name);
  if (withLog) log_.Open(PortName());
  // Cleared so that a name without a LAN cannot reuse the address of an earlier Open; the empty
  // address becomes EINVAL below.
  address_.clear();
  sendPort_ = receivePort_ = 0;
  if (PortName().find("ETH1") != std::string::npos) {
    ReadLanSettings("ETH1");
  } else if (PortName().find("ETH2") != std::string::npos) {
    ReadLanSettings("ETH2");
  } else {
    // Only reports; control goes on to the connect step, so a wrong name yields both a 301 and a
    // 305.
    Error(301, "Wrong Port Name", Error::FATAL);
  }
  const int32_t result = address_.empty() ? EINVAL : gateway_->Connect(address_, sendPort_, receivePort_);
  if (result != 0) {
    // A half-made connection must not stay behind a port that reports failure.
    gateway_->Disconnect();
    Error(305, "Could not connect to Focus Controller", Error::FATAL, static_cast<uint32_t>(result));
    return false;
  }
  // Done before the port counts as open, so a read cannot return bytes left from an earlier
  // connection.
  ClearBuffers();
  open_.store(true);
  return true;
}

void FmtComPort::Close() {
  // The exchange lets only one of several Close calls disconnect, and makes the destructor's Close
  // harmless after an explicit one.
  if (open_.exchange(false)) gateway_->Disconnect();
  log_.Close();
  ClearBuffers();
}

bool FmtComPort::IsOpen() const { return open_.load(); }

void FmtComPort::CancelReadData() { cancelEvent_.Set(); }

bool FmtComPort::ClearBuffers() {
  std::lock_guard<std::mutex> lock(queueMutex_);
  queue_.clear();
  return true;
}

bool FmtComPort::SendData(const char* data, uint32_t count, uint32_t /*timeoutMs*/) {
  if (!IsOpen()) return false;
  const std::string_view bytes(data, data != nullptr ? count : 0);
  if (gateway_->Send(bytes) != 0) return false;
  log_.Write("wrote data:\t" + PortLog::DataText(bytes.data(), bytes.size()) + "\n");
  return true;
}

// Moves queued bytes to buffer + placed and returns the new total. REQUIRES: placed <= count, as
// the subtraction is unsigned. With 100 bytes queued and count 30, it takes 30 and leaves 70.
uint32_t FmtComPort::TakeQueued(char* buffer, uint32_t placed, uint32_t count) {
  std::lock_guard<std::mutex> lock(queueMutex_);
  const size_t take = std::min<size_t>(queue_.size(), count - placed);
  queue_.copy(buffer + placed, take);
  queue_.erase(0, take);
  return placed + static_cast<uint32_t>(take);
}

uint32_t FmtComPort::ReadData(uint32_t count, char* buffer, int /*channel*/, uint32_t timeoutMs) {
  if (!IsOpen() || buffer == nullptr || count == 0) return 0;
  const platform::Deadline deadline(timeoutMs == kInfiniteTimeout ? platform::kInfinite : int64_t{timeoutMs});
  if (timeoutMs != 0) log_.Printf("start reading:\ttimeout %u\n", timeoutMs);

  uint32_t placed = TakeQueued(buffer, 0, count);
  if (placed == count) {
    log_.Write("read data:\t" + PortLog::DataText(buffer, count) + "\n");
    return count;
  }
  while (placed < count && ReceiveText(deadline)) placed = TakeQueued(buffer, placed, count);
  log_.Printf("read %u bytes data:\t\n", placed);
  return placed;
}

bool FmtComPort::ReceiveText(const platform::Deadline& deadline) {
  const int64_t start = platform::WaitClock().NowMs();
  std::string text;
  for (;;) {
    if (!IsOpen()) return false;
    // Checked before the gateway is asked, so a time-out of 0 ends here without a receive.
    if (deadline.Expired()) return false;
    const int32_t result = gateway_->Receive(text);
    // Received text wins over a pending cancel, which stays set for a later wait.
    if (!text.empty()) break;
    // No text: a cancel ends the read. A failed gateway returns at once, so its poll
    // period is waited here instead of spinning until the read's time-out.
    const int64_t waitMs = deadline.RemainingMs(result == 0 ? 0 : SerialGatewayLink::kReceiveWaitMs);
    if (platform::WaitOne(cancelEvent_, waitMs, true).status == platform::WaitStatus::Object) {
      log_.Write("cancel reading\n");
      return false;
    }
  }
  {
    // The whole text is queued even if the read wants less; TakeQueued leaves the rest for the
    // next ReadData.
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue_ += text;
  }
  log_.Printf("read data:\t%s readTime: %d\n", PortLog::DataText(text.data(), text.size()).c_str(),
              static_cast<int>(platform::WaitClock().NowMs() - start));
  return true;
}
