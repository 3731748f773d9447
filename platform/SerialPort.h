// SerialPort: a serial line of this computer (a terminal device), opened by its device
// path and held exclusively, with a raw binary line, reads that never block in the
// kernel and writes with a deadline. It is the one place that speaks termios; the ports
// of the focus controllers, the pre-bump unit and the 1-Wire adapter are built on it.
//
// The descriptor is a Waitable, readable while input is queued or the line hung up, so
// a caller can wait for input together with its own events in one WaitAny and then
// take what came with ReadAvailable.
//
// Failures return false/-1 and set the last error (errno values; the Windows-style
// codes of LastError.h where named below). Time-outs are measured on WaitClock(), like
// every wait on a descriptor.
//
// Threads: one thread may read while another writes or flushes; IsOpen and Fd from any
// thread. Open, Configure, Close and Release belong to the owner while no other thread
// uses the port.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Waitable.h"

namespace platform {

struct SerialSettings {
  enum class Parity { None, Odd, Even };
  uint32_t baudRate = 9600;
  int dataBits = 8;  // 5 to 8
  Parity parity = Parity::None;
  int stopBits = 1;  // 1 or 2
};

class SerialPort final : public Waitable {
 public:
  enum class Queue { Input, Output, Both };

  SerialPort() = default;
  ~SerialPort() override;  // Close()
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Opens the terminal at path for reading and writing (non-blocking, close-on-exec, never
  // as controlling terminal) and holds it: flock stops every other opener that locks,
  // root included, TIOCEXCL every plain open of an ordinary user. The line settings stay
  // as they were until Configure. An open port is closed first.
  // False, and closed: the open's errno; ENOTTY when path is no terminal; EBUSY when
  // another holds the line.
  bool Open(const std::string& path);
  // Sets a raw binary line: the rate and character format given; no line editing, echo,
  // signal characters, flow control or translation; receiver on, modem lines ignored.
  // Configure before the first read. False: ERROR_INVALID_PARAMETER_CODE for a rate or
  // format not supported (the line is left alone), EBADF when closed, else the errno.
  bool Configure(const SerialSettings& settings);
  // The rates Configure takes: the standard ones from 300 to 921600 Bd.
  static bool SupportsBaudRate(uint32_t baudRate);

  bool IsOpen() const { return fd_.load() >= 0; }
  // The device opened; empty while closed. Owner only.
  const std::string& Path() const { return path_; }

  // Takes what has arrived, at most size bytes, without waiting. The count; 0 when
  // nothing is queued; -1 on failure (EIO when the line hung up, EBADF when closed).
  int64_t ReadAvailable(void* buffer, size_t size);
  // Waits at most timeoutMs (kInfinite: no bound) for input, then takes what has arrived
  // (at most size bytes). The count; 0 when nothing came in time (no last error); -1 on
  // failure, as ReadAvailable. An alertable wait runs queued calls and ends with
  // ThreadExit on the thread's exit request.
  //
  // Under a clock faster than real time the wait still lasts at least the smaller of
  // timeoutMs and kPeerLatencyFloorMs in real milliseconds: the peer at the far end keeps
  // host time, so on a busy host its answer can be late by scheduling alone. An answer
  // taken only thanks to that floor goes to the late-answer observer.
  int64_t Read(void* buffer, size_t size, int64_t timeoutMs, bool alertable = true);
  static constexpr int64_t kPeerLatencyFloorMs = 100;
  // Called (on the reading thread) with how late an answer came, in clock milliseconds,
  // each time one came after its clock-time bound and within the real-time floor. Set by
  // the program before the ports are used (null: nobody is told).
  using LateAnswerObserver = void (*)(int64_t lateClockMs);
  static void SetLateAnswerObserver(LateAnswerObserver observer);
  // Writes all size bytes within timeoutMs (kInfinite: no bound), waiting while the
  // output queue is full; a signalled cancel (may be null; consumed as by any wait) ends
  // the wait. The wait is not alertable: it is bounded, and owners write while they end.
  // True when every byte was queued for the line. False: WAIT_TIMEOUT_CODE on time-out,
  // ERROR_OPERATION_ABORTED_CODE on cancel, EBADF when closed, else the failed write's
  // errno (EIO: the line hung up); what is still queued for output is then discarded.
  bool Write(const void* data, size_t size, int64_t timeoutMs, Waitable* cancel = nullptr);
  // Discards what the line has queued in the given direction. False when closed (EBADF)
  // or refused.
  bool Flush(Queue queue = Queue::Both);
  // Ends the exclusive hold and closes the device. True also when it was closed; false
  // (last error set) when close failed: the port counts as closed either way.
  bool Close();
  // Ends the exclusive hold and hands the descriptor over without closing it, for an
  // owner whose closing reports in its own way (the flock ends with that close). -1 when
  // closed. The port is closed afterwards.
  int Release();

  int Fd() const override { return fd_.load(); }
  bool TryConsume() override { return true; }

 private:
  std::atomic<int> fd_{-1};
  std::string path_;
};

}  // namespace platform
