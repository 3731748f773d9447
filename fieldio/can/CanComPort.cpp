/*
 * Runs a serial line over SDO exchanges with a coupler. The constructor picks one of two serial
 * managers from a registry setting and gives it the line's settings; Open, Close and SendData then
 * pass through to it. ReadData polls the manager and gathers bytes in rxBuffer_ until a request
 * can be met whole, under rxMutex_, which Buffered and ClearBuffers share. open_ and cancelEvent_
 * let another thread end a waiting read.
 */
#include "fieldio/can/CanComPort.h"

#include <cstring>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "fieldio/can/canopen/CCanPcpManager.h"
#include "fieldio/can/canopen/CCanSerManager.h"
#include "platform/Clock.h"

CanComPort::CanComPort(CCanSdoClient* sdoClient, uint32_t channel, uint8_t a, uint8_t settingCode, uint8_t b,
                       uint32_t bufferSize)
    : sdoClient_(sdoClient) {
  // The report does not end construction: the object exists without a client, and Open and
  // ReadData test the pointer and refuse.
  if (sdoClient_ == nullptr) Error(208, "Can't instantiate CAN COM Port SdoClient!", Error::FATAL);
  RegistryAccess registry;
  uint32_t pcp = 0;
  // A missing setting counts as 0 and is written back, so the next port finds it and does not
  // report again.
  if (!registry.ReadDword(kHeadsKey, "UseSerialPCPCommunication[bool]", pcp, true)) {
    pcp = 0;
    registry.WriteDword(kHeadsKey, "UseSerialPCPCommunication[bool]", 0);
    Error(402, std::string(kHeadsKey) + "UseSerialPCPCommunication[bool]", Error::INFO);
  }
  usesPcp_ = pcp != 0;
  if (usesPcp_)
    serialManager_ = std::make_unique<CCanPcpManager>(sdoClient_, kPcpSendIndex, kPcpReceiveIndex, channel, bufferSize);
  else
    serialManager_ = std::make_unique<CCanSerManager>(sdoClient_, channel, bufferSize);
  config_.mode = a;
  config_.baudCode = settingCode;
  config_.frameFormat = b;
  config_.startChar = 0x24;
  config_.endChar1 = 0x0D;
  config_.endChar2 = 0x0A;
  config_.protocol = 0;
  config_.charTimeout = 2;
  config_.handshake = 0;
  config_.xonChar = 0x11;
  config_.xoffChar = 0x13;
  // The settings go out here, before any Open; Open itself does not send them again.
  serialManager_->setConfig(config_);
}

CanComPort::~CanComPort() = default;

uint8_t CanComPort::SettingCodeForBaudrate(uint32_t baudrate) {
  switch (baudrate) {
    case 4800: return 6;
    case 9600: return 7;
    case 19200: return 8;
    case 38400: return 9;
    default: return 8;
  }
}

// Waits for the event that CancelReadData sets; arriving bytes do not end it.
platform::WaitResult CanComPort::WaitForReadEvent() { return platform::WaitOne(cancelEvent_, platform::kInfinite, true); }

bool CanComPort::Open(const std::string& name, bool withLog) {
  if (sdoClient_ == nullptr || !serialManager_) return false;
  SetPortName(name);
  if (withLog) log_.Open(PortName());
  serialManager_->init();
  log_.Write("\n\nOpen Com-Port.\n");
  open_ = true;
  return true;
}

void CanComPort::Close() {
  // A read that waits sees this within one poll.
  open_ = false;
  if (serialManager_) serialManager_->destroy();
  log_.Write("Close Com-Port.\n");
  log_.Close();
}

bool CanComPort::IsOpen() const { return open_.load(); }

uint32_t CanComPort::Buffered() const {
  std::lock_guard lock(rxMutex_);
  return kBufferSize - rxFree_;
}

uint32_t CanComPort::ReadData(uint32_t count, char* buffer, int, uint32_t timeoutMs) {
  if (!open_ || sdoClient_ == nullptr) return 0;
  // More than the buffer holds can never arrive whole.
  if (count > kBufferSize || (count > 0 && buffer == nullptr)) return 0;
  const int64_t start = platform::GetClock().NowMs();
  const bool bounded = timeoutMs != kInfiniteTimeout;
  if (bounded) log_.Printf("start reading:\ttimeout: %d\n", static_cast<int>(timeoutMs));
  uint32_t result = 0;
  for (;;) {
    {
      std::lock_guard lock(rxMutex_);
      const uint32_t filled = kBufferSize - rxFree_;
      // Goes into receive as the free space and comes back as the number of bytes delivered: "abc"
      // into an empty buffer turns 1024 into 3 and leaves rxFree_ at 1021. A failed receive
      // changes nothing, and the next poll tries again.
      uint32_t length = rxFree_;
      if (length > 0 && serialManager_->receive(length, reinterpret_cast<uint8_t*>(rxBuffer_ + filled)) == CAN_OK)
        rxFree_ -= length;
      const uint32_t now = kBufferSize - rxFree_;
      if (now >= count) {
        // With 5 bytes buffered and 2 asked for, 2 are copied out, the other 3 move to the front,
        // and rxFree_ rises from 1019 to 1021.
        std::memcpy(buffer, rxBuffer_, count);
        std::memmove(rxBuffer_, rxBuffer_ + count, now - count);
        rxFree_ += count;
        result = count;
        break;
      }
    }
    // The cancel a caller sends to end a waiting read; consumed here.
    if (platform::WaitOne(cancelEvent_, kPollMs, true).status == platform::WaitStatus::Object) break;
    if (!open_) break;
    // Tested after a poll, so even a time-out of 0 makes one attempt, and a read may overrun its
    // limit by about one poll.
    if (bounded && platform::GetClock().NowMs() >= start + static_cast<int64_t>(timeoutMs)) break;
  }
  if (result > 0) log_.Write("read data:\t" + PortLog::DataText(buffer, result) + "\n");
  return result;
}

void CanComPort::CancelReadData() { cancelEvent_.Set(); }

bool CanComPort::SendData(const char* data, uint32_t count, uint32_t) {
  if (!serialManager_) return false;
  log_.Write("Send Data:\t" + PortLog::DataText(data, data != nullptr ? count : 0) + "\n");
  return serialManager_->transmit(count, reinterpret_cast<const uint8_t*>(data)) == CAN_OK;
}

bool CanComPort::ClearBuffers() {
  std::lock_guard lock(rxMutex_);
  // Resetting the count is enough; the old bytes stay in the array until new ones overwrite them.
  rxFree_ = kBufferSize;
  return true;
}
