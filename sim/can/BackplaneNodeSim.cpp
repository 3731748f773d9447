/*
 * Holds 16-bit words keyed by module and parameter, and answers the PDO messages that write,
 * change or read them. Messages arrive in OnRxPdo on the node's thread with the lock held. The
 * public calls take the same lock from the test's side, so a test may add a word or read one while
 * the node runs.
 */
#include "sim/can/BackplaneNodeSim.h"

namespace sim {

BackplaneNodeSim::BackplaneNodeSim(std::unique_ptr<CanTransportInterface> transport, uint8_t nodeId)
    : CanNodeSim(std::move(transport), nodeId, "Backplane " + std::to_string(nodeId)) {}

BackplaneNodeSim::~BackplaneNodeSim() { Stop(); }

void BackplaneNodeSim::AddParameter(uint8_t module, uint8_t parameter, uint16_t word) {
  std::lock_guard lock(Mutex());
  words_[static_cast<uint16_t>(module << 8 | parameter)] = word;
}

uint16_t BackplaneNodeSim::Parameter(uint8_t module, uint8_t parameter) const {
  std::lock_guard lock(Mutex());
  auto it = words_.find(static_cast<uint16_t>(module << 8 | parameter));
  return it == words_.end() ? 0 : it->second;
}

uint32_t BackplaneNodeSim::Messages() const {
  std::lock_guard lock(Mutex());
  return messages_;
}

void BackplaneNodeSim::SetSilent(bool silent) {
  std::lock_guard lock(Mutex());
  silent_ = silent;
}

void BackplaneNodeSim::OnRxPdo(int n, const CanFrame& frame) {
  if ((n != 1 && n != 2) || frame.dlc < 6) return;
  // Counted before the silent check, so a silenced node still shows that messages reached it.
  ++messages_;
  if (silent_) return;
  const uint8_t cmd = frame.data[0], module = frame.data[1], parameter = frame.data[2], seq = frame.data[5];
  const uint16_t value = static_cast<uint16_t>(frame.data[3] | frame.data[4] << 8);
  auto it = words_.find(static_cast<uint16_t>(module << 8 | parameter));
  // 0xFF stays the answer for an unknown word, an unknown command or a bit number above 15.
  uint8_t answerCmd = 0xFF;
  uint16_t word = 0;
  if (it != words_.end()) {
    if (n == 1 && cmd == 1) {
      it->second = value;
      answerCmd = cmd | 0x80;
    } else if (n == 1 && (cmd == 2 || cmd == 3) && value <= 15) {
      // For these two commands value is a bit number: 3 gives mask 0x0008, which command 2 sets
      // and command 3 clears.
      const uint16_t mask = static_cast<uint16_t>(1u << value);
      it->second = cmd == 2 ? static_cast<uint16_t>(it->second | mask) : static_cast<uint16_t>(it->second & ~mask);
      answerCmd = cmd | 0x80;
    } else if (n == 2 && cmd == 0x10) {
      answerCmd = 0x90;
    }
    word = it->second;
  }
  const uint8_t answer[8] = {answerCmd, module, parameter, static_cast<uint8_t>(word),
                             static_cast<uint8_t>(word >> 8), seq, 0, 0};
  SendTxPdo(n, answer, 8);
}

}  // namespace sim
