#include "sim/formatter/FormatterWire.h"

#include <algorithm>

namespace sim::fmt {

void EncodeFrame(const Frame& frame, uint8_t out[kFrameSize]) {
  PutU16(out, frame.magic);
  PutU16(out + 2, frame.command);
  for (int i = 0; i < 4; ++i) PutU32(out + 4 + 4 * i, frame.word[i]);
}

std::string EncodeFrame(const Frame& frame) {
  uint8_t b[kFrameSize];
  EncodeFrame(frame, b);
  return std::string(reinterpret_cast<const char*>(b), kFrameSize);
}

Frame DecodeFrame(const uint8_t in[kFrameSize]) {
  Frame f;
  f.magic = GetU16(in);
  f.command = GetU16(in + 2);
  for (int i = 0; i < 4; ++i) f.word[i] = GetU32(in + 4 + 4 * i);
  return f;
}

uint32_t PackSdramLines(const SdramLines& l) {
  return (l.first << 23) | ((l.last & 0x1FF) << 14) | (l.lines & 0x3FFF);
}

SdramLines UnpackSdramLines(uint32_t word) {
  return SdramLines{word >> 23, (word >> 14) & 0x1FF, word & 0x3FFF};
}

SdramLines SplitIntoLines(uint32_t address, uint32_t size) {
  const uint32_t w = kSdramLineWords;
  const uint32_t words = size / 8;
  SdramLines l;
  l.first = std::min(w, words);
  const uint32_t room = w - ((address / 8) % w);
  if (room < l.first) l.first = room;
  if (words == l.first) {
    l.last = 0;
    l.lines = 1;
    return l;
  }
  const uint32_t rest = words - l.first;
  if (rest % w != 0) {
    l.last = rest % w;
    l.lines = rest / w + 2;
  } else {
    l.last = w;
    l.lines = rest / w + 1;
  }
  return l;
}

uint64_t SdramTransferBytes(uint32_t address, uint32_t lineWord) {
  const SdramLines l = UnpackSdramLines(lineWord);
  const uint32_t w = kSdramLineWords;
  const uint32_t room = w - ((address / 8) % w);
  if (l.first == 0 || l.first > room || l.lines == 0) return 0;
  if (l.lines == 1) return l.last == 0 ? uint64_t{l.first} * 8 : 0;
  // More lines follow: the first must fill its line, the last holds 1..256 words.
  if (l.first != room || l.last == 0 || l.last > w) return 0;
  return (uint64_t{l.first} + uint64_t{l.lines - 2} * w + l.last) * 8;
}

KzInstruction DecodeKzInstruction(const uint8_t in[kKzInstructionSize]) {
  KzInstruction k;
  k.imageAddress = GetU32(in);
  k.secondAddress = GetU32(in + 4);
  k.startLine = GetU16(in + 8);
  k.lineCount = GetU16(in + 10);
  k.next = GetU32(in + 12);
  return k;
}

void EncodeKzInstruction(const KzInstruction& k, uint8_t out[kKzInstructionSize]) {
  PutU32(out, k.imageAddress);
  PutU32(out + 4, k.secondAddress);
  PutU16(out + 8, k.startLine);
  PutU16(out + 10, k.lineCount);
  PutU32(out + 12, k.next);
}

}  // namespace sim::fmt
