// Fuzz entry: the peer-address check. Whatever the text, the answer is stable, and an
// address accepted as loopback still is after a case change (hex digits of IPv6) and
// never when anything is appended to an IPv4 form.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/guilink/LoopbackPeer.h"
#include "tests/support/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool loopback = guilink::IsLoopbackPeer(text);
  ORVIX_FUZZ_CHECK(loopback == guilink::IsLoopbackPeer(text));
  if (loopback) {
    std::string upper = text;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ORVIX_FUZZ_CHECK(guilink::IsLoopbackPeer(upper));
    if (text.find(':') == std::string::npos) ORVIX_FUZZ_CHECK(!guilink::IsLoopbackPeer(text + "."));
  }
  return 0;
}
