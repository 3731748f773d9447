#include "tests/support/CallLog.h"

#include <chrono>

void CallLog::Add(std::string entry) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  changed_.notify_all();
}

std::vector<std::string> CallLog::Entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

std::vector<std::string> CallLog::EntriesStartingWith(std::string_view prefix) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> found;
  for (const std::string& e : entries_)
    if (std::string_view(e).substr(0, prefix.size()) == prefix) found.push_back(e);
  return found;
}

int CallLog::Count(std::string_view prefix) const { return static_cast<int>(EntriesStartingWith(prefix).size()); }

bool CallLog::Contains(std::string_view entry) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& e : entries_)
    if (e == entry) return true;
  return false;
}

void CallLog::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

bool CallLog::WaitFor(std::string_view prefix, int count, int64_t timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  auto enough = [&] {
    int n = 0;
    for (const std::string& e : entries_)
      if (std::string_view(e).substr(0, prefix.size()) == prefix) ++n;
    return n >= count;
  };
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), enough);
}
