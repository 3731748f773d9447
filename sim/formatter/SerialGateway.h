// The serial side of the board's gateway: what the host writes to port 9005 goes out on the
// serial line, what arrives on the line is passed to port 9006 (FormatterBoardSim owns the
// TCP connections; this class owns the line).
//
// The line is a pseudo-terminal (the board holds the master in raw mode; a peer opens
// DevicePath()), an existing terminal device, or nothing. A scripted responder takes the
// line's place: while one is set, host bytes go to it instead of the terminal and its
// answers come back as if they had arrived on the line. Rule responders answer a reply
// whenever the host's bytes since the last answer contain a request.
//
// No framing: bytes pass through as they come. Host bytes that the line cannot take
// (nobody reads the terminal and its buffer is full) are dropped and counted.
// Thread-safe; FromHost and ReadLine are called by the board's I/O thread.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sim/formatter/FormatterBoardConfig.h"
#include "sim/formatter/SimIo.h"

namespace sim {

class SerialGateway {
 public:
  using Responder = std::function<std::string(const std::string& fromHost)>;

  SerialGateway(SerialSide side, std::string devicePath);
  SerialGateway(const SerialGateway&) = delete;
  SerialGateway& operator=(const SerialGateway&) = delete;

  // Opens the line. False with error when the pty cannot be made or the device is not a
  // terminal.
  bool Open(std::string* error);
  // The terminal a peer opens (the pty slave, or the configured device); "" without line.
  std::string DevicePath() const { return devicePath_; }
  // Descriptor to poll for bytes from the line; -1 without line.
  int LineFd() const { return lineFd_.Get(); }

  // Host bytes from port 9005. Returns bytes to pass to port 9006 at once (the responder's
  // answers).
  std::string FromHost(const std::string& bytes);
  // Reads what the line has (non-blocking). Empty when nothing.
  std::string ReadLine();

  void SetResponder(Responder responder);
  void AddRule(std::string request, std::string reply);
  void ClearResponder();  // the function and every rule

  // Host bytes since the last call (at most the last 64 KiB).
  std::string TakeSent();
  uint64_t Dropped() const;

 private:
  std::string AnswerRulesLocked();

  SerialSide side_;
  std::string devicePath_;
  UniqueFd lineFd_;
  UniqueFd slaveHold_;  // keeps the pty alive while no peer has it open

  mutable std::mutex mu_;
  Responder responder_;
  std::vector<std::pair<std::string, std::string>> rules_;
  std::string pending_;  // host bytes the rules have not answered yet
  std::string sent_;
  uint64_t dropped_ = 0;
};

}  // namespace sim
