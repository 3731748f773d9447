// Test support of the formatter clients (header-only, tests and benchmarks only), beside
// StartSimBoard and WaitUntil of FormatterSimBoard.h:
// - ScriptedBoard: a raw peer on three ephemeral loopback ports whose command replies a
//   test scripts byte by byte, for faults the simulated board never makes (wrong echoes,
//   absurd counts, silence in a data phase).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/RegistryAccess.h"
#include "exposure_hw/FormatterLanClient.h"
#include "platform/Socket.h"
#include "sim/formatter/FormatterBoardSim.h"
#include "tests/support/FormatterSimBoard.h"

namespace fmttest {

inline FormatterLanSettings SettingsFor(const sim::FormatterBoardSim& board) {
  FormatterLanSettings s;
  const sim::FormatterPorts p = board.BoundPorts();
  s.commandPort = p.command;
  s.dataPort = p.data;
  s.messagePort = p.message;
  s.closePauseMs = 20;  // the board's wind-down pause, short for tests
  return s;
}

// Points the head's projector settings at the board (active, loopback, its ports).
inline void PointProjectorAt(const sim::FormatterBoardSim& board, int head = 0) {
  RegistryAccess reg;
  const sim::FormatterPorts p = board.BoundPorts();
  const std::string key = std::string(kRegistryRootKey) + "Heads\\" + HeadUnitKeyName(head) + "Projector\\";
  reg.WriteDword(key, "IsActive[bool]", 1);
  reg.WriteString(key, "IP-Address", board.Config().address);
  reg.WriteDword(key, "CommandPort", p.command);
  reg.WriteDword(key, "DataPort", p.data);
  reg.WriteDword(key, "MessagePort", p.message);
}

// The frames of one command that the board received.
inline std::vector<sim::fmt::Frame> FramesOf(const sim::FormatterBoardSim& board, uint16_t command) {
  std::vector<sim::fmt::Frame> out;
  for (const auto& f : const_cast<sim::FormatterBoardSim&>(board).ReceivedFrames())
    if (f.command == command) out.push_back(f);
  return out;
}

inline std::vector<uint16_t> Commands(const sim::FormatterBoardSim& board) {
  std::vector<uint16_t> out;
  for (const auto& f : const_cast<sim::FormatterBoardSim&>(board).ReceivedFrames()) out.push_back(f.command);
  return out;
}

inline std::string ReplyFrame(uint16_t magic, uint16_t command, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4) {
  std::string f(20, '\0');
  auto put16 = [&](size_t at, uint16_t v) {
    f[at] = static_cast<char>(v & 0xFF);
    f[at + 1] = static_cast<char>(v >> 8);
  };
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put16(0, magic);
  put16(2, command);
  put32(4, w1);
  put32(8, w2);
  put32(12, w3);
  put32(16, w4);
  return f;
}

// A raw board: accepts one command, one data and one message connection; for every
// 20-byte frame on the command connection the script returns the bytes to send back
// (empty: nothing, the board stays silent); a data script may then run the data phase. A NIOS word for type `type` answers command
// 32 unless the script handles it. Ends by itself when destroyed.
class ScriptedBoard {
 public:
  struct Request {
    uint16_t magic, command;
    uint32_t w[4];
  };
  using Script = std::function<std::string(const Request&)>;
  // Runs after the reply of a frame went out, with the data connection (for data phases).
  using DataScript = std::function<void(const Request&, platform::TcpStream& data)>;

  ScriptedBoard(int type, Script script, DataScript dataScript = {})
      : type_(type), script_(std::move(script)), dataScript_(std::move(dataScript)) {
    command_ = platform::TcpListener::Listen("127.0.0.1", 0);
    data_ = platform::TcpListener::Listen("127.0.0.1", 0);
    message_ = platform::TcpListener::Listen("127.0.0.1", 0);
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedBoard() {
    stop_ = true;
    command_->Shutdown();
    data_->Shutdown();
    message_->Shutdown();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto* s : {commandConn_.get(), dataConn_.get(), messageConn_.get()})
        if (s) s->Shutdown();
    }
    thread_.join();
  }
  FormatterLanSettings Settings() const {
    FormatterLanSettings s;
    s.commandPort = command_->Port();
    s.dataPort = data_->Port();
    s.messagePort = message_->Port();
    s.commandTimeoutMs = 300;
    s.dataTimeoutMs = 300;
    s.messageTimeoutMs = 300;
    s.closePauseMs = 20;
    return s;
  }

 private:
  void Run() {
    auto c = command_->Accept(5000);
    auto m = message_->Accept(5000);
    auto d = data_->Accept(5000);
    {
      std::lock_guard<std::mutex> lock(mu_);
      commandConn_ = std::move(c);
      messageConn_ = std::move(m);
      dataConn_ = std::move(d);
    }
    if (!commandConn_ || stop_) return;
    uint8_t raw[20];
    while (!stop_ && commandConn_->ReceiveExact(raw, sizeof raw, 10000)) {
      Request r{};
      r.magic = static_cast<uint16_t>(raw[0] | (raw[1] << 8));
      r.command = static_cast<uint16_t>(raw[2] | (raw[3] << 8));
      for (int i = 0; i < 4; ++i) std::memcpy(&r.w[i], raw + 4 + 4 * i, 4);
      std::string out = script_(r);
      if (out.empty() && r.command == 32) {
        const uint32_t nios = type_ == 4 ? 0x416u : 0x30Cu;
        out = ReplyFrame(55555, 32, 0, 0x15, nios, 0) + std::string(64, '\0');
      }
      if (!out.empty() && !commandConn_->SendAll(out)) break;
      if (dataScript_ && dataConn_) dataScript_(r, *dataConn_);
    }
  }

  int type_;
  Script script_;
  DataScript dataScript_;
  std::unique_ptr<platform::TcpListener> command_, data_, message_;
  std::mutex mu_;
  std::unique_ptr<platform::TcpStream> commandConn_, dataConn_, messageConn_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace fmttest
