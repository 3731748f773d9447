// A test's end of the simulated Interbus controller's control channel: one request line
// out, one answer line back (without its line end), each bounded.
#pragma once
#include <memory>
#include <string>

#include "platform/UnixSocket.h"

class InterbusControlClient {
 public:
  explicit InterbusControlClient(const std::string& path)
      : socket_(platform::UnixSocket::Connect(platform::UnixSocket::Kind::Stream, path)) {}

  bool Connected() const { return socket_ != nullptr; }

  // The answer line; "" when the channel failed or stayed silent for 5 s.
  std::string Ask(const std::string& line) {
    const std::string request = line + "\n";
    if (!socket_ || !socket_->Send(request.data(), request.size(), 5000)) return "";
    return ReadLine();
  }

  std::string ReadLine() {
    for (;;) {
      if (const size_t end = pending_.find('\n'); end != std::string::npos) {
        std::string answer = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return answer;
      }
      char buffer[4096];
      const int64_t n = socket_->Receive(buffer, sizeof buffer, 5000);
      if (n <= 0) return "";
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }

  platform::UnixSocket& Socket() { return *socket_; }

 private:
  std::unique_ptr<platform::UnixSocket> socket_;
  std::string pending_;
};
