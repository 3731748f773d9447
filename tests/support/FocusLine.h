// FocusLine: the host's end of a focus controller's serial line for tests, without the
// program's transport: opens the controller's pty slave as a serial port, sends frames
// (or raw bytes) and reads answers up to their CR LF. For tests only (header-only).
#pragma once
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/Deadline.h"
#include "platform/SerialPort.h"
#include "sim/focus/FocusControllerSim.h"

class FocusLine {
 public:
  // False when the slave does not open as a serial line.
  bool Open(const std::string& slave) {
    platform::SerialSettings line;
    line.baudRate = 19200;
    return port_.Open(slave) && port_.Configure(line);
  }

  // A host frame: letter, length digit, data, checksum.
  static std::string Frame(char letter, const std::string& data) {
    std::string body(1, letter);
    body += "0123456789abcdef"[data.size() & 0xF];
    body += data;
    char sum[3];
    std::snprintf(sum, sizeof sum, "%02x", sim::FocusControllerSim::Checksum(body));
    return body + sum;
  }

  bool Send(char letter, const std::string& data = {}) { return Raw(Frame(letter, data)); }
  bool Raw(const std::string& bytes) { return port_.Write(bytes.data(), bytes.size(), 2000); }

  // One answer with its CR LF; nullopt when none ended within timeoutMs (real time).
  std::optional<std::string> Answer(int64_t timeoutMs = 5000) {
    const platform::Deadline deadline(timeoutMs);
    for (;;) {
      const size_t end = pending_.find("\r\n");
      if (end != std::string::npos) {
        std::string answer = pending_.substr(0, end + 2);
        pending_.erase(0, end + 2);
        return answer;
      }
      if (deadline.Expired()) return std::nullopt;
      char buffer[64];
      const int64_t n = port_.Read(buffer, sizeof buffer, deadline.RemainingPollMs(), false);
      if (n < 0) return std::nullopt;
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }

  // A value answer as the controller sends it: five digits, their checksum, CR LF.
  static std::string Value(int value) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%05d", value);
    char sum[3];
    std::snprintf(sum, sizeof sum, "%02x", sim::FocusControllerSim::Checksum(digits));
    return std::string(digits) + sum + "\r\n";
  }

 private:
  platform::SerialPort port_;
  std::string pending_;
};
