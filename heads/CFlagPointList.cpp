#include "heads/CFlagPointList.h"

#include <bit>

#include "app/Error.h"

namespace {

void Put(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint64_t Get(const uint8_t* data, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= uint64_t{data[i]} << (8 * i);
  return value;
}

}  // namespace

void CFlagPointList::Serialize(std::vector<uint8_t>& out) const {
  out.reserve(out.size() + 4 + size() * kElementBytes);
  Put(out, static_cast<uint32_t>(size()), 4);
  for (const SFlagPoint& p : *this) {
    Put(out, std::bit_cast<uint64_t>(p.position), 8);
    Put(out, std::bit_cast<uint64_t>(p.velocity), 8);
    Put(out, std::bit_cast<uint64_t>(p.time), 8);
    Put(out, p.flags, 2);
  }
}

bool CFlagPointList::Deserialize(const uint8_t* data, size_t size) {
  if (data == nullptr || size < 4) {
    Error(Error::WARNING, 2029, -1, "Flag point list: %zu bytes hold no element count.", data == nullptr ? 0 : size);
    return false;
  }
  const uint64_t count = Get(data, 4);
  if ((size - 4) % kElementBytes != 0 || (size - 4) / kElementBytes != count) {
    Error(Error::WARNING, 2029, -1, "Flag point list: %llu elements announced, %zu bytes of elements given.",
          static_cast<unsigned long long>(count), size - 4);
    return false;
  }
  std::vector<SFlagPoint> points;
  points.reserve(static_cast<size_t>(count));
  for (const uint8_t* p = data + 4; p < data + size; p += kElementBytes) {
    SFlagPoint point;
    point.position = std::bit_cast<double>(Get(p, 8));
    point.velocity = std::bit_cast<double>(Get(p + 8, 8));
    point.time = std::bit_cast<double>(Get(p + 16, 8));
    point.flags = static_cast<uint16_t>(Get(p + 24, 2));
    points.push_back(point);
  }
  static_cast<std::vector<SFlagPoint>&>(*this) = std::move(points);
  return true;
}
