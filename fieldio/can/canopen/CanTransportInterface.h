// CanTransportInterface: one station's attachment to a CAN bus. The library's bus object
// (CCanBus) and every simulated node sit on one. Implementations: the in-process virtual
// bus (VirtualCanBus::Attach), a station of a virtual bus served over a Unix datagram
// socket in another process (UnixCanTransport), and SocketCAN (SocketCanTransport).
//
// A frame sent is seen by every other station of the bus, never by its sender, in the
// order the bus carried the frames. Reception is polled: Readable() becomes readable
// while frames wait, TryReceive takes them one by one.
//
// Threads: Send may be called from any thread at any time; Readable and TryReceive
// belong to one receiving thread. Destroy the transport after that thread has stopped.
#pragma once
#include <cstdint>
#include <string>
#include "fieldio/can/canopen/CanError.h"
#include "fieldio/can/canopen/CanFrame.h"
#include "platform/Waitable.h"

class CanTransportInterface {
 public:
  CanTransportInterface() = default;
  virtual ~CanTransportInterface() = default;
  CanTransportInterface(const CanTransportInterface&) = delete;
  CanTransportInterface& operator=(const CanTransportInterface&) = delete;

  // Puts one frame on the bus. CAN_OK when it went out; CAN_OUTGOING_TX_TIMEOUT when no
  // other station took it (or the transport stayed busy past its send time-out);
  // CAN_ERR_PARAMETER for an invalid frame; CAN_ERR_TRANSPORT when the channel failed.
  virtual CanError Send(const CanFrame& frame) = 0;
  // Readable while at least one received frame waits (its TryConsume never takes it).
  virtual platform::Waitable& Readable() = 0;
  // Takes the oldest waiting frame; false when none waits.
  virtual bool TryReceive(CanFrame& frame) = 0;
  // Frames this station lost because it did not take them fast enough, and datagrams
  // that were not well-formed frames (both only count; nothing is reported).
  virtual uint64_t DroppedCount() const { return 0; }
  // What the station is, for reports ("virtual:test", "unix:/run/orvix/can.sock").
  virtual std::string Description() const = 0;
};
