#include "sim/focus/FocusControllerSim.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace sim {
namespace {

int Hex(char c) { return FocusFrameSplitter::HexDigit(c); }

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string Hex2(unsigned v) {
  char b[3];
  std::snprintf(b, sizeof b, "%02x", v & 0xFFu);
  return b;
}

void SleepFor(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

struct Reply {
  enum Kind { None, Ack, Value, Data } kind = None;
  std::string body;  // ack letters, five digits, or letter + digit + data
};

}  // namespace

FocusControllerSim::FocusControllerSim(FocusSimModel model, FocusSimFaults faults, const platform::Clock* clock)
    : model_(std::move(model)), faults_(std::move(faults)), clock_(clock != nullptr ? *clock : platform::WaitClock()) {
  SetModel(model_);
}

FocusControllerSim::~FocusControllerSim() {
  Stop();
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
  if (stopFd_ >= 0) ::close(stopFd_);
}

uint8_t FocusControllerSim::Checksum(const std::string& bytes) {
  unsigned sum = 0;
  for (unsigned char c : bytes) sum += c;
  return static_cast<uint8_t>((256u - (sum % 256u)) % 256u);
}

std::string FocusControllerSim::FrameMessage(const std::string& text) {
  if (text.empty()) return {};
  const std::string data = text.substr(1, 15);
  std::string body = text.substr(0, 1);
  body += "0123456789abcdef"[data.size()];
  body += data;
  return body + Hex2(Checksum(body)) + "\r\n";
}

void FocusControllerSim::SetModel(const FocusSimModel& model) {
  std::lock_guard<std::mutex> lock(mutex_);
  model_ = model;
  const int t = model.tableOffset;
  auto set = [&](int n, int v) {
    if (t + n >= 0 && t + n < 100) functions_[t + n] = v;
  };
  set(4, model.encoder);
  set(7, model.lowerLimit);
  set(8, model.upperLimit);
  set(10, model.version);
}

FocusSimModel FocusControllerSim::Model() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return model_;
}

int FocusControllerSim::Function(int number) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return number >= 0 && number < 100 ? functions_[number] : 0;
}

void FocusControllerSim::SetFunction(int number, int value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (number >= 0 && number < 100) functions_[number] = value;
}

void FocusControllerSim::SetFaults(const FocusSimFaults& faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_ = faults;
}

std::vector<std::string> FocusControllerSim::Frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

void FocusControllerSim::ClearFrames() {
  std::lock_guard<std::mutex> lock(mutex_);
  frames_.clear();
}

bool FocusControllerSim::WaitForFrames(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return framesChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return frames_.size() >= count; });
}

bool FocusControllerSim::WaitForBytes(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return framesChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return bytesReceived_ >= count; });
}

bool FocusControllerSim::Start(std::string* error) {
  char name[128] = {};
  if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
    if (error) *error = std::string("openpty: ") + std::strerror(errno);
    return false;
  }
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  termios t{};
  if (::tcgetattr(slave_, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
  }
  slavePath_ = name;
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) {
    if (error) *error = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  running_ = true;
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void FocusControllerSim::Stop() {
  if (!running_.exchange(false)) return;
  const uint64_t one = 1;
  if (::write(stopFd_, &one, sizeof one) < 0) {
  }
  if (thread_.joinable()) thread_.join();
}

bool FocusControllerSim::WriteAll(const std::string& bytes, int byteMs) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  const size_t chunk = byteMs > 0 ? 1 : bytes.size();
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(master_, bytes.data() + done, std::min(chunk, bytes.size() - done));
    if (n > 0) {
      done += static_cast<size_t>(n);
      if (byteMs > 0 && done < bytes.size()) SleepFor(byteMs);
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      pollfd p{master_, POLLOUT, 0};
      ::poll(&p, 1, 50);
    } else {
      return false;
    }
  }
  return true;
}

bool FocusControllerSim::SendRaw(const std::string& bytes) { return WriteAll(bytes, 0); }

void FocusControllerSim::Serve() {
  char buffer[256];
  while (running_) {
    pollfd p[2] = {{master_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(p, 2, 100) <= 0) continue;
    if (p[1].revents) break;
    if (!(p[0].revents & POLLIN)) {
      SleepFor(10);  // hung up while nobody holds the slave: wait for the next open
      continue;
    }
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n > 0) TakeInput(buffer, static_cast<size_t>(n));
  }
}

void FocusControllerSim::TakeInput(const char* data, size_t size) {
  std::vector<std::string> frames;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    frames = splitter_.Take(data, size, clock_.NowMs());
    bytesReceived_ += size;
    framesChanged_.notify_all();
  }
  for (const std::string& frame : frames) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.push_back(frame);
      framesChanged_.notify_all();
      if (clock_.NowMs() < silentUntilMs_) continue;
    }
    Answer(frame);
  }
}

std::string FocusControllerSim::Answer(const std::string& frame) {
  Reply reply;
  FocusSimFaults f;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    f = faults_;
    const size_t n = frame.size() - 4;
    const std::string covered = frame.substr(0, n + 2);
    const int hi = Hex(frame[n + 2]), lo = Hex(frame[n + 3]);
    const char letter = frame[0];
    const std::string d = frame.substr(2, n);
    const int t = model_.tableOffset;
    auto fn = [&](int k) -> int& {
      static int scratch = 0;
      return t + k >= 0 && t + k < 100 ? functions_[t + k] : scratch;
    };
    auto ack = [&](const char* s) { reply = Reply{Reply::Ack, s}; };
    if (hi < 0 || lo < 0 || hi * 16 + lo != Checksum(covered)) {
      ack("wc");
    } else {
      switch (letter) {
        case 'u': {
          if (d.size() != 2 || !AllDigits(d)) { ack("wv"); break; }
          const int k = std::stoi(d);
          int value = functions_[k];
          if ((k == t + 1 || k == t + 5) && !model_.deviationStuck)
            functions_[k] = std::max(0, functions_[k] - model_.deviationStep);
          char v[16];
          std::snprintf(v, sizeof v, "%05d", std::max(0, std::min(value, 99999)));
          reply = Reply{Reply::Value, v};
          break;
        }
        case 'e': {
          if (d != "1") { ack("wv"); break; }
          char v[16];
          std::snprintf(v, sizeof v, "%05d", std::max(0, std::min(model_.errorFlags, 99999)));
          reply = Reply{Reply::Value, v};
          break;
        }
        case 'y':
          if (d.size() != 7 || !AllDigits(d)) { ack("wv"); break; }
          functions_[std::stoi(d.substr(0, 2))] = std::stoi(d.substr(2));
          ack("ok");
          break;
        case 'm':
          if (d != "0" && d != "1") { ack("wv"); break; }
          controlMode_ = d[0] - '0';
          ack("ok");
          break;
        case 'a': {
          if (d.size() != 5 || !AllDigits(d)) { ack("wv"); break; }
          const int target = std::stoi(d);
          if (target <= fn(7) || target >= fn(8)) { ack("wv"); break; }
          fn(4) = target;
          fn(5) = model_.deviationStart;
          ack("ok");
          break;
        }
        case 'f': {
          bool hex = d.size() == 4;
          for (char c : d) hex = hex && Hex(c) >= 0;
          if (!hex) { ack("wv"); break; }
          fn(1) = model_.deviationStart;
          ack("ok");
          break;
        }
        case 's':
          focusMode_ = 1;
          fn(11) = 1;
          fn(12) = model_.runningStaysOff ? 0 : 1;
          ack("ok");
          break;
        case 'q':
          focusMode_ = 0;
          fn(12) = 0;
          ack("ok");
          break;
        case 'p':
          focusMode_ = 2;
          fn(11) = 0;
          ack("ok");
          break;
        case 'c':
          if (d == "1") {
            tableHandling_ = true;
            ack("ok");
          } else if (d == "0") {
            tableHandling_ = false;
            const std::string payload = model_.stopPayload.substr(0, 15);
            const std::string body = std::string("C") + "0123456789abcdef"[payload.size()] + payload;
            reply = Reply{Reply::Data, body};
          } else {
            ack("wv");
          }
          break;
        case 'w':
        case 'x':
        case 'r':
          ack("ok");
          break;
        case 't':
          ack("ok");
          silentUntilMs_ = clock_.NowMs() + model_.calibrationMs;
          break;
        default:
          ack("wv");
          break;
      }
    }
    // The counted faults, each taken from the next answer.
    if (faults_.silence > 0) {
      --faults_.silence;
      return {};
    }
    if (faults_.answerWc > 0) {
      --faults_.answerWc;
      reply = Reply{Reply::Ack, "wc"};
    } else if (faults_.answerWv > 0) {
      --faults_.answerWv;
      reply = Reply{Reply::Ack, "wv"};
    }
  }
  std::string wire = reply.body;
  if (reply.kind == Reply::Value || reply.kind == Reply::Data) {
    std::string sum = Hex2(Checksum(reply.body));
    std::lock_guard<std::mutex> lock(mutex_);
    if (faults_.badChecksum > 0) {
      --faults_.badChecksum;
      sum = Hex2(Checksum(reply.body) + 1u);
    } else if (faults_.aaChecksum > 0) {
      --faults_.aaChecksum;
      sum = "aa";
    }
    wire += sum;
  }
  wire += "\r\n";
  SleepFor(f.lateMs);
  if (!f.noise.empty()) WriteAll(f.noise, 0);
  if (!f.asyncInside.empty()) {
    SleepFor(10);
    WriteAll(FrameMessage(f.asyncInside), 0);
    SleepFor(10);
  }
  if (!f.asyncBefore.empty()) WriteAll(FrameMessage(f.asyncBefore), f.byteMs);
  WriteAll(wire, f.byteMs);
  return wire;
}

}  // namespace sim
