// ComPortInterface: the byte channel through which the heads' focus control and the
// external pre-bump unit talk to their controllers. Implementations: ComPortSCR (a
// serial port of this computer), FmtComPort (the formatter board's serial gateway) and
// the serial terminals reached over CAN and Interbus.
//
// Threads: one thread may read (ReadData) while another sends (SendData); each of the
// two is serialised against itself. CancelReadData and WaitForReadEvent may be called
// from any thread at any time. Open, Close and the destructor belong to the owner.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Waitable.h"

class ComPortInterface {
 public:
  // Port names are kept to this many characters.
  static constexpr size_t kMaxPortName = 32;
  // A time-out of this value never ends (the Windows INFINITE).
  static constexpr uint32_t kInfiniteTimeout = 0xFFFFFFFF;

  ComPortInterface() = default;
  virtual ~ComPortInterface();
  ComPortInterface(const ComPortInterface&) = delete;
  ComPortInterface& operator=(const ComPortInterface&) = delete;

  // Blocks alertably, without time limit, until CancelReadData is called (consuming
  // that signal) or a call queued to the thread runs (Alerted). Throws
  // platform::ThreadExit when the thread is asked to end.
  virtual platform::WaitResult WaitForReadEvent() = 0;
  // Opens the port by its configured name; withLog also opens the daily port log
  // ".\logs\Port<name>.log". False when the port cannot be opened.
  virtual bool Open(const std::string& name, bool withLog) = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // Places up to count bytes into buffer, waiting at most timeoutMs; returns how many.
  // The int is a channel argument that some implementations ignore.
  virtual uint32_t ReadData(uint32_t count, char* buffer, int channel, uint32_t timeoutMs) = 0;
  // Ends a ReadData that waits (it returns 0) and releases WaitForReadEvent. A cancel
  // while nobody waits stays pending until the next wait consumes it.
  virtual void CancelReadData() = 0;
  // Sends count bytes; true when all of them went out within timeoutMs.
  virtual bool SendData(const char* data, uint32_t count, uint32_t timeoutMs) = 0;
  // Discards what is buffered in both directions.
  virtual bool ClearBuffers() = 0;

  // The name given to the last Open, cut to kMaxPortName characters.
  const std::string& PortName() const { return portName_; }

 protected:
  void SetPortName(std::string_view name);

 private:
  std::string portName_;
};
