/*
 * Decides from the text of a peer address alone, without any name lookup, whether it is a loopback
 * address. The text is tried as IPv4 first and, if that fails, expanded into eight IPv6 groups, so
 * that all spellings of an address compare as numbers. Text that parses as neither, a host name
 * included, counts as not loopback. A separate helper compares a value name without regard to
 * case.
 */
#include "app/guilink/LoopbackPeer.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace guilink {
namespace {

// A dotted quad with four decimal parts of at most three digits each, each below 256.
bool ParseIPv4(std::string_view text, std::array<int, 4>& parts) {
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
    int value = 0;
    int digits = 0;
    // Up to four digits are read so that an overlong part is noticed and refused below, while the
    // value cannot grow beyond 9999.
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0 && digits < 4) {
      value = value * 10 + (text[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    parts[static_cast<size_t>(i)] = value;
  }
  return at == text.size();
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast is needed because tolower is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Expands an IPv6 text into its eight groups; the last 32 bits may be a dotted quad.
bool ParseIPv6(std::string_view text, std::array<uint32_t, 8>& groups) {
  groups.fill(0);
  const std::string t = Lower(text);
  const size_t gap = t.find("::");
  // Searching from gap + 1 also catches ":::", whose second "::" overlaps the first.
  if (gap != std::string::npos && t.find("::", gap + 1) != std::string::npos) return false;
  auto parseSide = [](const std::string& side, std::vector<uint32_t>& out) {
    if (side.empty()) return true;
    size_t start = 0;
    while (true) {
      const size_t end = side.find(':', start);
      const std::string part = side.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (end == std::string::npos && part.find('.') != std::string::npos) {
        std::array<int, 4> q{};
        if (!ParseIPv4(part, q)) return false;
        out.push_back(static_cast<uint32_t>(q[0] << 8 | q[1]));
        out.push_back(static_cast<uint32_t>(q[2] << 8 | q[3]));
        return true;
      }
      // An empty part comes from a stray single colon, as in "1:". The four-digit limit keeps each
      // group within 16 bits.
      if (part.empty() || part.size() > 4) return false;
      uint32_t value = 0;
      for (char c : part) {
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
        value = value * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c)) != 0 ? c - '0' : c - 'a' + 10);
      }
      out.push_back(value);
      if (end == std::string::npos) return true;
      start = end + 1;
    }
  };
  std::vector<uint32_t> head;
  std::vector<uint32_t> tail;
  if (gap == std::string::npos) {
    if (!parseSide(t, head) || head.size() != 8) return false;
  } else {
    if (!parseSide(t.substr(0, gap), head) || !parseSide(t.substr(gap + 2), tail)) return false;
    // The "::" must stand for at least one group, so at most seven may be written out.
    if (head.size() + tail.size() > 7) return false;
  }
  for (size_t i = 0; i < head.size(); ++i) groups[i] = head[i];
  // The tail is aligned to the right: for "::1" its single group lands in groups[7].
  for (size_t i = 0; i < tail.size(); ++i) groups[8 - tail.size() + i] = tail[i];
  return true;
}

}  // namespace

bool IsLoopbackPeer(std::string_view address) {
  std::array<int, 4> quad{};
  if (ParseIPv4(address, quad)) return quad[0] == 127;
  std::array<uint32_t, 8> g{};
  if (!ParseIPv6(address, g)) return false;
  bool zeroPrefix = true;
  for (int i = 0; i < 5; ++i) zeroPrefix = zeroPrefix && g[static_cast<size_t>(i)] == 0;
  if (!zeroPrefix) return false;
  if (g[5] == 0 && g[6] == 0 && g[7] == 1) return true;  // ::1
  // The high byte of group 6 is the first part of the mapped IPv4 address: 0x7f00 >> 8 is 127.
  return g[5] == 0xffff && (g[6] >> 8) == 127;         // ::ffff:127.x.x.x
}

// Only the argument is lowered, so the literal must stay in lower case.
bool IsDatabasePasswordName(std::string_view valueName) { return Lower(valueName) == "databasepassword"; }

}  // namespace guilink
