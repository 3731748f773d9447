// CCanNmtManager: network management of the CAN nodes (CANopen NMT master). Each call
// sends one NMT frame (identifier 0, byte 0 the command, byte 1 the node, 0 for all).
#pragma once
#include <cstdint>
#include "fieldio/can/canopen/CCanService.h"

class CCanNmtManager : public CCanService {
 public:
  // ownNodeId: this station's node id in reports; 0 (the program's value) for a master
  // that is no node itself.
  CCanNmtManager(CCanBus* bus, uint8_t ownNodeId);
  ~CCanNmtManager() override;

  // node 0 means every node; above 127: CAN_ERR_PARAMETER, nothing sent.
  CanError startNode(uint8_t node);
  CanError stopNode(uint8_t node);
  CanError enterPreOpMode(uint8_t node);
  CanError resetNode(uint8_t node);

 private:
  CanError Command(uint8_t command, uint8_t node);
};
