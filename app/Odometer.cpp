#include "app/Odometer.h"

#include <limits>

#include "app/Error.h"
#include "app/RegistryAccess.h"

namespace {

constexpr const char kValueName[] = "Distance[um]";

std::string Cut(const char* text) {
  std::string s(text);
  if (s.size() > 259) s.resize(259);
  return s;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

Odometer::Odometer(const char* name, const char* axis, const char* backupName) {
  if (name == nullptr || axis == nullptr || backupName == nullptr) {
    throw Error(4200, "Odometer parameters", Error::FATAL);
  }
  name_ = Cut(name);
  axis_ = Cut(axis);
  distance_ = 0;
  Load();
}

Odometer::~Odometer() {
  try {
    Save();
  } catch (const Error&) {
    // Already reported; a destructor cannot hand it on.
  }
}

std::string Odometer::Key() const { return std::string(kRegistryRootKey) + "Area\\" + name_ + axis_ + "\\"; }

std::string Odometer::ValuePath() const { return Key() + kValueName; }

std::optional<uint64_t> Odometer::ParseDistance(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  const size_t first = i;
  uint64_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    ++i;
  }
  if (i == first) return std::nullopt;
  while (i < text.size() && IsBlank(text[i])) ++i;
  if (i != text.size()) return std::nullopt;
  return value;
}

void Odometer::Load() {
  RegistryAccess registry;
  std::string text;
  if (!registry.ReadString(Key(), kValueName, text, true)) {
    throw Error(4201, ValuePath(), Error::FATAL);
  }
  const std::optional<uint64_t> value = ParseDistance(text);
  if (!value) {
    throw Error(4201, "Invalid value \"" + text + "\" for parameter \"" + ValuePath() + "\"", Error::FATAL);
  }
  distance_ = *value;
}

void Odometer::Save() {
  RegistryAccess registry;
  if (!registry.WriteString(Key(), kValueName, std::to_string(distance_))) {
    throw Error(4202, "Odometer " + ValuePath(), Error::FATAL);
  }
}

void Odometer::AddDistance(uint64_t micrometres) {
  const uint64_t room = std::numeric_limits<uint64_t>::max() - distance_;
  distance_ = micrometres > room ? std::numeric_limits<uint64_t>::max() : distance_ + micrometres;
}
