// IBComPort: a serial line on an Interbus PCP serial terminal, as a ComPortInterface
// (a head's focus controller wired to the ring instead of a COM port). The port text
// names the terminal's communication reference ("PCP3": 3). The terminal's line is set
// up over PCP (object 0x5FFF), bytes are sent with PCP writes of object 0x5FE0 and
// fetched with PCP reads of it when the terminal signals received data in its input
// word. The terminal's two process-data words are read and written as the controller
// PCs hold them in memory (little-endian): the data flag 0x100 of the status word is
// bit 0 of its second byte, the control value 14 lies in its first byte.
//
// Open (name, withLog): the control word cleared, the port log opened, CRL loads 64 at
// 14 and 16 and an initiate (Error 11 thrown on failure), then the line configuration
// (write of 0x5FFF, 10 s; Error 2029 DEBUG "Failure in 'IBComPort::InitComportSetting'").
// False without a master or without an output word.
//
// ReadData (count, buffer, -, timeoutMs) takes buffered bytes first and then fetches
// until count bytes are there, the time is up (kInfiniteTimeout: never), or
// CancelReadData is called: the fetch polls the status word and waits up to 100 ms on
// the cancel event between polls, so a cancel ends it at once. A fetch's PCP read
// failing throws Error 2029 DEBUG "Failure in IBComPort::ReadData". Every fetched byte is
// kept until a ReadData takes it, however long the terminal's answer.
//
// SendData sends in PCP writes of up to 50 bytes each (5 s confirmation each; Error
// 2029 DEBUG "Failure in IBComPort::SendData").
//
// Threads: one reader (ReadData), one sender (SendData) and CancelReadData from any
// thread; every mailbox exchange holds the process-wide PCP lock; the receive buffer has
// its own lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "fieldio/serial/ComPortInterface.h"
#include "fieldio/interbus/IBConversion.h"
#include "fieldio/interbus/PCPModule.h"
#include "fieldio/serial/PortLog.h"
#include "platform/Event.h"

class IBComPort final : public ComPortInterface, public PCPModule {
 public:
  static constexpr size_t kMaxSendBytes = 50;
  static constexpr uint16_t kSerialData = 0x5FE0;
  static constexpr uint16_t kSerialConfiguration = 0x5FFF;
  static constexpr uint16_t kControlClear = 14;

  // Binds the terminal's input word nodeIn and output word nodeOut (Error 5 / 6 beyond
  // the image, a WARNING and a word of its own below the offset).
  IBComPort(InterbusRef master, int32_t nodeIn, int32_t nodeOut, int32_t baudrate);
  ~IBComPort() override;

  platform::WaitResult WaitForReadEvent() override;
  bool Open(const std::string& name, bool withLog) override;
  // Logs "Close Com-Port." and closes the log; the port counts as closed.
  void Close() override;
  bool IsOpen() const override { return isOpen_.load(); }
  uint32_t ReadData(uint32_t count, char* buffer, int channel, uint32_t timeoutMs) override;
  void CancelReadData() override;
  bool SendData(const char* data, uint32_t count, uint32_t timeoutMs) override;
  // Empties the receive buffer (fetching what the terminal holds, 100 ms), then writes
  // the control value 14 and sends the outputs. False without a master.
  bool ClearBuffers() override;

  int32_t CommunicationReference() const { return communicationReference_.load(); }
  // 7 for 9600, 9 for 38400, 8 for every other rate.
  static uint16_t BaudCode(int32_t baudrate);
  // The number left after "PCP" is taken out of the port text ("PCP3": 3).
  static int32_t CommunicationReferenceOf(const std::string& portName);
  std::string LogPath() const { return log_.Path(); }

 private:
  // Copies buffered bytes and drops them from the queue.
  size_t Take(char* buffer, size_t count);
  void ResetBuffer();
  bool DataWaiting(Interbus& master);
  // Waits for the terminal's data flag until deadlineMs (-1: none) or a cancel, then
  // reads what it holds. True when bytes came.
  bool Fetch(int64_t deadlineMs);
  void Configure(Interbus& master);

  InterbusRef master_;
  IBPlace statusWord_;
  IBPlace controlWord_;
  const int32_t initiateTimeout_ = 1000;
  std::atomic<int32_t> communicationReference_{-1};
  std::atomic<bool> isOpen_{false};
  platform::Event cancelEvent_;
  std::recursive_mutex readLock_;
  std::recursive_mutex sendLock_;
  std::mutex bufferLock_;  // what follows
  std::string received_;  // fetched bytes no ReadData took yet
  PortLog log_;
  const int32_t baudrate_;
};
