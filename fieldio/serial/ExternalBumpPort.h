// ExternalBumpPort: the command line of the external pre-bump unit, which takes two
// one-byte commands (1: on, 2: off) at 9600 baud. The pre-bump object opens it for each
// command sequence, sends and closes it again. The port name is the string "Port" under
// kKey; the port log ".\logs\Port<name>.log" is written.
// Used by the pre-bump object's thread only.
#pragma once
#include <cstdint>
#include <memory>

class ComPortSCR;

class ExternalBumpPort {
 public:
  static constexpr char kKey[] = "Software\\Corvane\\Halvane\\IO-Config\\BumpExternal\\";
  static constexpr uint32_t kBaudRate = 9600;
  static constexpr uint32_t kSendTimeoutMs = 1000;
  static constexpr char kOn = 1;
  static constexpr char kOff = 2;

  ExternalBumpPort();
  ~ExternalBumpPort();
  ExternalBumpPort(const ExternalBumpPort&) = delete;
  ExternalBumpPort& operator=(const ExternalBumpPort&) = delete;

  // Reads "Port" (the key is created when missing, the value never written; at most 32
  // characters) and opens that port with its log. Returns whether the port opened.
  // Throws Error 302 (FATAL, the key path followed by "Port") when "Port" is missing.
  bool Open();
  // Sends the one byte 1 (on) or 2 (off) with a 1000 ms time-out. False without a port
  // or when the byte did not go out.
  bool SendCommand(bool on);
  // Closes and releases the port; true.
  bool Close();

 private:
  std::unique_ptr<ComPortSCR> port_;
  char sendBuffer_[128] = {};
  char receiveBuffer_[128] = {};
};
