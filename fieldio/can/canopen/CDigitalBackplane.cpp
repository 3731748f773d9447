#include "fieldio/can/canopen/CDigitalBackplane.h"

#include <algorithm>

#include "platform/Deadline.h"

CDigitalBackplane::CDigitalBackplane(CCanPdoProducer* rxPdo1, CCanPdoProducer* rxPdo2, CCanPdoConsumer* txPdo1,
                                     CCanPdoConsumer* txPdo2, int64_t answerTimeoutMs)
    : write_(rxPdo1), request_(rxPdo2), writeAnswer_(txPdo1), requestAnswer_(txPdo2), timeoutMs_(answerTimeoutMs) {}

bool CDigitalBackplane::SendParamBit(uint8_t module, uint8_t parameter, uint8_t bit, bool state) {
  if (bit > 15) return false;
  return Exchange(write_, writeAnswer_, state ? kCmdSetBit : kCmdClearBit, module, parameter, bit);
}

bool CDigitalBackplane::SendParamWord(uint8_t module, uint8_t parameter, uint16_t word) {
  return Exchange(write_, writeAnswer_, kCmdWriteWord, module, parameter, word);
}

bool CDigitalBackplane::SendRequest(uint8_t module, uint8_t parameter) {
  return Exchange(request_, requestAnswer_, kCmdRequest, module, parameter, 0);
}

bool CDigitalBackplane::GetParamBit(uint8_t module, uint8_t parameter, uint8_t bit) const {
  return bit <= 15 && ((GetParamWord(module, parameter) >> bit) & 1) != 0;
}

uint16_t CDigitalBackplane::GetParamWord(uint8_t module, uint8_t parameter) const {
  std::lock_guard lock(mutex_);
  auto it = words_.find(static_cast<uint16_t>(module << 8 | parameter));
  return it == words_.end() ? 0 : it->second;
}

bool CDigitalBackplane::Exchange(CCanPdoProducer* out, CCanPdoConsumer* in, uint8_t cmd, uint8_t module,
                                 uint8_t parameter, uint16_t value) {
  if (out == nullptr || in == nullptr) return false;
  std::lock_guard lock(mutex_);
  seq_ = static_cast<uint8_t>(seq_ == 255 ? 1 : seq_ + 1);
  const uint8_t seq = seq_;
  uint32_t seen = in->receiveCount();
  const uint64_t message = uint64_t{cmd} | uint64_t{module} << 8 | uint64_t{parameter} << 16 |
                           uint64_t{value} << 24 | uint64_t{seq} << 40;
  if (out->update(message, ~uint64_t{0}) != CAN_OK) return false;

  const platform::Deadline deadline(std::max<int64_t>(timeoutMs_, 0));  // never endless
  for (;;) {
    uint64_t answer = 0;
    if (deadline.Expired() || !in->waitForFrame(seen, deadline.RemainingMs(), answer)) return false;
    seen = in->receiveCount();
    const uint8_t answerCmd = static_cast<uint8_t>(answer);
    if (static_cast<uint8_t>(answer >> 40) != seq || static_cast<uint8_t>(answer >> 8) != module ||
        static_cast<uint8_t>(answer >> 16) != parameter)
      continue;  // an answer to another message
    if (answerCmd == kRefused) return false;
    if (answerCmd != (cmd | kAnswerFlag)) continue;
    words_[static_cast<uint16_t>(module << 8 | parameter)] = static_cast<uint16_t>(answer >> 24);
    return true;
  }
}
