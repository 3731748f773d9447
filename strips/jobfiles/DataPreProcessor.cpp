/*
 * Checks the arguments of a band turn, hands the work to band_turn::TurnFast and answers failures
 * with a reported error and false. The rotation flag is taken once, at construction, so a changed
 * registry value reaches only objects made afterwards. The shorter overload forwards with a null
 * counter, which also switches off counting in the kernel.
 */
#include "strips/jobfiles/DataPreProcessor.h"

#include <array>
#include <string>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "platform/LastError.h"
#include "strips/jobfiles/BandTurn.h"

namespace {

constexpr char kTurnName[] = "turn90_clockwise_and_flip_vertical_768x1024";

constexpr std::array<uint8_t, 256> MakeReversedBytes() {
  std::array<uint8_t, 256> table{};
  for (int v = 0; v < 256; ++v) {
    int r = 0;
    // Bit n of v sets bit 7 - n of r: 0x12 has bits 1 and 4, which give 0x40 | 0x08 = 0x48.
    for (int bit = 0; bit < 8; ++bit)
      if (v & (1 << bit)) r |= 0x80 >> bit;
    table[static_cast<size_t>(v)] = static_cast<uint8_t>(r);
  }
  return table;
}

constexpr std::array<uint8_t, 256> kReversedBytes = MakeReversedBytes();

}  // namespace

bool ReadRotate180Setting(JobIDs ids) {
  const std::string key = std::string(kRegistryRootKey) + "Heads\\Screening\\Scrolling\\";
  RegistryAccess registry;
  uint32_t value = 0;
  if (!registry.ReadDword(key, "Rotate180[bool]", value, true)) {
    value = 0;
    // Once this write has succeeded, later reads find the value and the report is not repeated.
    registry.WriteDword(key, "Rotate180[bool]", 0);
    Error(702, ids, key + "Rotate180[bool]", Error::INFO);
  }
  return value != 0;
}

DataPreProcessor::DataPreProcessor() : rotate180(ReadRotate180Setting()) {}

DataPreProcessor::~DataPreProcessor() = default;

bool DataPreProcessor::turn90_clockwise_and_flip_vertical_768x1024(uint8_t* dest, const uint8_t* source,
                                                                   int sourceRowBytes, int lineCount,
                                                                   uint32_t firstColumn) {
  return turn90_clockwise_and_flip_vertical_768x1024(dest, source, sourceRowBytes, lineCount, firstColumn, nullptr);
}

bool DataPreProcessor::turn90_clockwise_and_flip_vertical_768x1024(uint8_t* dest, const uint8_t* source,
                                                                   int sourceRowBytes, int lineCount,
                                                                   uint32_t firstColumn, int64_t* setPixels) {
  // 64-bit sums: firstColumn + lineCount must not wrap past the check.
  const int64_t end = static_cast<int64_t>(firstColumn) + lineCount;
  // Rows of 96 bytes hold 768 columns: firstColumn 0 with 768 lines ends at the limit and passes,
  // firstColumn 1 ends at 769 and is refused.
  if (sourceRowBytes < 0 || end > static_cast<int64_t>(sourceRowBytes) * 8) {
    Error(752, std::string("Invalid line count in funtion '") + kTurnName + "'", Error::FATAL);
    return false;
  }
  if (source == nullptr) {
    Error(752, std::string("Parameter 'source' not defined in funtion '") + kTurnName + "'", Error::FATAL);
    return false;
  }
  if (dest == nullptr) {
    Error(752, std::string("Parameter 'dest' not defined in funtion '") + kTurnName + "'", Error::FATAL);
    return false;
  }
  // Placed after the checks, so an empty request with a null pointer still fails. The kernels need
  // at least one line: with none at column 0, their (end - 1) / 8 + 1 gives 1 and source would be
  // read for nothing.
  if (lineCount <= 0) return true;
  try {
    const int64_t count =
        band_turn::TurnFast(dest, source, sourceRowBytes, lineCount, firstColumn, rotate180, setPixels != nullptr);
    // Set only after the turn has finished, so a refused or empty turn leaves the caller's value.
    if (setPixels != nullptr) *setPixels = count;
    return true;
  } catch (...) {
    CaughtErrorCode();  // passes a thread's exit on
    Error(2029, "Error in DataPreProcessor", Error::FATAL, platform::GetLastError());
    return false;
  }
}

bool DataPreProcessor::ReverseBits(uint8_t* dest, const uint8_t* source, uint32_t count) {
  if (dest == nullptr || source == nullptr) return false;
  for (uint32_t i = 0; i < count; ++i) dest[i] = kReversedBytes[source[i]];
  return true;
}

bool DataPreProcessor::IsValidStripWidth(int pixels) const { return pixels == 1024; }
