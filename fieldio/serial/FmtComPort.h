// FmtComPort: a serial port reached through the formatter board's serial gateway, for
// focus controllers wired to the board instead of a serial port of this computer. A
// name containing "ETH1" selects the gateway of the first formatter LAN, "ETH2" that of
// the second. Each LAN's settings live under kKey + "ETH1\" (or "ETH2\"): "IP-Address"
// (default 127.0.0.11, 127.0.0.12), "SendPort" (9005) and "ReceivePort" (9006); missing
// or invalid values are written back with their defaults.
//
// Received bytes are queued until a ReadData takes them; none is dropped (the queue
// holds at most what one read asked for plus one gateway receive). SendData sends
// exactly the bytes given.
//
// Threads: ReadData on one thread (the focus control's reader), SendData on another;
// CancelReadData from any thread ends a waiting read within one gateway poll (10 ms).
// ClearBuffers may come from any thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "fieldio/serial/ComPortInterface.h"
#include "fieldio/serial/PortLog.h"
#include "fieldio/serial/SerialGatewayLink.h"
#include "platform/Deadline.h"
#include "platform/Event.h"

class FmtComPort : public ComPortInterface {
 public:
  static constexpr char kKey[] = "Software\\Corvane\\Halvane\\IO-Config\\FmtComPort\\";

  // Over a SerialGatewayClient.
  FmtComPort();
  // Over a gateway of the caller's (owned). REQUIRES: gateway not null.
  explicit FmtComPort(std::unique_ptr<SerialGatewayLink> gateway);
  ~FmtComPort() override;

  platform::WaitResult WaitForReadEvent() override;
  // Keeps the name, opens the log (withLog), picks the LAN by the name (neither "ETH1"
  // nor "ETH2": 301 FATAL reported, not thrown) and connects the gateway (failure: 305
  // FATAL reported, false; nothing stays connected).
  bool Open(const std::string& name, bool withLog) override;
  // Disconnects the gateway and closes the log; the port is closed afterwards.
  void Close() override;
  bool IsOpen() const override;
  // Takes queued bytes, then polls the gateway until count bytes are there, the time-out
  // passes or CancelReadData ends it ("cancel reading"); returns the bytes placed. A
  // time-out of 0 takes only what is queued. 0 when closed.
  uint32_t ReadData(uint32_t count, char* buffer, int channel, uint32_t timeoutMs) override;
  void CancelReadData() override;
  // Sends count bytes (the time-out is the gateway's business); false when closed or
  // the gateway send failed.
  bool SendData(const char* data, uint32_t count, uint32_t timeoutMs) override;
  // Empties the queue; true.
  bool ClearBuffers() override;

  // The address and ports the last Open used (empty address: the name chose no LAN).
  std::string Address() const;
  uint16_t SendPort() const { return sendPort_; }
  uint16_t ReceivePort() const { return receivePort_; }

 private:
  bool ReceiveText(const platform::Deadline& deadline);
  uint32_t TakeQueued(char* buffer, uint32_t placed, uint32_t count);
  void ReadLanSettings(const std::string& lan);

  std::unique_ptr<SerialGatewayLink> gateway_;
  std::mutex queueMutex_;
  std::string queue_;  // received bytes that no ReadData took yet
  std::atomic<bool> open_{false};
  PortLog log_;
  platform::Event cancelEvent_;
  std::string address_;
  uint16_t sendPort_ = 0;
  uint16_t receivePort_ = 0;
};
