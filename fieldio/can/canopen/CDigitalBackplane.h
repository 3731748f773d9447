// CDigitalBackplane: the parameters of the I/O modules behind a CAN bus coupler (the
// light source's backplane). Each module has 16-bit parameter words, addressed by module
// and parameter number (0 to 255 each). The coupler is reached through four PDOs of its
// node:
//
//   rxPdo1 (to the coupler)   write:   [cmd, module, parameter, lo, hi, seq, 0, 0]
//                             cmd 1 writes the word lo/hi, 2 sets bit lo, 3 clears bit lo
//   rxPdo2 (to the coupler)   request: [0x10, module, parameter, 0, 0, seq, 0, 0]
//   txPdo1 (from the coupler) write answer:   [cmd | 0x80, module, parameter, lo, hi, seq]
//   txPdo2 (from the coupler) request answer: [0x90, module, parameter, lo, hi, seq]
//
// lo/hi of an answer are the parameter word as the coupler now holds it. An answer with
// cmd 0xFF refuses the message (no such module or parameter). seq counts the messages
// 1 to 255 and pairs each answer with its message.
//
// Each Send call waits at most the answer time-out for its answer; true when the
// coupler took the message. GetParamWord and GetParamBit give the word as the coupler
// last reported it in an answer (0 before any).
//
// Threads: any thread; the exchanges are serialised.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include "fieldio/can/canopen/CCanPdoConsumer.h"
#include "fieldio/can/canopen/CCanPdoProducer.h"

class CDigitalBackplane {
 public:
  static constexpr int64_t kDefaultAnswerTimeoutMs = 200;
  static constexpr uint8_t kCmdWriteWord = 1;
  static constexpr uint8_t kCmdSetBit = 2;
  static constexpr uint8_t kCmdClearBit = 3;
  static constexpr uint8_t kCmdRequest = 0x10;
  static constexpr uint8_t kAnswerFlag = 0x80;
  static constexpr uint8_t kRefused = 0xFF;

  // REQUIRES: the four PDO objects outlive the backplane.
  CDigitalBackplane(CCanPdoProducer* rxPdo1, CCanPdoProducer* rxPdo2, CCanPdoConsumer* txPdo1,
                    CCanPdoConsumer* txPdo2, int64_t answerTimeoutMs = kDefaultAnswerTimeoutMs);
  CDigitalBackplane(const CDigitalBackplane&) = delete;
  CDigitalBackplane& operator=(const CDigitalBackplane&) = delete;

  // bit 0 to 15.
  bool SendParamBit(uint8_t module, uint8_t parameter, uint8_t bit, bool state);
  bool SendParamWord(uint8_t module, uint8_t parameter, uint16_t word);
  bool SendRequest(uint8_t module, uint8_t parameter);
  bool GetParamBit(uint8_t module, uint8_t parameter, uint8_t bit) const;
  uint16_t GetParamWord(uint8_t module, uint8_t parameter) const;

 private:
  bool Exchange(CCanPdoProducer* out, CCanPdoConsumer* in, uint8_t cmd, uint8_t module, uint8_t parameter,
                uint16_t value);

  CCanPdoProducer* const write_;
  CCanPdoProducer* const request_;
  CCanPdoConsumer* const writeAnswer_;
  CCanPdoConsumer* const requestAnswer_;
  const int64_t timeoutMs_;
  mutable std::mutex mutex_;
  uint8_t seq_ = 0;
  std::map<uint16_t, uint16_t> words_;  // module << 8 | parameter
};
