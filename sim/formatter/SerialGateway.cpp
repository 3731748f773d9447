#include "sim/formatter/SerialGateway.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

namespace {
constexpr size_t kSentKeep = 64 * 1024;
constexpr size_t kPendingKeep = 4096;

void MakeRaw(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return;
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);
}

void KeepTail(std::string& s, size_t keep) {
  if (s.size() > keep) s.erase(0, s.size() - keep);
}
}  // namespace

SerialGateway::SerialGateway(SerialSide side, std::string devicePath)
    : side_(side), devicePath_(std::move(devicePath)) {}

bool SerialGateway::Open(std::string* error) {
  if (side_ == SerialSide::None) {
    devicePath_.clear();
    return true;
  }
  if (side_ == SerialSide::Pty) {
    int master = -1, slave = -1;
    char name[128] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
      if (error) *error = std::string("openpty: ") + std::strerror(errno);
      return false;
    }
    lineFd_.Reset(master);
    slaveHold_.Reset(slave);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    MakeRaw(slave);
    devicePath_ = name;
    return true;
  }
  UniqueFd fd(::open(devicePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) {
    if (error) *error = "open " + devicePath_ + ": " + std::strerror(errno);
    return false;
  }
  if (!::isatty(fd.Get())) {
    if (error) *error = devicePath_ + " is not a terminal";
    return false;
  }
  MakeRaw(fd.Get());
  lineFd_ = std::move(fd);
  return true;
}

std::string SerialGateway::FromHost(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  sent_ += bytes;
  KeepTail(sent_, kSentKeep);
  if (responder_) return responder_(bytes);
  if (!rules_.empty()) {
    pending_ += bytes;
    std::string out = AnswerRulesLocked();
    KeepTail(pending_, kPendingKeep);
    return out;
  }
  if (!lineFd_.Valid()) {
    dropped_ += bytes.size();
    return {};
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(lineFd_.Get(), bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EAGAIN: nobody reads the line
    }
  }
  dropped_ += bytes.size() - done;
  return {};
}

std::string SerialGateway::AnswerRulesLocked() {
  std::string out;
  for (bool matched = true; matched;) {
    matched = false;
    size_t best = std::string::npos;
    const std::pair<std::string, std::string>* rule = nullptr;
    for (const auto& r : rules_) {
      size_t at = pending_.find(r.first);
      if (at != std::string::npos && (best == std::string::npos || at < best)) {
        best = at;
        rule = &r;
      }
    }
    if (rule) {
      out += rule->second;
      pending_.erase(0, best + rule->first.size());
      matched = true;
    }
  }
  return out;
}

std::string SerialGateway::ReadLine() {
  std::string out;
  if (!lineFd_.Valid()) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(lineFd_.Get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      if (out.size() >= 64 * 1024) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return out;
}

void SerialGateway::SetResponder(Responder responder) {
  std::lock_guard<std::mutex> lock(mu_);
  responder_ = std::move(responder);
}

void SerialGateway::AddRule(std::string request, std::string reply) {
  if (request.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  rules_.emplace_back(std::move(request), std::move(reply));
}

void SerialGateway::ClearResponder() {
  std::lock_guard<std::mutex> lock(mu_);
  responder_ = nullptr;
  rules_.clear();
  pending_.clear();
}

std::string SerialGateway::TakeSent() {
  std::lock_guard<std::mutex> lock(mu_);
  std::string s;
  s.swap(sent_);
  return s;
}

uint64_t SerialGateway::Dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

}  // namespace sim
