#include "fieldio/serial/ComPortSCR.h"

#include <algorithm>
#include <cerrno>

#include "app/Error.h"
#include "app/LogFile.h"
#include "app/ThreadHelpers.h"
#include "fieldio/serial/ComNameTable.h"
#include "platform/Deadline.h"
#include "platform/LastError.h"

namespace {

// Wording of the pending-I/O state that a timed-out read leaves behind.
constexpr char kIoPendingText[] = "I/O operation is still pending.";

}  // namespace

ComPortSCR::ComPortSCR(uint32_t baudRate)
    : baudRate_(baudRate),
      readEvent_(platform::Event::Reset::Auto, false, "/ComPortSCR/hReadEvents0/" + MakeUniqueName(99)),
      abortEvent_(platform::Event::Reset::Auto),
      closeEvent_(platform::Event::Reset::Manual) {}

ComPortSCR::~ComPortSCR() {
  try {
    Close();
  } catch (const Error&) {
    // Close has reported it; a destructor cannot pass it on.
  }
}

platform::WaitResult ComPortSCR::WaitForReadEvent() {
  return platform::WaitOne(readEvent_, platform::kInfinite, true);
}

bool ComPortSCR::IsOpen() const { return port_.IsOpen(); }

std::string ComPortSCR::DevicePath() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return devicePath_;
}

void ComPortSCR::ReportOpenFailure(const std::string& why) {
  Error(301, "ComPortSCR::Open " + LogFile::EscapeControls(PortName()) + ": " + why, Error::WARNING);
}

bool ComPortSCR::Open(const std::string& name, bool withLog) {
  if (IsOpen()) Close();
  SetPortName(name);
  if (withLog) log_.Open(PortName());

  std::string why;
  const std::string device = ComNameTable::DevicePath(PortName(), &why);
  if (device.empty()) {
    ReportOpenFailure(why);
    return false;
  }
  if (!port_.Open(device)) {
    if (platform::GetLastError() == ENOTTY) ReportOpenFailure(device + " is not a terminal");
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    pending_.clear();
    devicePath_ = device;
    closing_ = false;
  }
  closeEvent_.Reset();

  const platform::SerialSettings line{baudRate_, 8, platform::SerialSettings::Parity::None, 1};
  if (!port_.Configure(line) || !ClearBuffers()) {
    Close();
    return false;
  }
  log_.Write("\n\nOpen Com-Port.\n");
  return IsOpen();
}

void ComPortSCR::Close() {
  log_.Write("Close Com-Port.\n");
  log_.Close();
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    closing_ = true;
    if (reading_) {
      readAborted_ = true;
      abortEvent_.Set();
    }
  }
  closeEvent_.Set();
  // The descriptor is closed only when no read or write uses it any more, so that no
  // thread ever polls a number the system has given to someone else.
  std::scoped_lock locks(readLock_, sendLock_);
  if (!port_.IsOpen()) return;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    pending_.clear();
    devicePath_.clear();
  }
  // Closed through the one closer of descriptors, which reports a failed close.
  int fd = port_.Release();
  if (!SafeCloseHandle(fd)) {
    throw Error(108, "1", Error::FATAL, platform::GetLastError());
  }
}

bool ComPortSCR::ClearBuffers() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (!port_.IsOpen()) return false;
  const bool flushed = port_.Flush(platform::SerialPort::Queue::Both);
  pending_.clear();
  if (reading_) {
    readAborted_ = true;
    abortEvent_.Set();
  }
  return flushed;
}

void ComPortSCR::CancelReadData() { readEvent_.Set(); }

uint32_t ComPortSCR::ReadData(uint32_t count, char* buffer, int /*channel*/, uint32_t timeoutMs) {
  if (!IsOpen()) return 0;
  std::lock_guard<std::recursive_mutex> read(readLock_);
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (closing_ || !port_.IsOpen()) return 0;
    reading_ = true;
    readAborted_ = false;
    abortEvent_.Reset();
  }
  struct ReadingScope {
    ComPortSCR& port;
    ~ReadingScope() {
      std::lock_guard<std::mutex> lock(port.stateMutex_);
      port.reading_ = false;
    }
  } scope{*this};

  log_.Printf("start reading:\ttimeout: %d\n", static_cast<int>(timeoutMs));
  const uint32_t result = count == 0 || buffer == nullptr ? 0 : Read(count, buffer, timeoutMs);
  if (result > 0) log_.Write("read data:\t" + PortLog::DataText(buffer, result) + "\n");
  return result;
}

uint32_t ComPortSCR::Read(uint32_t count, char* buffer, uint32_t timeoutMs) {
  const platform::Deadline deadline(timeoutMs == kInfiniteTimeout ? platform::kInfinite : int64_t{timeoutMs});
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      if (readAborted_) {
        // A purge or a close ended the read; what it had gathered was purged with it.
        log_.Write("timeout ovl\treading\n");
        return 0;
      }
      while (pending_.size() < count) {
        char chunk[512];
        const size_t want = std::min(sizeof chunk, static_cast<size_t>(count) - pending_.size());
        const int64_t n = port_.ReadAvailable(chunk, want);
        if (n > 0) {
          pending_.append(chunk, static_cast<size_t>(n));
          continue;
        }
        if (n == 0) break;
        // End of the line (hang-up) or a device error: the read fails with no bytes;
        // what was gathered stays for a later read.
        return 0;
      }
      if (pending_.size() >= count) {
        pending_.copy(buffer, count);
        pending_.erase(0, count);
        return count;
      }
    }
    const platform::WaitResult r =
        platform::WaitAny({&readEvent_, &abortEvent_, &port_}, deadline.RemainingMs(), true);
    if (r.status == platform::WaitStatus::Object && r.index == 0) {
      log_.Write("cancel reading\n");
      return 0;
    }
    if (r.status == platform::WaitStatus::Object || r.status == platform::WaitStatus::Alerted) continue;
    if (r.status == platform::WaitStatus::Timeout) log_.Write("timeout\treading\n");
    const std::string line = std::string("ComPortSCR::ReadData\t") + kIoPendingText + "\n";
    Error(359, line, Error::DEBUG);
    log_.Write(line);
    return 0;
  }
}

bool ComPortSCR::SendData(const char* data, uint32_t count, uint32_t timeoutMs) {
  if (!IsOpen()) return false;
  std::lock_guard<std::recursive_mutex> send(sendLock_);
  if (!port_.IsOpen() || closeEvent_.IsSet()) return false;
  log_.Write("Send Data:\t" + PortLog::DataText(data, data ? count : 0) + "\n");
  // Unread input belongs to earlier commands: the reply to this one must not mix with it.
  ClearBuffers();
  if (count == 0) return true;
  if (data == nullptr) return false;
  int64_t bound = static_cast<int64_t>(count) * kWriteMsPerByte + kWriteConstantMs;
  if (timeoutMs != kInfiniteTimeout) bound = std::min<int64_t>(bound, timeoutMs);
  // A Close while the write waits ends it; what is still queued is discarded then.
  return port_.Write(data, count, bound, &closeEvent_);
}
