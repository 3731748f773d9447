// ShownMemoryCopy: the copy an observer of a board's shown windows keeps of the memory
// lines the board gave it (ShownMemory), from which it reads each window's bytes as they
// were shown. Lines arrive as the windows reach them, so the copy holds what was shown,
// not the board's memory now. Pages of 1 MiB are made as lines fall in them; bytes never
// given read as zero.
//
// Not thread-safe: one observer's (or one rebuild's) own.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "sim/formatter/FormatterBoardModel.h"

namespace sim {

class ShownMemoryCopy {
 public:
  // Keeps the window's fresh lines and the size of its space.
  void Take(const ShownMemory& memory);
  // Keeps bytes at address of a space of spaceSize bytes (address + bytes <= spaceSize).
  void Keep(MemorySpace space, uint64_t spaceSize, uint64_t address, const uint8_t* data, size_t bytes);
  // The bytes at `at` of the space, wrapping at its size as the board reads them; valid
  // until the next call. Zeros for a space of which nothing was kept.
  const uint8_t* Read(MemorySpace space, uint64_t at, size_t bytes);
  // The window's lineCount lines (the entry's), as shown.
  const uint8_t* Window(const ShownMemory& memory, uint32_t lineCount) {
    return Read(memory.space, memory.at, size_t{lineCount} * fmt::kDmdLineBytes);
  }

 private:
  static constexpr uint64_t kPage = uint64_t{1} << 20;
  uint8_t* Page(MemorySpace space, uint64_t page);

  std::array<uint64_t, 4> sizes_{};  // by MemorySpace
  std::unordered_map<uint64_t, std::unique_ptr<uint8_t[]>> pages_;  // space << 48 | page number
  std::vector<uint8_t> joined_;  // a window across pages or the space's end
};

}  // namespace sim
