#include "heads/HeadPositions.h"

#include "app/Error.h"
#include "app/RegistryAccess.h"

namespace {

int32_t Wrap(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

int32_t Add(int32_t a, int32_t b, int32_t c) {
  return Wrap(static_cast<int64_t>(static_cast<uint32_t>(a)) + static_cast<uint32_t>(b) + static_cast<uint32_t>(c));
}

int32_t Subtract(int32_t a, int32_t b, int32_t c) {
  return Wrap(static_cast<int64_t>(static_cast<uint32_t>(a)) - static_cast<uint32_t>(b) - static_cast<uint32_t>(c));
}

int32_t ReadRequired(RegistryAccess& registry, const std::string& key, const char* name) {
  int32_t value = 0;
  if (!registry.ReadLong(key, name, value)) throw Error(402, key + name, Error::FATAL);
  return value;
}

int32_t ReadOrDefault(RegistryAccess& registry, const std::string& key, const char* name, int32_t byDefault) {
  int32_t value = 0;
  if (registry.ReadLong(key, name, value)) return value;
  Error(402, key + name, Error::WARNING);
  registry.WriteString(key, name, std::to_string(byDefault));
  return byDefault;
}

}  // namespace

std::string HeadPositions::AreaKey(int head) {
  return std::string(kRegistryRootKey) + "Area\\Heads\\" + HeadUnitKeyName(head);
}

HeadPositions::HeadPositions(int head) {
  if (head != 0 && head != 1) throw Error(400, "", Error::FATAL);
  const std::string area = AreaKey(head);
  RegistryAccess registry;
  auto required = [&](const char* subkey) {
    const std::string key = area + subkey;
    Point p;
    p.x = ReadRequired(registry, key, "X[um]");
    p.y = ReadRequired(registry, key, "Y[um]");
    return p;
  };
  auto range = [&](const char* subkey) {
    const std::string key = area + subkey;
    Range r;
    r.max = ReadRequired(registry, key, "Max[um]");
    r.min = ReadRequired(registry, key, "Min[um]");
    return r;
  };
  auto optional = [&](const char* subkey, Point byDefault) {
    const std::string key = area + subkey;
    Point p;
    p.x = ReadOrDefault(registry, key, "X[um]", byDefault.x);
    p.y = ReadOrDefault(registry, key, "Y[um]", byDefault.y);
    return p;
  };

  rangeX_ = range("MotorX\\");
  rangeY_ = range("MotorY\\");
  relocation_ = required("Relocation\\");
  relocationOffset_ = required("RelocationOffset\\");
  park_ = required("Park\\");
  nest_ = required("Nest\\");
  lampChange_ = required("LampChangePos\\");
  unloaderDrop_ = optional("UnloaderDropPos\\", nest_);
  unloaderGrab_ = optional("UnloaderGrabPos\\", Point{rangeX_.max, nest_.y});
  load_ = optional("LoadPos\\", nest_);
}

void HeadPositions::GetCoordinates(int id, int32_t& x, int32_t& y) const {
  Point p;
  switch (id) {
    case kNest:
    case kNestAgain:
      p = nest_;
      break;
    case kPark:
      p = park_;
      break;
    case kLoadPosition:
      p = load_;
      break;
    case kLampChange:
      p = lampChange_;
      break;
    case kFarCorner:
      p = Point{rangeX_.max, rangeY_.max};
      break;
    case kNearCorner:
      p = Point{rangeX_.min, rangeY_.min};
      break;
    case kUnloaderDrop:
      p = unloaderDrop_;
      break;
    case kUnloaderGrab:
      p = unloaderGrab_;
      break;
    default:
      throw Error(10000, "\"ExposureHead::GetCoordinates\" unknown defined position", Error::FATAL);
  }
  x = p.x;
  y = p.y;
}

void HeadPositions::ToHeadCoordinates(int32_t x, int32_t y, int32_t& headX, int32_t& headY) {
  headX = Subtract(x, relocationOffset_.x, relocation_.x);
  headY = Subtract(y, relocationOffset_.y, relocation_.y);
}

void HeadPositions::ToMotorCoordinates(double x, double y, double& motorX, double& motorY) {
  motorX = x + relocation_.x + relocationOffset_.x;
  motorY = y + relocation_.y + relocationOffset_.y;
}

void HeadPositions::ToMotorCoordinates(int32_t x, int32_t y, int32_t& motorX, int32_t& motorY) {
  motorX = Add(x, relocationOffset_.x, relocation_.x);
  motorY = Add(y, relocationOffset_.y, relocation_.y);
}
