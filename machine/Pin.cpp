#include "machine/Pin.h"

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "fieldio/DigitalIn.h"
#include "fieldio/DigitalOut.h"
#include "fieldio/IOEngine.h"
#include "heads/judges/SetPosJudge.h"

namespace {

int32_t ReadRequired(RegistryAccess& registry, const std::string& key, const char* name) {
  int32_t value = 0;
  if (!registry.ReadLong(key, name, value)) throw Error(1400, key + name, Error::FATAL);
  return value;
}

}  // namespace

Pin::Pin(int32_t number, const std::string& keyName) {
  RegistryAccess registry;
  const std::string key = std::string(kRegistryRootKey) + "Area\\" + keyName;
  const std::string sizeKey = key + "PinSize\\";
  const int32_t xMin = ReadRequired(registry, sizeKey, "Xmin[um]");
  const int32_t xMax = ReadRequired(registry, sizeKey, "Xmax[um]");
  const int32_t yMin = ReadRequired(registry, sizeKey, "Ymin[um]");
  const int32_t yMax = ReadRequired(registry, sizeKey, "Ymax[um]");
  geometry_.z = ReadRequired(registry, sizeKey, "Z[um]");
  geometry_.x = ReadRequired(registry, key, "X[um]");
  geometry_.y = ReadRequired(registry, key, "Y[um]");
  uint32_t alignment = 1;
  if (!registry.ReadDword(key, "AlignmentPin[bool]", alignment, true))
    registry.WriteDword(key, "AlignmentPin[bool]", 1);
  alignment_ = alignment != 0;
  geometry_.rect = RECT{geometry_.x + xMin, geometry_.y + yMax, geometry_.x + xMax, geometry_.y + yMin};
  record_.id = number;
  record_.x = geometry_.x;
  record_.y = geometry_.y;
  record_.rect = geometry_.rect;
}

SinkablePin::SinkablePin(int32_t number, const std::string& keyName) : Pin(number, keyName) {}

SinkablePin::SinkablePin(const SinkablePin& other)
    : Pin(other), checker_(other.checker_), valve_(other.valve_), engine_(other.engine_) {}

SinkablePin::~SinkablePin() = default;

void SinkablePin::AttachIO(const std::string& keyName, IOEngine& engine) {
  ownedChecker_ = std::make_unique<DigitalIn>(engine, "SinkablePinChecker", keyName);
  ownedValve_ = std::make_unique<DigitalOut>(engine, "SinkablePinValve", keyName);
  engine_ = &engine;
  checker_ = ownedChecker_.get();
  valve_ = ownedValve_.get();
}

bool SinkablePin::HasActiveValve() const {
  return valve_ != nullptr && engine_->GetIsActive(valve_->GetHandle());
}

bool SinkablePin::IsSinkable() const {
  return (checker_ != nullptr && engine_->GetIsActive(checker_->GetHandle())) || HasActiveValve();
}

bool SinkablePin::IsDown() const {
  if (checker_ == nullptr) return true;
  return engine_->GetDigital(checker_->GetHandle());
}

bool SinkablePin::SetValve(bool up) {
  if (valve_ == nullptr) return false;
  valve_->Set(up);
  return true;
}

bool SinkablePin::CanRaise(bool up, SetPosJudge& judge) const {
  if (!up || !HasActiveValve()) return true;
  if (judge.CheckPinMoveUp(GetRecord())) return true;
  Error(1324, "", Error::FATAL);
  return false;
}
