// Fuzz entry: the GUI link's frame reader over a real connection. The input is sent as it
// is to a listener whose handler answers "<REPLY>"; whatever comes back is a sequence of
// "okKZ-EOT" (a probe), "koKZ-EOT\0" (a rejected frame) and handler replies, and the
// handler sees only texts whose frame carried their length.
#include <atomic>
#include <string>
#include <string_view>

#include "app/guilink/GuiSocket.h"
#include "platform/Socket.h"
#include "tests/support/FuzzCheck.h"
#include "tests/support/TestEnvironment.h"

namespace {

constexpr std::string_view kReply = "<REPLY>";
constexpr uint32_t kMaxFrame = 4096;

// True when bytes is a sequence of the link's replies, the last one possibly cut short.
bool OnlyLinkReplies(std::string_view bytes) {
  const std::string_view tokens[] = {GuiSocket::kProbeAnswer, GuiSocket::kRejection, kReply};
  while (!bytes.empty()) {
    bool matched = false;
    for (std::string_view t : tokens) {
      if (bytes.substr(0, t.size()) == t) {
        bytes.remove_prefix(t.size());
        matched = true;
        break;
      }
      if (bytes.size() < t.size() && t.substr(0, bytes.size()) == bytes) return true;
    }
    if (!matched) return false;
  }
  return true;
}

}  // namespace

// Each input waits a moment for the link's last reply: fewer mutations in ordinary builds.
extern "C" const int orvix_fuzz_mutations = 1000;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TestEnvironment env;
  static std::atomic<bool> handlerSawTooLong{false};
  // A link of its own per input, ended before the input is done: no thread of it outlives
  // the input, so none is left running while the process exits.
  GuiSocket link(0, [](const std::string& text, const std::string&) {
    if (text.size() > kMaxFrame) handlerSawTooLong = true;
    return std::string(kReply);
  }, "127.0.0.1", kMaxFrame);
  ORVIX_FUZZ_CHECK(link.StartAcceptThread());
  auto stream = platform::TcpStream::Connect("127.0.0.1", link.BoundPort());
  ORVIX_FUZZ_CHECK(stream != nullptr);
  if (size > 0) stream->SendAll(data, size);
  std::string replies;
  char buffer[4096];
  for (;;) {
    const int64_t n = stream->Receive(buffer, sizeof buffer, 5);
    if (n <= 0) break;
    replies.append(buffer, static_cast<size_t>(n));
  }
  ORVIX_FUZZ_CHECK(OnlyLinkReplies(replies));
  ORVIX_FUZZ_CHECK(!handlerSawTooLong.load());
  stream.reset();
  return 0;
}
