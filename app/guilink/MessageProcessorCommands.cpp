// The parameter parsers of the GUI's user commands and the mapping of the manual-control
// codes to machine command words.
#include <algorithm>
#include <map>

#include "app/guilink/MessageProcessor.h"

namespace {

// The integer at offset of text (0 when the text ends before it).
int32_t NumberAt(const std::string& text, size_t offset, size_t width) {
  if (offset >= text.size()) return 0;
  return MessageProcessor::ReadNumber(std::string_view(text).substr(offset, width));
}

enum class Target { Head, BothHeadWords, Machine };

struct CommandBit {
  Target target;
  uint32_t bit;
};

const std::map<int32_t, CommandBit>& CommandBits() {
  static const std::map<int32_t, CommandBit> bits = {
      // Per head, by the header's head.
      {1410, {Target::Head, 0x4}},
      {1400, {Target::Head, 0x8}},
      {1480, {Target::Head, 0x20}},
      {1110, {Target::Head, 0x100}},
      {1100, {Target::Head, 0x200}},
      {1060, {Target::Head, 0x40000}},
      {1050, {Target::Head, 0x80000}},
      {1061, {Target::Head, 0x100000}},
      {1062, {Target::Head, 0x200000}},
      // Both head words whatever the head.
      {1920, {Target::BothHeadWords, 0x1000}},
      {1930, {Target::BothHeadWords, 0x2000}},
      {1900, {Target::BothHeadWords, 0x4000}},
      {1910, {Target::BothHeadWords, 0x8000}},
      {1940, {Target::BothHeadWords, 0x10000}},
      {1950, {Target::BothHeadWords, 0x20000}},
      // Machine bits.
      {1030, {Target::Machine, 0x1}},
      {1020, {Target::Machine, 0x2}},
      {1960, {Target::Machine, 0x4}},
      {1970, {Target::Machine, 0x8}},
      {1320, {Target::Machine, 0x10}},
      {4000, {Target::Machine, 0x20}},
      {1800, {Target::Machine, 0x2000}},
      {1810, {Target::Machine, 0x4000}},
      {1580, {Target::Machine, 0x8000}},
      {1581, {Target::Machine, 0x10000}},
      {2100, {Target::Machine, 0x20000}},
      {2110, {Target::Machine, 0x40000}},
      {1140, {Target::Machine, 0x80000}},
      {1150, {Target::Machine, 0x100000}},
      {2250, {Target::Machine, 0x200000}},
      {2251, {Target::Machine, 0x400000}},
      {1151, {Target::Machine, 0x2000000}},
  };
  return bits;
}

constexpr int32_t kVacuumAllOff = 1200;
constexpr int32_t kVacuumAllOn = 1210;
constexpr int32_t kVacuumFieldOn = 1220;
// Calibrating both heads is a machine command of its own.
constexpr uint32_t kCalibrateHeadsBit = 0x10000000;

}  // namespace

bool MessageProcessor::MachineCommandWordsFor(int32_t code, int32_t head, int32_t firstElementValue,
                                              MachineCommandWords& words) {
  words = MachineCommandWords{};
  switch (code) {
    case kVacuumAllOff:
      words.vacuumOffMask = -1;
      return true;
    case kVacuumAllOn:
      words.vacuumOnMask = -1;
      return true;
    case kVacuumFieldOn:
      // The field number comes from the GUI: only its low five bits may shift.
      words.vacuumOnMask = static_cast<int32_t>(1u << (static_cast<uint32_t>(firstElementValue) & 31u));
      return true;
    default:
      break;
  }
  const auto it = CommandBits().find(code);
  if (it == CommandBits().end()) return false;
  const auto bit = static_cast<int32_t>(it->second.bit);
  switch (it->second.target) {
    case Target::Machine:
      words.machineCommands = bit;
      break;
    case Target::BothHeadWords:
      words.firstHeadCommands = bit;
      words.secondHeadCommands = bit;
      break;
    case Target::Head:
      if (code == 1480 && head == 9999) {
        words.machineCommands = static_cast<int32_t>(kCalibrateHeadsBit);
      } else {
        if (head == 0 || head == 9999) words.firstHeadCommands = bit;
        if (head == 1 || head == 9999) words.secondHeadCommands = bit;
      }
      break;
  }
  return true;
}

const std::vector<int32_t>& MessageProcessor::MachineCommandCodes() {
  static const std::vector<int32_t> codes = [] {
    std::vector<int32_t> all = {kVacuumAllOff, kVacuumAllOn, kVacuumFieldOn};
    for (const auto& [code, bit] : CommandBits()) all.push_back(code);
    std::sort(all.begin(), all.end());
    return all;
  }();
  return codes;
}

ParameterTriple MessageProcessor::ParseParameterTriple(const MessageHeader& header, std::string& body) {
  ParameterTriple triple;  // {false, -1, -1}
  if (header.elementCount < 3) return triple;
  triple.first = ReadNumber(PopElement(body));
  triple.second = ReadNumber(PopElement(body));
  triple.flag = ReadNumber(PopElement(body)) != 0;
  return triple;
}

TestMoveRecord MessageProcessor::ParseTestMoves(const MessageHeader& header, const std::string& messageText) {
  constexpr size_t kBlockStart = 178;
  constexpr size_t kBlockLength = 223;
  const std::string block =
      messageText.size() > kBlockStart ? messageText.substr(kBlockStart, kBlockLength) : std::string();
  auto at = [&block](size_t offset) { return NumberAt(block, offset, kBlockLength); };
  TestMoveRecord record;
  record.backAndForth = header.code == 1430;
  record.head = header.head;
  record.p1 = at(0);
  record.p2 = at(9);
  record.p3 = at(18);
  record.p4 = at(27);
  record.p5 = at(36);
  record.p6 = at(45) > 0 ? at(54) : 0;
  record.p7 = at(63) > 0;
  record.p8 = at(72);
  return record;
}

void MessageProcessor::ParsePosition(const std::string& messageText, int32_t& x, int32_t& y) {
  x = NumberAt(messageText, 178, 12);
  y = NumberAt(messageText, 200, 12);
}
