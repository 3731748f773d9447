// LoopbackPeer: whether a GUI connection's peer address is this computer. Secrets that
// only a GUI on the same PC needs (the database password of the layout answer and of
// the registry read) are given only to such a peer.
//
// Pure text check, any thread.
#pragma once
#include <string_view>

namespace guilink {

// True for an IPv4 address in 127.0.0.0/8, the IPv6 loopback "::1" (also written out in
// full) and an IPv4-mapped loopback ("::ffff:127.0.0.1"); false for anything else,
// including an empty or malformed address and host names.
bool IsLoopbackPeer(std::string_view address);

// The registry value that holds the database password.
bool IsDatabasePasswordName(std::string_view valueName);

}  // namespace guilink
