#include "trigger_focus/FocusWire.h"

#include <cstdio>
#include <cstring>

namespace {
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool LetterIn(char letter, const char* set) { return letter != '\0' && std::strchr(set, letter) != nullptr; }

constexpr const char* kKnownLetters = "mfadyspqxwrtckue";
constexpr const char* kOkLetters = "mfadyspqxwrtc";
constexpr const char* kWvLetters = "mfadyckue";
constexpr const char* kValueLetters = "ue";
}  // namespace

uint8_t FocusWire::Checksum(std::string_view bytes) {
  unsigned sum = 0;
  for (char c : bytes) sum += static_cast<uint8_t>(c);
  return static_cast<uint8_t>(0x100u - (sum & 0xFFu));
}

int FocusWire::HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool FocusWire::ChecksumHolds(std::string_view covered, char high, char low) {
  const int h = HexDigit(high), l = HexDigit(low);
  if (h < 0 || l < 0) return false;
  const int value = h * 16 + l;
  return value == 0xAA || value == Checksum(covered);
}

std::string FocusWire::BuildFrame(char letter, std::string_view data) {
  char head[3];
  std::snprintf(head, sizeof head, "%c%1x", letter, static_cast<unsigned>(data.size() & 0xF));
  std::string frame(head, 2);
  frame.append(data);
  char sum[3];
  std::snprintf(sum, sizeof sum, "%.2x", Checksum(frame));
  frame.append(sum, 2);
  return frame;
}

bool FocusWire::IsAcknowledgement(std::string_view a) {
  return a.size() >= 2 && (a.substr(0, 2) == "ok" || a.substr(0, 2) == "wc" || a.substr(0, 2) == "wv");
}

FocusWire::Examined FocusWire::Examine(std::string_view b) {
  Examined e;
  if (b.size() < 4) return e;
  if (IsAcknowledgement(b) && b[2] == '\r' && b[3] == '\n') {
    e.parse = Parse::Complete;
    e.checksumOk = true;
    return e;
  }
  if (IsDigit(b[0]) && IsDigit(b[1]) && IsDigit(b[2]) && IsDigit(b[3])) {
    e.need = 9;
    if (b.size() < 9) return e;
    if (!IsDigit(b[4]) || b[7] != '\r' || b[8] != '\n') {
      e.parse = Parse::Malformed;
      return e;
    }
    e.parse = Parse::Complete;
    e.checksumOk = ChecksumHolds(b.substr(0, 5), b[5], b[6]);
    return e;
  }
  const int n = HexDigit(b[1]);
  if (n < 0) {
    e.parse = Parse::Malformed;
    return e;
  }
  const size_t len = static_cast<size_t>(n);
  e.need = len + 6;
  if (b.size() < e.need) return e;
  e.parse = Parse::Complete;
  e.checksumOk = ChecksumHolds(b.substr(0, len + 2), b[len + 2], b[len + 3]);
  return e;
}

bool FocusWire::IsAsyncMessage(std::string_view t) {
  return t.substr(0, 3) == "K2g" || (!t.empty() && (t[0] == 'F' || t[0] == 'E'));
}

bool FocusWire::Payload(std::string_view a, std::string& payload) {
  payload.clear();
  if (a.empty()) return false;
  if (a.size() >= 2) {
    const std::string_view two = a.substr(0, 2);
    auto same = [&](const char* s) { return (two[0] | 0x20) == s[0] && (two[1] | 0x20) == s[1]; };
    if (same("ok") || same("wc") || same("wv")) {
      payload.assign(two);
      return true;
    }
  }
  if (IsDigit(a[0])) {
    if (a.size() < 5) return false;
    payload.assign(a.substr(0, 5));
    return true;
  }
  if (a.size() < 2) return false;
  const int n = HexDigit(a[1]);
  if (n < 0 || a.size() < 2 + static_cast<size_t>(n)) return false;
  payload.assign(a.substr(2, static_cast<size_t>(n)));
  return true;
}

FocusWire::Allowed FocusWire::CheckAnswer(char letter, std::string_view a, bool* bad) {
  if (bad) *bad = false;
  if (!LetterIn(letter, kKnownLetters)) return Allowed::UnknownLetter;
  if (a.size() >= 2) {
    const std::string_view two = a.substr(0, 2);
    if (two == "wc") return Allowed::Yes;
    if (two == "ok") return LetterIn(letter, kOkLetters) ? Allowed::Yes : Allowed::No;
    if (two == "wv") return LetterIn(letter, kWvLetters) ? Allowed::Yes : Allowed::No;
  }
  const Examined e = Examine(a);
  if (e.parse != Parse::Complete) return Allowed::No;
  const bool value = IsDigit(a[0]);
  const bool allowed = value ? LetterIn(letter, kValueLetters)
                             : (letter == 'k' && a[0] == 'K') || (letter == 'c' && a.substr(0, 2) == "Ca");
  if (!allowed) return Allowed::No;
  if (bad) *bad = !e.checksumOk;
  return Allowed::Yes;
}

std::string FocusWire::SimulatedAnswer(std::string_view frame) {
  if (frame.empty()) return {};
  const char letter = frame[0];
  const char d = frame.size() > 2 ? frame[2] : '\0';
  switch (letter) {
    case 'c':
      if (d == '0') return "Ca0000000000";
      if (d == '1') return "ok";
      return {};
    case 'e':
      return "00000";
    case 'k': {
      const char last = d == '2' ? '0' : d == '5' ? 'h' : d == '9' ? '3' : 'e';
      return std::string("K2") + d + last;
    }
    case 'u': {
      if (frame.size() < 4 || !IsDigit(frame[2]) || !IsDigit(frame[3])) return "02000";
      switch ((frame[2] - '0') * 10 + (frame[3] - '0')) {
        case 21: return "00004";
        case 25: return "00005";
        case 27: return "20000";
        case 28: return "36000";
        case 30: return "00700";
        case 32: return "00001";
        default: return "02000";
      }
    }
    default:
      return "ok";
  }
}

bool FocusWire::GoodStopPayload(std::string_view p) {
  if (p.size() != 10) return false;
  for (size_t i = 0; i < 8; ++i)
    if (!IsDigit(p[i])) return false;
  return p[8] >= '0' && p[8] <= '3' && (p[9] == '0' || p[9] == '1');
}
