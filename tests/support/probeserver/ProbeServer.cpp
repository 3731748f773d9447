// orvix-probe-server: the least a program can do to answer the GUI link's probe, as the
// yardstick of the program's headless start: it listens on two loopback ports of the
// system's choosing, prints the program's "listening on ports" line and answers each
// "TEST-EOT*" on the first port with "okKZ-EOT". SIGTERM ends it.
#include <cstdio>
#include <memory>
#include <string>

#include "platform/Socket.h"

int main() {
  std::unique_ptr<platform::TcpListener> first = platform::TcpListener::Listen("127.0.0.1", 0);
  std::unique_ptr<platform::TcpListener> second = platform::TcpListener::Listen("127.0.0.1", 0);
  if (!first || !second) return 1;
  std::printf("GUI-Communication: listening on ports %u and %u\n", first->Port(), second->Port());
  std::fflush(stdout);
  const std::string probe = "TEST-EOT*";
  for (;;) {
    std::unique_ptr<platform::TcpStream> stream = first->Accept(platform::kInfinite);
    if (!stream) continue;
    std::string request(probe.size(), '\0');
    while (stream->ReceiveExact(request.data(), request.size(), platform::kInfinite) && request == probe)
      if (!stream->SendAll("okKZ-EOT")) break;
  }
}
