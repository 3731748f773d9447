// OneWireAdapterInterface: the calls of a serial 1-Wire line driver (a DS2480B on a COM
// port) on which the 1-Wire kit (OneWireKit) is built: acquire and release a port, the
// reset pulse, byte transfers, one accelerated ROM search pass and the line level
// (strong pull-up for parasite-powered conversions). Everything above this interface
// (ROM search bookkeeping, device commands, CRCs) is the kit's.
//
// A production driver and the simulated network of sim/onewire implement it; callers
// cannot tell them apart. Ports are numbered 0 to 15 (the access layer's handles).
//
// Bytes on the wire. TouchByte sends eight time slots, least significant bit first: a 0
// bit is a write-zero slot, a 1 bit a read slot; the result is what the line carried in
// each slot (the wired-AND of the host and every device driving it). A byte the host
// only writes comes back unchanged when no device disturbs it; to read, send 0xFF.
//
// Threads: one caller at a time per adapter (the network controller holds its bus lock
// around every use). Implementations may block for the length of a transfer.
#pragma once
#include <cstdint>
#include <string>

class OneWireAdapterInterface {
 public:
  enum class ResetResult { Presence, NoPresence, Failed };
  enum class SearchResult { Done, NoResponse, Failed };
  enum class LineLevel { Normal, StrongPullUp };

  virtual ~OneWireAdapterInterface() = default;

  // Opens the adapter on the named port ("com3") for port number port. False when the
  // port cannot be opened or the adapter does not answer; the port stays released.
  virtual bool Acquire(int port, const std::string& portName) = 0;
  // Closes the port; a port that is not acquired is left alone.
  virtual void Release(int port) = 0;
  // A reset pulse: Presence when at least one device answered, NoPresence when none
  // did, Failed when the adapter did not carry out the reset (port not acquired, link lost).
  virtual ResetResult Reset(int port) = 0;
  // One byte transfer (see above); the line's byte 0..255, or -1 when the adapter failed.
  virtual int TouchByte(int port, uint8_t byte) = 0;
  // One ROM search pass; the host has sent the reset and the search command (0xF0) just
  // before. For each of the 64 bit positions (ROM byte 0 bit 0 first) the devices still
  // taking part send their bit and its complement; where both read 0 (devices differ)
  // the bit of `choose` at that position is written, elsewhere the bit the devices sent.
  // Devices whose bit differs from the written one drop out. Fills `rom` with the written
  // bits and `discrepancies` with a 1 at each position where both read 0. NoResponse:
  // at some position both bit and complement read 1 (no device left); Failed: the
  // adapter failed. rom and discrepancies are only valid for Done.
  virtual SearchResult SearchPass(int port, const uint8_t choose[8], uint8_t rom[8],
                                  uint8_t discrepancies[8]) = 0;
  // Sets the line level. StrongPullUp powers parasite devices (a thermometer converting)
  // until Normal is set again. False when the adapter failed.
  virtual bool SetLevel(int port, LineLevel level) = 0;
};
