// GuiClient: the operator GUI's side of the GUI link, for end-to-end tests. Written from
// the protocol (frames, Adler-32 checksums by zlib, the 169-character message header,
// body elements) and not from the server's code, so that the two check each other.
//
// Frames sent: "%8d;" of L, "%11d;" of the Adler-32 of those 9 bytes, the message text,
// the flag ("n;" or "j;" followed by "%11d;" of the text's Adler-32), "KZ-EOT".
// Replies read: the length field, checksum, "%4i;" header length, header line, as many
// elements as the header line names, and "n;KZ-EOT"; the length field and checksum
// are verified.
//
// One client per test thread; every receive is bounded (default 5000 ms).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "platform/Socket.h"

namespace guiclient {

// zlib's Adler-32 of the bytes.
uint32_t Adler(const std::string& bytes);

// One body element: "%8d;" of its length, the text, ";".
std::string Element(const std::string& text);

struct Message {
  int32_t msgID = 1;
  int32_t code = 5000;
  int32_t head = 0;
  int32_t spare = 0;
  int32_t version = 408;
  std::string shortText = "GUI";
  std::string longText = "localhost";
  std::vector<std::string> elements;
  // Overrides the element count field (default: elements.size()).
  std::optional<int32_t> elementCount;

  // The message text: the 169-character header, then the elements.
  std::string Text() const;
};

enum class Flag { None, Checksum };

// A whole inbound frame around text. flag None sends "n;"; Checksum "j;" and the checksum.
std::string Frame(const std::string& text, Flag flag = Flag::None);
// The same with a given (possibly wrong) header checksum text of 12 bytes, body checksum
// value and terminator, for damaged frames.
std::string FrameWith(const std::string& text, const std::string& headerChecksum12, Flag flag,
                      int32_t bodyChecksum, const std::string& terminator6);
// "%11d;" of a value (the GUI's checksum print).
std::string ChecksumText(int32_t value);

struct Reply {
  std::string raw;          // every byte of the reply (with Elements::WalkOnly only head and trailer)
  size_t size = 0;          // the reply's bytes on the wire, also when raw holds only some
  int32_t length = 0;       // the length field's value
  uint32_t checksum = 0;    // the checksum field's value (as unsigned bits)
  std::string headerLine;   // without its "%4i;" prefix
  std::string versionText;  // leading blanks removed
  int32_t msgID = 0, code = 0, head = 0, zero = 0, version = 0, count = 0;
  std::vector<std::string> elements;
};

class Client {
 public:
  static constexpr int64_t kTimeoutMs = 5000;

  // Connects; null on failure.
  static std::unique_ptr<Client> Connect(uint16_t port, const std::string& address = "127.0.0.1");

  bool Send(const std::string& bytes);
  // Sends each byte in its own TCP segment (TCP_NODELAY and a short pause between bytes).
  bool SendBytewise(const std::string& bytes);
  // Exactly n bytes within the time-out; nullopt on end of stream, error or time-out.
  std::optional<std::string> ReceiveExact(size_t n, int64_t timeoutMs = kTimeoutMs);
  // True when nothing arrives within waitMs (the connection stays open).
  bool NothingWithin(int64_t waitMs);
  // True when the server closes the connection within the time-out.
  bool ClosedWithin(int64_t timeoutMs = kTimeoutMs);

  // Whether ReadReply copies each element into Reply::elements and raw, or only walks and
  // checks them (raw then holds the head and the trailer): a benchmark's client then costs
  // about what a raw receive of the same bytes does.
  enum class Elements { Split, WalkOnly };
  // Reads one reply frame and checks its length field and checksum; the failure is
  // described in error (may be null).
  std::optional<Reply> ReadReply(std::string* error = nullptr, int64_t timeoutMs = kTimeoutMs,
                                 Elements elements = Elements::Split);
  // Frame(text) then ReadReply.
  std::optional<Reply> Request(const std::string& text, std::string* error = nullptr,
                               Elements elements = Elements::Split);
  std::optional<Reply> Request(const Message& message, std::string* error = nullptr,
                               Elements elements = Elements::Split) {
    return Request(message.Text(), error, elements);
  }
  // "TEST-EOT*" and the 8-byte answer; true when it is "okKZ-EOT".
  bool Probe();


 private:
  explicit Client(std::unique_ptr<platform::TcpStream> stream) : stream_(std::move(stream)) {}
  // Makes n bytes ready in pending_ (read ahead); false on end of stream, error or time-out.
  bool Ready(size_t n, int64_t timeoutMs);
  // The next n ready bytes, handed out; valid until the next Ready.
  std::string_view Take(size_t n);
  std::unique_ptr<platform::TcpStream> stream_;
  std::string pending_;  // read ahead, from taken_ on not yet handed out
  size_t taken_ = 0;
};

}  // namespace guiclient
