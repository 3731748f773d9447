#include "sim/formatter/FormatterBoardConfig.h"

#include "sim/formatter/SimIo.h"

namespace sim {

bool FormatterBoardConfig::Validate(std::string* error) {
  auto fail = [&](const std::string& text) {
    if (error) *error = text;
    return false;
  };
  if (boardType != 3 && boardType != 4) return fail("board type must be 3 or 4");
  if (memorySize == 0) memorySize = boardType == 4 ? 0x4000000 : 0x2000000;
  if (memorySize < 0x100000 || memorySize > 0x40000000 || (memorySize & (memorySize - 1)) != 0) {
    return fail("memory size must be a power of two from 1 MiB to 1 GiB");
  }
  if (overlaySize == 0 || overlaySize % 8 != 0 || overlaySize > 0x1000000) {
    return fail("overlay size must be a multiple of 8 up to 16 MiB");
  }
  if (niosVersion == 0) niosVersion = boardType == 4 ? 0x416 : 0x30C;
  if (static_cast<int>((niosVersion >> 8) & 7) != boardType) {
    return fail("NIOS version word bits 8-10 must give the board type");
  }
  if (revisionText.size() > 63) return fail("revision text longer than 63 bytes");
  if (serialNumber.size() > (boardType == 3 ? 127u : 63u)) return fail("serial number too long");
  if (shownLimit == 0 || missedLimit == 0) return fail("record limits must be positive");
  return true;
}

FormatterPorts FormatterPorts::FromBase(uint16_t base) {
  FormatterPorts p;
  if (base == 0) {
    p.command = p.data = p.message = p.serialIn = p.serialOut = 0;
    return p;
  }
  p.command = base;
  p.data = static_cast<uint16_t>(base + 1);
  p.message = static_cast<uint16_t>(base + 4);
  p.serialIn = static_cast<uint16_t>(base + 5);
  p.serialOut = static_cast<uint16_t>(base + 6);
  return p;
}

bool FormatterSimConfig::Validate(std::string* error) {
  if (!ParseLoopbackIPv4(address, nullptr)) {
    if (error) *error = "refusing to serve on " + address + ": only 127.0.0.0/8 addresses";
    return false;
  }
  if (serial == SerialSide::Device && serialDevice.empty()) {
    if (error) *error = "serial device path missing";
    return false;
  }
  if (dataConnectWaitMs < 0 || dataTimeoutMs <= 0 || restartMs < 0) {
    if (error) *error = "time-outs must not be negative";
    return false;
  }
  return board.Validate(error);
}

}  // namespace sim
