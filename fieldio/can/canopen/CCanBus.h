// CCanBus: this program's attachment to the CAN bus. create opens the channel that the
// application name selects and starts the receive thread, which hands every frame to
// the services (SDO clients, PDO consumers) that listen to its identifier.
//
// Application names (the "ApplicationName" of the CAN settings):
//   "virtual:<name>"    the in-process VirtualCanBus of that name (tests, one process);
//   "unix:<path>"       a virtual bus served by a CanSocketServer at <path> (the simulated
//                       machine in another process);
//   "socketcan:<if>"    the SocketCAN interface <if>;
//   any other name      the SocketCAN interface "can0".
// Bit rates: 10, 20, 50, 100, 125, 250, 500, 800 or 1000 kbit/s, given in kbit/s or in
// bit/s (500 and 500000 are the same). On SocketCAN the interface's own setting rules.
//
// Bus state (getState, the first virtual operation): 0 error active (normal), 1 not
// created or closed, 2 error passive (sends keep failing), 3 bus off. The state follows
// a transmit error counter as a CAN controller keeps it: +8 for every frame nobody
// acknowledged, -1 for every frame sent; 128 and more is error passive, 256 bus off
// (sends are still tried, so the bus recovers once stations answer again). States 0 and
// 2 are usable.
//
// close (the second virtual operation) ends the receive thread and the channel; the
// destructor calls it. Services made on the bus may outlive it: their sends then fail
// with CAN_ERR_NOT_OPEN.
//
// Threads: create and close belong to the owner; send and the services' calls may come
// from any thread. The receive thread runs the services' frame handlers; they only store
// what arrived and never block.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include "fieldio/can/canopen/CanError.h"
#include "fieldio/can/canopen/CanFrame.h"
#include "fieldio/can/canopen/CanTransportInterface.h"

class CCanService;

class CCanBus {
 public:
  static constexpr uint32_t kStateErrorActive = 0;
  static constexpr uint32_t kStateNotCreated = 1;
  static constexpr uint32_t kStateErrorPassive = 2;
  static constexpr uint32_t kStateBusOff = 3;
  // How long close waits for the receive thread.
  static constexpr int64_t kCloseWaitMs = 1000;

  CCanBus();
  virtual ~CCanBus();
  CCanBus(const CCanBus&) = delete;
  CCanBus& operator=(const CCanBus&) = delete;

  // Opens the channel named by applicationName at bitrate. CAN_OK, or
  // CAN_ERR_ALREADY_CREATED, CAN_ERR_BITRATE, CAN_ERR_UNKNOWN_CHANNEL (an empty or
  // malformed name), CAN_ERR_TRANSPORT (lastErrorText tells why).
  CanError create(const char* applicationName, uint32_t bitrate);
  // The same on a transport the caller made (embedding, tests).
  CanError create(std::unique_ptr<CanTransportInterface> transport, uint32_t bitrate);
  virtual uint32_t getState();
  virtual void close();

  // Sends one frame. CAN_ERR_NOT_OPEN before create or after close.
  CanError send(const CanFrame& frame);
  // What the channel is ("virtual:test"); empty while not created.
  std::string channelDescription() const;
  // Why the last create failed; empty after a success.
  std::string lastErrorText() const;
  // The bit rate given to create, in bit/s; 0 while not created.
  uint32_t bitrate() const;

  // Whether a bit rate is one of the supported ones (either unit).
  static bool IsSupportedBitrate(uint32_t bitrate);

  struct Core;  // shared with the receive thread and the services

 private:
  friend class CCanService;
  std::shared_ptr<Core> core_;
};
