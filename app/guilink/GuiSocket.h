// GuiSocket: one TCP listener of the operator GUI's link (ports 5001 and 5002, the same
// handler on both). An accept thread waits for clients; each accepted client gets a
// connection of its own (its socket and its communication thread), which reads one
// frame at a time, checks its length, two Adler-32 checksums and terminator, hands the
// message text to the handler (the Kommunikator) and sends back the handler's reply.
//
// Inbound frame, byte by byte:
//   9 bytes   length L (read like atol), or the probe "TEST-EOT*"
//   12 bytes  decimal Adler-32 of the 9 length bytes (only when L >= 1)
//   L - 20    the message text
//   2 bytes   flag: 'j' or 'J' first: a body checksum follows
//   12 bytes  decimal Adler-32 of the message text (only after 'j'/'J')
//   6 bytes   "KZ-EOT"
// Link replies that are not messages: "okKZ-EOT" (8 bytes) answers a probe; "koKZ-EOT"
// and a NUL (9 bytes) rejects a damaged frame. After a rejection the link throws away
// incoming bytes up to and including the next '*' (the GUI's next probe ends that drain
// and is answered by the rejection sent after it).
//
// Each fixed-size field is read whole, however TCP cuts it; only a header checksum field
// that begins with the 9 bytes "TEST-EOT*" is taken as a probe. A length below 21 or
// above the bound (GuiLinkSettings::maxFrameLength) is rejected like a damaged frame
// before anything is allocated for it; the body buffer grows as its bytes arrive.
//
// One client per port: a newly accepted client ends the previous connection (its socket
// is shut down and its thread joined within 1000 ms) once it speaks, that is once its
// first bytes (a probe or a frame's length field) have arrived within the first-bytes
// bound; then it is served. A client that closes or stays silent until then ends alone
// and the served client stays (a burst of connects that their peers already gave up, which
// the kernel completes late, must not cut the working GUI). Every accepted peer address
// is reported (1205 INFO). The link's repeated reports (connects, drops,
// damaged frames) are coalesced per port and kind by a ReportLimiter. The port's lock is held by a connection for the
// whole of one frame, from the wait for its first byte to the reply.
//
// Threads: construct, StartAcceptThread and destroy from one owner thread. The handler is
// called on the connection threads of both ports at the same time and must be thread-safe.
// The destructor ends the accept thread, then the connection (1000 ms each, 736 FATAL on
// time-out), reports instead of throwing, and never frees state a late thread still uses.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include "platform/Socket.h"
#include "platform/Thread.h"

class GuiSocket {
 public:
  // The message hand-off: message text and the connection's peer address -> reply bytes.
  using MessageHandler = std::function<std::string(const std::string& text, const std::string& peerAddress)>;

  static constexpr int64_t kThreadEndBoundMs = 1000;
  static constexpr const char* kProbe = "TEST-EOT*";
  static constexpr std::string_view kProbeAnswer{"okKZ-EOT", 8};
  static constexpr std::string_view kRejection{"koKZ-EOT\0", 9};

  // Stores the settings; starts nothing.
  GuiSocket(uint16_t port, MessageHandler handler, std::string bindAddress = "127.0.0.1",
            uint32_t maxFrameLength = 16u * 1024u * 1024u);
  virtual ~GuiSocket();
  GuiSocket(const GuiSocket&) = delete;
  GuiSocket& operator=(const GuiSocket&) = delete;

  // Binds and listens (bind address and port of the constructor), then starts the accept
  // thread. A failed bind or listen is reported (1205 WARNING with the system error) and
  // gives false: the port stays closed. Throws Error 706 FATAL "GuiSocket::AcceptThread"
  // when the thread cannot be created. Call once.
  bool StartAcceptThread();
  // Before StartAcceptThread: the listen backlog, and how long an accepted client may stay
  // silent before it is closed unheard (clock time). Defaults: GuiLinkSettings'.
  void SetBacklog(int backlog);
  void SetFirstBytesBound(int64_t ms);

  // The configured port, and the port actually bound (differs when 0 was configured;
  // 0 before a successful StartAcceptThread).
  uint16_t ConfiguredPort() const { return port_; }
  uint16_t BoundPort() const { return boundPort_; }
  // Clients accepted so far.
  int AcceptedCount() const;

  // A body checksum text: the decimal value (strtoul rules, 32 bits); when that gives 0
  // and the text holds a '-', every '-' becomes '0' and the negated value is returned.
  static uint32_t ParseChecksum(std::string_view text);

  struct State;       // what the threads share with the object (outlives it if need be)
  class Connection;   // one accepted client

 private:
  const uint16_t port_;
  uint16_t boundPort_ = 0;
  std::shared_ptr<State> state_;
  std::unique_ptr<platform::Thread> acceptThread_;
};
