// CallLog: what the recording fakes were asked to do, in order, shared by a fake and
// its parts (a FakeMachine, its heads, cover, cooler, flatbed), so that a test sees the
// order of calls across objects. Each entry reads like the call:
//   Head0.SwitchHeadLogic(true)    Machine.SetPosition(0, 100, 200, true)
//   Machine.ExecuteAutomationCommand(4102, "a", "b")
// Thread-safe: fakes are called from command threads; tests wait with WaitFor (bounded).
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

class CallLog {
 public:
  void Add(std::string entry);
  std::vector<std::string> Entries() const;
  // Entries that begin with prefix ("Head0." or "Machine.StartExposure").
  std::vector<std::string> EntriesStartingWith(std::string_view prefix) const;
  int Count(std::string_view prefix) const;
  bool Contains(std::string_view entry) const;
  void Clear();
  // Waits until at least count entries begin with prefix; false after timeoutMs.
  bool WaitFor(std::string_view prefix, int count = 1, int64_t timeoutMs = 5000) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> entries_;
};

// Argument formatting for log entries.
namespace fake_detail {
inline void Put(std::ostringstream& out, bool v) { out << (v ? "true" : "false"); }
inline void Put(std::ostringstream& out, const std::string& v) { out << '"' << v << '"'; }
inline void Put(std::ostringstream& out, std::string_view v) { out << '"' << v << '"'; }
inline void Put(std::ostringstream& out, const char* v) { out << '"' << (v ? v : "") << '"'; }
template <class T>
  requires std::is_arithmetic_v<T>
void Put(std::ostringstream& out, T v) {
  if constexpr (sizeof(T) == 1 && std::is_integral_v<T>) {
    out << static_cast<int>(v);
  } else {
    out << v;
  }
}
}  // namespace fake_detail

// "Object.Method(a, b, c)"
template <class... Args>
std::string FormatCall(std::string_view object, std::string_view method, const Args&... args) {
  std::ostringstream out;
  out << object << '.' << method << '(';
  bool first = true;
  ((out << (first ? "" : ", "), fake_detail::Put(out, args), first = false), ...);
  out << ')';
  return out.str();
}
