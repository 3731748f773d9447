/*
 * Turns each node command into a two-byte frame through Command, the single place where the node
 * number is checked.
 */
#include "fieldio/can/canopen/CCanNmtManager.h"

CCanNmtManager::CCanNmtManager(CCanBus* bus, uint8_t /*ownNodeId*/) : CCanService(bus) {}

CCanNmtManager::~CCanNmtManager() = default;

CanError CCanNmtManager::startNode(uint8_t node) { return Command(nmt::kStart, node); }
CanError CCanNmtManager::stopNode(uint8_t node) { return Command(nmt::kStop, node); }
CanError CCanNmtManager::enterPreOpMode(uint8_t node) { return Command(nmt::kEnterPreOperational, node); }
CanError CCanNmtManager::resetNode(uint8_t node) { return Command(nmt::kResetNode, node); }

CanError CCanNmtManager::Command(uint8_t command, uint8_t node) {
  // 0 passes, as it addresses all nodes; 128 to 255 are refused before a frame is built.
  if (node > 127) return CAN_ERR_PARAMETER;
  const uint8_t bytes[2] = {command, node};
  return send(CanFrame::Make(cob::kNmt, bytes, 2));
}
