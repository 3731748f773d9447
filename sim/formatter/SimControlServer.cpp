#include "sim/formatter/SimControlServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <vector>

#include "sim/formatter/FormatterBoardSim.h"

namespace sim {

namespace {

constexpr size_t kMaxLine = 1 << 20;
constexpr uint64_t kMaxTransfer = 16 << 20;

std::string Hex(uint64_t v) {
  char t[24];
  std::snprintf(t, sizeof t, "0x%llx", static_cast<unsigned long long>(v));
  return t;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> w;
  std::istringstream in(line);
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

std::string Err(const std::string& why) { return "ERR " + why + "\n"; }

const char* DisplayName(DisplayState d) {
  switch (d) {
    case DisplayState::Blank: return "blank";
    case DisplayState::Float: return "float";
    case DisplayState::Image: return "image";
  }
  return "?";
}

std::string ShownLine(const ShownLines& e) {
  std::ostringstream o;
  o << "run=" << e.run << " strip=" << e.stripIndex << " trigger=" << e.trigger << " unit=" << e.unit
    << " space=" << MemorySpaceName(e.space) << " instruction=" << Hex(e.instruction) << " image=" << Hex(e.image)
    << " second=" << Hex(e.secondAddress) << " start=" << e.startLine << " count=" << e.lineCount
    << " hash=" << Hex(e.hash) << " direct=" << (e.direct ? 1 : 0);
  return o.str();
}

// Checks a control transfer against the space: DDR addresses repeat, the others end.
bool ControlRange(FormatterBoardModel& m, MemorySpace space, uint64_t address, uint64_t length, std::string* why) {
  const uint64_t size = m.SpaceSize(space);
  if (size == 0) {
    *why = std::string("this board has no ") + MemorySpaceName(space);
    return false;
  }
  if (length > kMaxTransfer || length > size) {
    *why = "length beyond 16 MiB or the memory";
    return false;
  }
  if (space != MemorySpace::Ddr && (address > size || length > size - address)) {
    *why = "range beyond the end of " + std::string(MemorySpaceName(space));
    return false;
  }
  return true;
}

}  // namespace

std::string ExecuteControlLine(FormatterBoardSim& board, const std::string& rawLine) {
  std::string line = rawLine;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const std::vector<std::string> w = Words(line);
  if (w.empty()) return Err("empty request");
  const std::string& op = w[0];
  FormatterBoardModel& m = board.Board();
  auto num = [&](size_t i, uint64_t max, uint64_t* v) { return i < w.size() && ParseUnsigned(w[i], max, v); };
  auto snum = [&](size_t i, int64_t min, int64_t max, int64_t* v) {
    return i < w.size() && ParseSigned(w[i], min, max, v);
  };
  auto argc = [&](size_t lo, size_t hi) { return w.size() >= lo + 1 && w.size() <= hi + 1; };

  if (op == "PING") return "OK pong\n";
  if (op == "INFO") {
    const FormatterSimConfig& c = board.Config();
    const FormatterPorts p = board.BoundPorts();
    std::ostringstream o;
    o << "OK type=" << c.board.boardType << " address=" << c.address << " command=" << p.command
      << " data=" << p.data << " message=" << p.message << " serial-in=" << p.serialIn
      << " serial-out=" << p.serialOut << " memory=" << Hex(c.board.memorySize)
      << " overlay=" << Hex(c.board.overlaySize) << " nios=" << Hex(c.board.niosVersion)
      << " stratix=" << Hex(c.board.stratixVersion) << " serial-device=" << board.SerialDevicePath() << "\n";
    return o.str();
  }
  if (op == "TRIGGER") {
    uint64_t count = 0;
    if (!argc(1, 2) || !num(1, 10000000, &count)) return Err("TRIGGER <count up to 10000000> [<hz>]");
    if (w.size() == 2) {
      board.InjectTriggers(static_cast<uint32_t>(count));
      return "OK\n";
    }
    uint64_t hz = 0;
    if (!num(2, 1000000, &hz)) return Err("rate must be 0..1000000 Hz");
    board.InjectTriggersAtRate(static_cast<uint32_t>(count), static_cast<double>(hz));
    return "OK\n";
  }
  if (op == "WAIT-TRIGGERS") {
    uint64_t ms = 0;
    if (!argc(1, 1) || !num(1, 600000, &ms)) return Err("WAIT-TRIGGERS <timeout-ms>");
    return board.WaitTriggersDone(static_cast<int>(ms)) ? "OK\n" : Err("timeout");
  }
  if (op == "STOP-TRIGGERS") {
    board.StopInternalTriggers();
    return "OK\n";
  }
  if (op == "MISS") {
    uint64_t n = 0;
    if (!argc(1, 1) || !num(1, 0xFFFFFFFF, &n)) return Err("MISS <count>");
    m.MissNext(static_cast<uint32_t>(n));
    return "OK\n";
  }
  if (op == "COUNTERS") {
    const TriggerCounters c = m.Counters();
    const BoardState s = m.State();
    std::ostringstream o;
    o << "OK processed=" << c.processed << " received=" << c.received << " most-missed-in-row=" << c.mostMissedInRow
      << " missed-in-row=" << c.missedInRow << " running=" << (s.running ? 1 : 0) << " runs=" << s.runs << "\n";
    return o.str();
  }
  if (op == "RESET-COUNTERS") {
    m.ResetCounters();
    return "OK\n";
  }
  if (op == "STATE") {
    const BoardState s = m.State();
    std::ostringstream o;
    o << "OK running=" << (s.running ? 1 : 0) << " runs=" << s.runs << " display=" << DisplayName(s.display)
      << " last-image=" << Hex(s.lastImage) << " last-instruction=" << Hex(s.lastInstruction)
      << " register=" << Hex(s.instructionRegister) << " run-mode=" << s.runMode << " strip=" << s.stripIndex
      << " bank=" << s.executingBank << " cursor=" << Hex(s.cursor) << " units=" << s.usedUnits
      << " endless=" << (s.endless ? 1 : 0);
    for (int u = 1; u <= 4; ++u) {
      o << " unit" << u << "=" << Hex(s.units[u].firstInstruction) << "," << s.units[u].startLine << ","
        << s.units[u].lineCount;
    }
    o << "\n";
    return o.str();
  }
  if (op == "TEMP") {
    uint64_t sensor = 0;
    int64_t a = 0, hi = 0, lo = 0;
    if (!(argc(2, 2) || argc(4, 4)) || !num(1, 3, &sensor) || !snum(2, -128, 127, &a)) {
      return Err("TEMP <sensor 0-3> <actual> [<max> <min>]");
    }
    if (w.size() == 5) {
      if (!snum(3, -128, 127, &hi) || !snum(4, -128, 127, &lo)) return Err("max and min are signed bytes");
      m.SetTemperatureRecord(static_cast<int>(sensor), static_cast<int8_t>(a), static_cast<int8_t>(hi),
                             static_cast<int8_t>(lo));
    } else {
      m.SetTemperature(static_cast<int>(sensor), static_cast<int8_t>(a));
    }
    return "OK\n";
  }
  if (op == "LIGHT") {
    uint64_t t = 0, level = 0;
    if (!argc(2, 2) || !num(1, 0xFFFFFFFF, &t) || !num(2, 0xFFFFFFFF, &level)) return Err("LIGHT <time> <level>");
    m.SetLight(static_cast<uint32_t>(t), static_cast<uint32_t>(level));
    return "OK\n";
  }
  if (op == "LIGHT-LIMITS") {
    uint64_t v = 0;
    if (!argc(1, 1) || !num(1, 0xFFFFFFFF, &v)) return Err("LIGHT-LIMITS <word>");
    m.SetLightLimitWord(static_cast<uint32_t>(v));
    return "OK\n";
  }
  if (op == "ON-TIME") {
    uint64_t v = 0;
    if (!argc(1, 1) || !num(1, 0xFFFFFFFF, &v)) return Err("ON-TIME <minutes>");
    m.SetOnTime(static_cast<uint32_t>(v));
    return "OK\n";
  }
  if (op == "MESSAGE") {
    const size_t at = line.find("MESSAGE");
    std::string text = line.size() > at + 8 ? line.substr(at + 8) : "";
    if (text.empty() || text.size() > 1000) return Err("MESSAGE <text of 1 to 1000 bytes>");
    return "OK " + std::to_string(board.PushMessage(text)) + "\n";
  }
  if (op == "MESSAGE-HEX" || op == "SERIAL-INJECT") {
    std::string bytes;
    if (!argc(1, 1) || !FromHex(w[1], &bytes) || bytes.empty()) return Err(op + " <hex>");
    const size_t n = op == "MESSAGE-HEX" ? board.PushRawMessage(bytes) : board.InjectSerial(bytes);
    return "OK " + std::to_string(n) + "\n";
  }
  if (op == "DROP") {
    unsigned kinds = 0;
    if (!argc(1, 1) || !ParseConnectionKinds(w[1], &kinds)) {
      return Err("DROP <command|data|message|serial-in|serial-out|serial|lan|all>");
    }
    return "OK " + std::to_string(board.DropConnections(kinds)) + "\n";
  }
  if (op == "DELAY") {
    uint64_t ms = 0, command = 0;
    if (!argc(1, 2) || !num(1, 600000, &ms)) return Err("DELAY <ms up to 600000> [<command>]");
    if (w.size() == 3 && !num(2, 0xFFFF, &command)) return Err("command is a number");
    board.SetReplyDelay(static_cast<int>(ms), w.size() == 3 ? static_cast<int>(command) : -1);
    return "OK\n";
  }
  if (op == "FAIL") {
    uint64_t command = 0, status = 0, count = 1;
    if (!argc(2, 3) || !(w[1] == "any" || num(1, 0xFFFF, &command)) || !num(2, 0xFFFFFFFF, &status) ||
        (w.size() == 4 && !num(3, 0xFFFFFFFF, &count))) {
      return Err("FAIL <command|any> <status> [<count>]");
    }
    board.FailReplies(w[1] == "any" ? -1 : static_cast<int>(command), static_cast<uint32_t>(status),
                      static_cast<uint32_t>(count));
    return "OK\n";
  }
  if (op == "CLEAR-FAULTS") {
    board.ClearFaults();
    return "OK\n";
  }
  if (op == "READ" || op == "WRITE") {
    MemorySpace space{};
    uint64_t address = 0, length = 0;
    std::string bytes;
    if (w.size() < 4 || !ParseMemorySpace(w[1], &space) || !num(2, 0xFFFFFFFF, &address)) {
      return Err(op == "READ" ? "READ <space> <address> <length> [hex|bin]" : "WRITE <space> <address> <hex>");
    }
    if (op == "READ") {
      if (!argc(3, 4) || !num(3, kMaxTransfer, &length) || length == 0) return Err("length 1 to 16 MiB");
      const bool bin = w.size() == 5 && w[4] == "bin";
      if (w.size() == 5 && !bin && w[4] != "hex") return Err("form is hex or bin");
      std::string why;
      if (!ControlRange(m, space, address, length, &why)) return Err(why);
      bytes.resize(length);
      m.CopyOut(space, address, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
      if (bin) return "OK " + std::to_string(length) + "\n" + bytes;
      return "OK " + ToHex(bytes) + "\n";
    }
    if (!argc(3, 3) || !FromHex(w[3], &bytes) || bytes.empty()) return Err("WRITE <space> <address> <hex>");
    std::string why;
    if (!ControlRange(m, space, address, bytes.size(), &why)) return Err(why);
    m.CopyIn(space, address, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return "OK\n";
  }
  if (op == "SHOWN") {
    uint64_t run = 0;
    if (!argc(0, 1) || (w.size() == 2 && !num(1, UINT64_MAX, &run))) return Err("SHOWN [<run>]");
    const auto entries = w.size() == 2 ? m.Shown(run) : m.Shown();
    std::string out = "OK " + std::to_string(entries.size()) + "\n";
    for (const auto& e : entries) out += ShownLine(e) + "\n";
    return out;
  }
  if (op == "SHOWN-CLEAR") {
    m.ClearShown();
    return "OK\n";
  }
  if (op == "FRAME") {
    uint64_t index = 0, run = 0;
    if (!argc(1, 2) || !num(1, UINT32_MAX, &index) || (w.size() == 3 && !num(2, UINT64_MAX, &run))) {
      return Err("FRAME <index> [<run>]");
    }
    const auto entries = w.size() == 3 ? m.Shown(run) : m.Shown();
    if (index >= entries.size()) return Err("no such entry");
    return "OK " + ToHex(m.RenderFrame(entries[index])) + "\n";
  }
  if (op == "SERIAL-SENT") return "OK " + ToHex(board.TakeSerialSent()) + "\n";
  if (op == "SERIAL-RULE") {
    std::string request, reply;
    if (!argc(2, 2) || !FromHex(w[1], &request) || request.empty() || !FromHex(w[2], &reply)) {
      return Err("SERIAL-RULE <request-hex> <reply-hex>");
    }
    board.AddSerialRule(request, reply);
    return "OK\n";
  }
  if (op == "SERIAL-CLEAR") {
    board.ClearSerialResponder();
    return "OK\n";
  }
  if (op == "RESTART") {
    board.Restart();
    return "OK\n";
  }
  if (op == "STATS") {
    const FormatterSimStats s = board.Stats();
    std::ostringstream o;
    o << "OK frames=" << s.frames << " bad-frames=" << s.badFrames << " refused=" << s.refusedTransfers
      << " data-timeouts=" << s.dataTimeouts << " ack-mismatches=" << s.ackMismatches
      << " serial-dropped=" << s.serialDropped << " restarts=" << s.restarts << "\n";
    return o.str();
  }
  if (op == "QUIT") {
    board.RequestQuit();
    return "OK\n";
  }
  return Err("unknown request " + op);
}

SimControlServer::SimControlServer(FormatterBoardSim& board) : board_(board) {}

SimControlServer::~SimControlServer() { Stop(); }

bool SimControlServer::Start(const std::string& path, std::string* error) {
  listener_ = ListenUnix(path, error);
  if (!listener_.Valid()) return false;
  path_ = path;
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void SimControlServer::Stop() {
  if (!acceptThread_.joinable()) return;
  stop_.Raise();
  acceptThread_.join();
  clients_.JoinAll();
  listener_.Reset();
  ::unlink(path_.c_str());
}

void SimControlServer::AcceptLoop() {
  for (;;) {
    if (WaitFd(listener_.Get(), POLLIN, stop_, -1) != IoResult::Ok) return;
    UniqueFd fd = AcceptOne(listener_.Get());
    if (!fd.Valid()) continue;
    clients_.Reap();
    clients_.Spawn([this, f = fd.Release()] { Serve(f); });
  }
}

void SimControlServer::Serve(int rawFd) {
  UniqueFd fd(rawFd);
  std::string buffer;
  char chunk[65536];
  for (;;) {
    size_t eol;
    while ((eol = buffer.find('\n')) != std::string::npos) {
      const std::string answer = ExecuteControlLine(board_, buffer.substr(0, eol));
      buffer.erase(0, eol + 1);
      if (SendAll(fd.Get(), answer.data(), answer.size(), stop_, -1) != IoResult::Ok) return;
    }
    if (buffer.size() > kMaxLine) {
      const std::string answer = Err("request line longer than 1 MiB");
      SendAll(fd.Get(), answer.data(), answer.size(), stop_, 1000);
      return;
    }
    if (WaitFd(fd.Get(), POLLIN, stop_, -1) != IoResult::Ok) return;
    ssize_t n = ::recv(fd.Get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return;
    }
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace sim
