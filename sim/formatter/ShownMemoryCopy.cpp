#include "sim/formatter/ShownMemoryCopy.h"

#include <algorithm>
#include <cstring>

namespace sim {

uint8_t* ShownMemoryCopy::Page(MemorySpace space, uint64_t page) {
  std::unique_ptr<uint8_t[]>& p = pages_[static_cast<uint64_t>(space) << 48 | page];
  if (!p) p = std::make_unique<uint8_t[]>(kPage);  // zeroed
  return p.get();
}

void ShownMemoryCopy::Take(const ShownMemory& memory) {
  sizes_[static_cast<size_t>(memory.space)] = memory.spaceSize;
  for (const ShownMemory::Lines& lines : memory.fresh)
    Keep(memory.space, memory.spaceSize, lines.address, lines.data, lines.bytes);
}

void ShownMemoryCopy::Keep(MemorySpace space, uint64_t spaceSize, uint64_t address, const uint8_t* data,
                           size_t bytes) {
  sizes_[static_cast<size_t>(space)] = spaceSize;
  while (bytes > 0) {
    const uint64_t offset = address % kPage;
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(bytes, kPage - offset));
    std::memcpy(Page(space, address / kPage) + offset, data, piece);
    address += piece;
    data += piece;
    bytes -= piece;
  }
}

const uint8_t* ShownMemoryCopy::Read(MemorySpace space, uint64_t at, size_t bytes) {
  const uint64_t size = sizes_[static_cast<size_t>(space)];
  if (size == 0) {
    joined_.assign(bytes, 0);
    return joined_.data();
  }
  at %= size;
  // Spaces are whole pages or smaller than one: a window inside a page is read in place.
  if (at % kPage + bytes <= std::min(kPage, size)) return Page(space, at / kPage) + at % kPage;
  joined_.resize(bytes);
  for (size_t done = 0; done < bytes;) {
    const uint64_t offset = at % kPage;
    const size_t piece = static_cast<size_t>(std::min<uint64_t>({bytes - done, kPage - offset, size - at}));
    std::memcpy(joined_.data() + done, Page(space, at / kPage) + offset, piece);
    done += piece;
    at = (at + piece) % size;
  }
  return joined_.data();
}

}  // namespace sim
