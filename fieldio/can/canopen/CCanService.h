// CCanService: the common base of the SDO client, the PDO producer and consumer and the
// NMT manager: the bus they were made on, sending, and listening to identifiers.
//
// A service that listens gets every frame with that identifier in onFrame, on the bus's
// receive thread. Each class that listens must call stopListening() first thing in its
// destructor, so that no frame reaches a half-destroyed object.
//
// Threads: send from any thread; listen at construction.
#pragma once
#include <cstdint>
#include <memory>
#include "fieldio/can/canopen/CCanBus.h"

class CCanService {
 public:
  // REQUIRES: bus not null. The service keeps the bus's shared state, so it may outlive
  // the CCanBus object (its sends then fail with CAN_ERR_NOT_OPEN).
  explicit CCanService(CCanBus* bus);
  virtual ~CCanService();
  CCanService(const CCanService&) = delete;
  CCanService& operator=(const CCanService&) = delete;

  CanError send(const CanFrame& frame);

 protected:
  // Subscribes to one identifier (11 bits).
  void listen(uint32_t cobId);
  // Unsubscribes from every identifier; no onFrame runs after it returns.
  void stopListening();
  virtual void onFrame(const CanFrame& frame);

 private:
  friend class CCanBus;
  std::shared_ptr<CCanBus::Core> core_;
};
