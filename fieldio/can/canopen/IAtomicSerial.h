// IAtomicSerial: a serial line of a CAN bus coupler, reached through an SDO client
// (CCanSerManager, CCanPcpManager), and SSerialConfig, the line's settings.
//
// The coupler keeps a receive and a transmit buffer per line. init opens the line and
// tells the coupler the largest block it may hand over at once; transmit hands bytes to
// the coupler, which sends them on the line; receive takes what the line received.
//
// Threads: one thread may receive while another transmits.
#pragma once
#include <cstdint>
#include "fieldio/can/canopen/CanError.h"

// The 11-byte settings record of a line, in this byte order.
struct SSerialConfig {
  uint8_t mode = 0;          // 0 RS-232, 1 RS-485 two-wire, 2 RS-422
  uint8_t baudCode = 8;      // 1 150, 2 300, 3 600, 4 1200, 5 2400, 6 4800, 7 9600,
                             // 8 19200, 9 38400, 10 57600, 11 115200 baud
  uint8_t frameFormat = 4;   // 0 7E1, 1 7O1, 2 7E2, 3 7O2, 4 8N1, 5 8E1, 6 8O1, 7 8N2
  uint8_t startChar = '$';   // start character of a telegram (protocol 1)
  uint8_t endChar1 = 0x0D;   // first end character of a telegram (protocol 1)
  uint8_t endChar2 = 0x0A;   // second end character (protocol 1)
  uint8_t protocol = 0;      // 0 transparent (bytes as they come), 1 framed by the characters above
  uint8_t charTimeout = 2;   // gap that ends a received block, in 10 ms
  uint8_t handshake = 0;     // 0 none, 1 RTS/CTS, 2 XON/XOFF
  uint8_t xonChar = 0x11;
  uint8_t xoffChar = 0x13;
};
static_assert(sizeof(SSerialConfig) == 11, "SSerialConfig is the 11-byte settings record");

class IAtomicSerial {
 public:
  virtual ~IAtomicSerial() = default;
  // Opens the line on the coupler; its buffers start empty.
  virtual CanError init() = 0;
  // Closes the line; bytes not taken are dropped.
  virtual CanError destroy() = 0;
  // Hands length bytes to the coupler for sending. CAN_SERIAL_NOT_OPEN before init.
  virtual CanError transmit(uint32_t length, const uint8_t* data) = 0;
  // length in: room in data; out: the bytes placed there (0 when nothing arrived).
  virtual CanError receive(uint32_t& length, uint8_t* data) = 0;
  virtual CanError setConfig(SSerialConfig config) = 0;
  virtual CanError getConfig(SSerialConfig& config) = 0;
};
