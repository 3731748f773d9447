/*
 * Serves a line-based control protocol on a Unix stream socket and turns each request into calls
 * on the simulated controller and its devices. The accept thread gives each client a socket and a
 * thread, and that thread cuts the received bytes into lines and sends back one answer per line.
 * ExecuteInterbusControlLine does the parsing and the calls without touching a socket, so it can
 * also be run directly. The server holds the controller by reference, so the controller must
 * outlive it.
 */
#include "sim/interbus/InterbusControlServer.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/Clock.h"
#include "sim/interbus/InterbusControllerSim.h"

namespace interbus_sim {

namespace {

// Bounds the unfinished rest of a line that Serve keeps between reads.
constexpr size_t kMaxLine = 64 * 1024;

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Decimal or 0x hex, whole, at most max.
bool Number(const std::string& text, uint64_t max, uint64_t& value) {
  // strtoull would accept a minus sign and wrap the value, so signs are refused first. Twenty
  // characters are enough for the largest 64-bit decimal, 18446744073709551615.
  if (text.empty() || text.size() > 20 || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // errno catches a value beyond 64 bits, and *end catches trailing characters, as in "12x".
  if (errno != 0 || end == nullptr || *end != '\0' || v > max) return false;
  value = v;
  return true;
}

// Takes two digits per byte: "48690d" gives 0x48, 0x69, 0x0D. On failure bytes may already hold
// the pairs before the bad one, so callers use it only after true.
bool Hex(const std::string& text, std::string& bytes) {
  if (text.size() % 2 != 0) return false;
  bytes.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    uint64_t v = 0;
    if (!std::isxdigit(static_cast<unsigned char>(text[i])) || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !Number("0x" + text.substr(i, 2), 0xFF, v))
      return false;
    bytes.push_back(static_cast<char>(v));
  }
  return true;
}

std::string ToHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned loop variable keeps c >> 4 within 0..15 for bytes from 0x80 up; a signed char
  // could give a negative index.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string Err(const std::string& why) { return "ERR " + why; }

}  // namespace

// The first word selects the branch. Each branch checks its words and looks up its device before
// it calls a setter, so a malformed request leaves the devices as they were.
std::string ExecuteInterbusControlLine(InterbusControllerSim& controller, const std::string& rawLine) {
  std::string line = rawLine;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const std::vector<std::string> w = Words(line);
  if (w.empty()) return Err("empty request");
  const std::string& op = w[0];
  // The index check comes first, so a branch may ask for a word that was not sent and simply gets
  // false.
  auto num = [&](size_t i, uint64_t max, uint64_t& v) { return i < w.size() && Number(w[i], max, v); };
  // Takes a number that is 0 or 1; "on" and 2 are refused.
  auto flag = [&](size_t i, bool& on) {
    uint64_t v = 0;
    if (!num(i, 1, v)) return false;
    on = v != 0;
    return true;
  };
  uint64_t address = 0;
  uint64_t value = 0;
  bool on = false;

  if (op == "PING" && w.size() == 1) return "OK pong";
  if (op == "DRIVE-ERROR" || op == "SERVO-ENABLE" || op == "SERVO") {
    const bool args = op == "SERVO" ? w.size() == 2 : w.size() == 3;
    if (!args || !num(1, 0xFFFF, address)) return Err(op + " <node-in> ...");
    // The shared pointer keeps the drive alive until the answer is built.
    std::shared_ptr<SimServoDrive> drive = controller.ServoDrive(static_cast<int>(address));
    if (!drive) return Err("no servo drive at input word " + w[1]);
    if (op == "DRIVE-ERROR") {
      if (!num(2, 0xFFFF, value)) return Err("DRIVE-ERROR <node-in> <code 0..0xFFFF>");
      drive->SetDriveError(static_cast<uint16_t>(value));
      return "OK";
    }
    if (op == "SERVO-ENABLE") {
      if (!flag(2, on)) return Err("SERVO-ENABLE <node-in> 0|1");
      drive->SetEnabled(on);
      return "OK";
    }
    std::ostringstream o;
    // Numbers are written in decimal, so a drive error set as 0x56 reads back as error=86.
    o << "OK position=" << drive->Position() << " power=" << (drive->Power() ? 1 : 0)
      << " enabled=" << (drive->Enabled() ? 1 : 0) << " calibrated=" << (drive->Calibrated() ? 1 : 0)
      << " error=" << drive->DriveError() << " refused=" << drive->Refused();
    return o.str();
  }
  if (op == "BUS-FAULT") {
    if (w.size() < 2 || !num(1, 0xFFFF, value)) return Err("BUS-FAULT <state-bits> [<id>:<address> ...]");
    std::vector<std::pair<uint16_t, uint16_t>> faults;
    // Every pair is parsed before the first setter runs, so one bad pair refuses the whole request
    // and leaves the ring untouched. "7:9" becomes id 7 at address 9.
    for (size_t i = 2; i < w.size(); ++i) {
      const size_t colon = w[i].find(':');
      uint64_t id = 0;
      uint64_t at = 0;
      if (colon == std::string::npos || !Number(w[i].substr(0, colon), 0xFFFF, id) ||
          !Number(w[i].substr(colon + 1), 0xFFFF, at))
        return Err("a fault is <id>:<address>");
      faults.emplace_back(static_cast<uint16_t>(id), static_cast<uint16_t>(at));
    }
    controller.SetErrorBits(static_cast<uint16_t>(value));
    controller.SetBusFaults(std::move(faults));
    controller.SetRunning(false);
    return "OK";
  }
  if (op == "BUS-CLEAR" && w.size() == 1) {
    controller.SetErrorBits(0);
    controller.SetBusFaults({});
    return "OK";
  }
  if (op == "LOSE") {
    if (w.size() != 3 || !num(1, 0xFFFF, address) || !flag(2, on)) return Err("LOSE <cr> 0|1");
    controller.SetDeviceLost(static_cast<int>(address), on);
    return "OK";
  }
  if (op == "SERIAL" || op == "SERIAL-SENT") {
    const bool args = op == "SERIAL" ? w.size() == 3 : w.size() == 2;
    if (!args || !num(1, 0xFFFF, address)) return Err(op + " <cr> ...");
    std::shared_ptr<SimPcpTerminal> terminal = controller.PcpTerminal(static_cast<int>(address));
    if (!terminal) return Err("no terminal at " + w[1]);
    // A terminal that has sent nothing gives "OK " with the blank and no digits.
    if (op == "SERIAL-SENT") return "OK " + ToHex(terminal->Sent());
    std::string bytes;
    if (!Hex(w[2], bytes)) return Err("SERIAL <cr> <hex bytes>");
    terminal->Receive(bytes);
    return "OK";
  }
  // A prefix match: any word that starts with ECO comes here, so an unknown one is first checked
  // for its address and drive and only then ends at the "bad request" answer below.
  if (op.rfind("ECO", 0) == 0) {
    if (w.size() < 2 || !num(1, 0xFFFF, address)) return Err(op + " <cr> ...");
    std::shared_ptr<SimEcoDrive> drive = controller.EcoDrive(static_cast<int>(address));
    if (!drive) return Err("no EcoDrive at " + w[1]);
    // A bad flag or word count does not return here but falls through to the same final ERR.
    if ((op == "ECO-POWER" || op == "ECO-ENABLE") && w.size() == 3 && flag(2, on)) {
      if (op == "ECO-POWER")
        drive->SetPower(on);
      else
        drive->SetEnabled(on);
      return "OK";
    }
    // An entry above kTableSize never reaches the drive and so does not add to its refused count,
    // unlike a move that StartMove itself turns down.
    if (op == "ECO-MOVE" && w.size() == 3 && num(2, SimEcoDrive::kTableSize, value))
      return drive->StartMove(static_cast<int>(value)) ? "OK" : Err("refused");
    if (op == "ECO-REFERENCE" && w.size() == 2) return drive->StartReference() ? "OK" : Err("refused");
    if (op == "ECO" && w.size() == 2) {
      std::ostringstream o;
      o << "OK position=" << drive->CurrentPosition() << " referenced=" << (drive->Referenced() ? 1 : 0)
        << " refused=" << drive->Refused();
      return o.str();
    }
    return Err("bad " + op + " request");
  }
  // The cut to 32 characters keeps the answer short when a client sends one very long word.
  return Err("unknown request " + op.substr(0, 32));
}

InterbusControlServer::InterbusControlServer(InterbusControllerSim& controller) : controller_(controller) {}

InterbusControlServer::~InterbusControlServer() { Stop(); }

// The listener is bound before the thread starts, because AcceptLoop uses listener_ without a lock
// or a null check.
bool InterbusControlServer::Start(const std::string& path, std::string* error) {
  listener_ = platform::UnixSocket::Bind(platform::UnixSocket::Kind::Stream, path);
  if (!listener_) {
    if (error != nullptr) *error = "cannot listen at " + path + ": " + std::strerror(errno);
    return false;
  }
  acceptThread_ = std::make_unique<platform::Thread>("Interbus control", [this] { return AcceptLoop(); });
  return true;
}

void InterbusControlServer::Stop() {
  if (acceptThread_) {
    // The accept thread ends first, so no client can be added while the lists below are taken
    // down.
    acceptThread_->RequestExit();
    acceptThread_->Join(platform::kInfinite);
    acceptThread_.reset();
  }
  std::lock_guard lock(mutex_);
  // All threads are asked to exit before the first join, so they end side by side. Holding mutex_
  // through the joins does not block them, since Serve never takes it.
  for (auto& thread : clientThreads_) thread->RequestExit();
  for (auto& thread : clientThreads_) thread->Join(platform::kInfinite);
  clientThreads_.clear();
  // Sockets go only after the joins, because each Serve works on a reference to one of them.
  clients_.clear();
  listener_.reset();
}

int InterbusControlServer::AcceptLoop() {
  for (;;) {
    std::unique_ptr<platform::UnixSocket> client = listener_->Accept(platform::kInfinite);
    // An accept without a client is not an end; the loop goes on until Stop asks the thread to
    // exit.
    if (!client) continue;
    std::lock_guard lock(mutex_);
    // The raw pointer stays valid when the vector grows, since only the unique_ptr moves. The
    // socket stays in clients_ until Stop, so it outlives its thread.
    platform::UnixSocket* socket = client.get();
    clients_.push_back(std::move(client));
    clientThreads_.push_back(
        std::make_unique<platform::Thread>("Interbus control client", [this, socket] { return Serve(*socket); }));
  }
}

int InterbusControlServer::Serve(platform::UnixSocket& client) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const int64_t n = client.Receive(buffer, sizeof buffer, platform::kInfinite);
    if (n <= 0) return 0;  // the client went away
    pending.append(buffer, static_cast<size_t>(n));
    // One read may bring several requests or part of one: "PING\nSER" answers PING and keeps "SER"
    // for the next read.
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string answer = ExecuteInterbusControlLine(controller_, pending.substr(0, end)) + "\n";
      pending.erase(0, end + 1);
      // A client that does not take its answer within 5000 ms is given up, so it cannot hold its
      // thread for good.
      if (!client.Send(answer.data(), answer.size(), 5000)) return 0;
    }
    // Checked after the complete lines are gone, so many short requests in a row do not count. The
    // rest can pass the limit by at most one read of 4096 bytes.
    if (pending.size() > kMaxLine) {
      const std::string answer = "ERR line longer than 64 KiB\n";
      client.Send(answer.data(), answer.size(), 1000);
      // Returning does not destroy the socket, which clients_ still owns; the shutdown is what
      // lets the client see the end.
      client.Shutdown();
      return 0;
    }
  }
}

}  // namespace interbus_sim
