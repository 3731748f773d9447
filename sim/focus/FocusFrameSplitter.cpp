#include "sim/focus/FocusFrameSplitter.h"

namespace sim {

int FocusFrameSplitter::HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<std::string> FocusFrameSplitter::Take(const char* data, size_t size, int64_t nowMs) {
  if (size == 0) return {};
  if (!input_.empty() && nowMs - lastMs_ > timeoutMs_) input_.clear();
  lastMs_ = nowMs;
  input_.append(data, size);
  std::vector<std::string> frames;
  size_t at = 0;
  while (input_.size() - at >= 2) {
    const int n = HexDigit(input_[at + 1]);
    if (n < 0) {
      ++at;
      continue;
    }
    const size_t total = static_cast<size_t>(n) + 4;
    if (input_.size() - at < total) break;
    frames.push_back(input_.substr(at, total));
    at += total;
  }
  input_.erase(0, at);
  return frames;
}

}  // namespace sim
