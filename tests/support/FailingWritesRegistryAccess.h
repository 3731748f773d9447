// FailingWritesRegistryAccess: a forwarding registry access whose DWORD and text writes
// fail, without touching the store, for the values named by FailWrites (a key fragment
// and a value name, compared without regard to ASCII case); every other call goes
// through. Writes() lists every write attempted, failed or not, as "<key>|<name>", so a
// test can check the order of writes. For tests only (header-only).
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/ForwardingRegistryAccess.h"

class FailingWritesRegistryAccess : public ForwardingRegistryAccess {
 public:
  explicit FailingWritesRegistryAccess(RegistryAccess& target) : ForwardingRegistryAccess(target) {}

  // Writes of value name under any key whose path contains keyFragment fail from now on.
  void FailWrites(std::string keyFragment, std::string name) {
    failing_.emplace_back(std::move(keyFragment), std::move(name));
  }
  void Clear() { failing_.clear(); }
  const std::vector<std::string>& Writes() const { return writes_; }

  bool WriteDword(std::string_view key, std::string_view name, uint32_t value) override {
    return Record(key, name) && ForwardingRegistryAccess::WriteDword(key, name, value);
  }
  using ForwardingRegistryAccess::WriteString;
  bool WriteString(std::string_view key, std::string_view name, std::string_view text) override {
    return Record(key, name) && ForwardingRegistryAccess::WriteString(key, name, text);
  }

 private:
  static std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // Records the write; false when it is to fail.
  bool Record(std::string_view key, std::string_view name) {
    writes_.push_back(std::string(key) + "|" + std::string(name));
    const std::string k = Lower(key), n = Lower(name);
    for (const auto& [fragment, value] : failing_)
      if (k.find(Lower(fragment)) != std::string::npos && n == Lower(value)) return false;
    return true;
  }

  std::vector<std::pair<std::string, std::string>> failing_;
  std::vector<std::string> writes_;
};
