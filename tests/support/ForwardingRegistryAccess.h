// ForwardingRegistryAccess: a RegistryAccess that hands every value and key operation to
// another one. Tests derive from it and override the one call they want to change (a
// write that fails, a value that reads as missing), without a mock framework.
// The forms that RegistryAccess builds from these operations (the bounded read, the
// char* WriteString, the I/O point reads) come through the overridden calls too.
// LastSize() and LastType() are this object's own and are not forwarded.
// For tests only (header-only).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "app/RegistryAccess.h"

class ForwardingRegistryAccess : public RegistryAccess {
 public:
  explicit ForwardingRegistryAccess(RegistryAccess& target) : target_(target) {}

  bool ReadDword(std::string_view key, std::string_view name, uint32_t& out, bool create) override {
    return target_.ReadDword(key, name, out, create);
  }
  bool ReadLong(std::string_view key, std::string_view name, int32_t& out) override {
    return target_.ReadLong(key, name, out);
  }
  bool ReadFloat(std::string_view key, std::string_view name, float& out) override {
    return target_.ReadFloat(key, name, out);
  }
  bool ReadString(std::string_view key, std::string_view name, std::string& out, bool create) override {
    return target_.ReadString(key, name, out, create);
  }
  bool ReadBinary(std::string_view key, std::string_view name, void* buffer, uint32_t size,
                  bool create) override {
    return target_.ReadBinary(key, name, buffer, size, create);
  }
  bool WriteDword(std::string_view key, std::string_view name, uint32_t value) override {
    return target_.WriteDword(key, name, value);
  }
  using RegistryAccess::WriteString;  // the char* form, which calls the view form below
  bool WriteString(std::string_view key, std::string_view name, std::string_view text) override {
    return target_.WriteString(key, name, text);
  }
  bool WriteBinary(std::string_view key, std::string_view name, const void* data, uint32_t size,
                   bool create) override {
    return target_.WriteBinary(key, name, data, size, create);
  }
  bool KeyExists(std::string_view key) override { return target_.KeyExists(key); }
  bool DeleteKey(std::string_view parentKey, std::string_view keyName) override {
    return target_.DeleteKey(parentKey, keyName);
  }
  bool DeleteValue(std::string_view key, std::string_view name) override {
    return target_.DeleteValue(key, name);
  }

 protected:
  RegistryAccess& Target() { return target_; }

 private:
  RegistryAccess& target_;
};
