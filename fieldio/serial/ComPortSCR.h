// ComPortSCR: a serial port of this computer (platform::SerialPort), opened by its
// configured name ("COM3", mapped to a terminal device by ComNameTable) with a fixed
// baud rate, 8 data bits, no parity, one stop bit, raw bytes. The port is held
// exclusively while open.
//
// ReadData waits until count bytes have arrived, the time-out passes (0 bytes, "timeout"
// line and a 359 DEBUG report), CancelReadData is called (0 bytes, "cancel reading"), or
// ClearBuffers purges the port (0 bytes). Bytes that arrived before a read ended without
// its count stay queued for the next read: only ClearBuffers discards input. SendData
// purges unread input first, so a reply read afterwards belongs to that command.
//
// Threads: ReadData and SendData may run at the same time on two threads, each
// serialised against itself; CancelReadData from any thread. Close may come from the
// owner while a read or a write waits: it ends them and closes the device only after
// both have returned. The waits of ReadData are alertable (queued calls run, an exit
// request ends the read with platform::ThreadExit).
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

#include "fieldio/serial/ComPortInterface.h"
#include "fieldio/serial/PortLog.h"
#include "platform/Event.h"
#include "platform/SerialPort.h"

class ComPortSCR : public ComPortInterface {
 public:
  // Total time-out of a write, beside the caller's: 100 ms a byte plus 500 ms.
  static constexpr uint32_t kWriteMsPerByte = 100;
  static constexpr uint32_t kWriteConstantMs = 500;

  // The port stays closed. Baud rates: those of platform::SerialPort.
  explicit ComPortSCR(uint32_t baudRate);
  ~ComPortSCR() override;

  platform::WaitResult WaitForReadEvent() override;
  // In this order: keeps the name, opens the log (withLog), resolves the device (a name
  // that is no COM name or whose device is not a terminal reports 301 WARNING), opens and
  // locks it, sets the line, purges both directions and logs "Open Com-Port". False
  // (last error set where the system gave one) when any step fails; the log stays open
  // when the device could not be opened. An open port is closed first.
  bool Open(const std::string& name, bool withLog) override;
  // Logs "Close Com-Port.", closes the log, ends waiting reads and writes and closes the
  // device. A failed close is thrown as Error 108 (FATAL, system error attached); the
  // port counts as closed afterwards either way.
  void Close() override;
  bool IsOpen() const override;
  uint32_t ReadData(uint32_t count, char* buffer, int channel, uint32_t timeoutMs) override;
  void CancelReadData() override;
  bool SendData(const char* data, uint32_t count, uint32_t timeoutMs) override;
  // Discards the device's input and output queues and the bytes read but not taken, and
  // ends a read that waits at this moment with no bytes. False when closed.
  bool ClearBuffers() override;

  uint32_t BaudRate() const { return baudRate_; }
  // The device opened; empty while closed.
  std::string DevicePath() const;

 private:
  uint32_t Read(uint32_t count, char* buffer, uint32_t timeoutMs);
  void ReportOpenFailure(const std::string& why);

  const uint32_t baudRate_;
  platform::SerialPort port_;
  PortLog log_;
  std::recursive_mutex readLock_;  // held for the whole of ReadData
  std::recursive_mutex sendLock_;  // held for the whole of SendData
  platform::Event readEvent_;      // CancelReadData; auto reset
  platform::Event abortEvent_;     // purge or close while a read waits; auto reset
  platform::Event closeEvent_;     // Close while a write waits; manual reset

  mutable std::mutex stateMutex_;  // guards what follows, and reads from the device
  std::string pending_;            // read from the device, not yet taken by a ReadData
  std::string devicePath_;
  bool reading_ = false;
  bool readAborted_ = false;
  bool closing_ = false;
};
