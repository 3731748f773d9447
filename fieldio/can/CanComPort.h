// CanComPort: a serial line on a terminal of a CAN bus coupler (the focus controller of
// a head may hang there), over the coupler's serial-line objects reached through the
// node's SDO client (CCanSerManager, or CCanPcpManager when
// "Heads\UseSerialPCPCommunication[bool]" is set). IOEngine's head-port installation
// makes it for a "Port" containing "CANPCP" (SettingCodeForBaudrate maps "Baudrate").
//
// Received bytes collect in a 1024-byte buffer; ReadData returns exactly the count
// asked for or nothing, and bytes that arrived stay buffered for the next read. It
// polls the coupler every 10 ms until the count is there, the time-out passes (the
// process clock), CancelReadData is called or the port is closed.
//
// Threads: one reader (ReadData) and one sender (SendData) at a time; CancelReadData
// from any thread; Open, Close and destruction by the owner.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include "fieldio/serial/ComPortInterface.h"
#include "fieldio/serial/PortLog.h"
#include "fieldio/can/canopen/IAtomicSerial.h"
#include "platform/Event.h"

class CCanSdoClient;

class CanComPort : public ComPortInterface {
 public:
  static constexpr uint32_t kBufferSize = 1024;
  static constexpr int64_t kPollMs = 10;
  static constexpr uint16_t kPcpSendIndex = 0x5FFF;
  static constexpr uint16_t kPcpReceiveIndex = 0x5FE0;
  static constexpr const char kHeadsKey[] = "Software\\Corvane\\Halvane\\Heads\\";

  // sdoClient may be null: reported (208 FATAL) and the port never opens. channel 1 for
  // the first head, 2 for the second; a and b go to bytes 0 and 2 of the line's
  // SSerialConfig (the program gives 0 and 4), settingCode to byte 1.
  CanComPort(CCanSdoClient* sdoClient, uint32_t channel, uint8_t a, uint8_t settingCode, uint8_t b,
             uint32_t bufferSize);
  ~CanComPort() override;

  platform::WaitResult WaitForReadEvent() override;
  // False without SDO client. Opens the port log when withLog and the coupler's line.
  bool Open(const std::string& name, bool withLog) override;
  // Closes the coupler's line and the log; a ReadData that waits ends with 0 bytes.
  void Close() override;
  bool IsOpen() const override;
  uint32_t ReadData(uint32_t count, char* buffer, int channel, uint32_t timeoutMs) override;
  void CancelReadData() override;
  // Hands the bytes to the coupler; the time-out is not used (each SDO exchange has its
  // own). True when the coupler took them all.
  bool SendData(const char* data, uint32_t count, uint32_t timeoutMs) override;
  // Discards the bytes buffered here (the coupler's are not touched).
  bool ClearBuffers() override;

  // The CAN serial setting code of a baud rate: 4800 6, 9600 7, 19200 8, 38400 9, others 8.
  static uint8_t SettingCodeForBaudrate(uint32_t baudrate);
  // Bytes buffered here, not yet taken by a read.
  uint32_t Buffered() const;
  bool UsesPcpManager() const { return usesPcp_; }
  const SSerialConfig& Config() const { return config_; }

 private:
  CCanSdoClient* const sdoClient_;
  std::unique_ptr<IAtomicSerial> serialManager_;
  bool usesPcp_ = false;
  SSerialConfig config_;
  mutable std::mutex rxMutex_;  // rxBuffer_ and rxFree_
  char rxBuffer_[kBufferSize] = {};
  uint32_t rxFree_ = kBufferSize;
  std::atomic<bool> open_{false};
  platform::Event cancelEvent_{platform::Event::Reset::Auto};
  PortLog log_;
};
