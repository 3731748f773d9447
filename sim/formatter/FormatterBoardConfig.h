// Settings of one simulated formatter board: what the board is (type, memory, versions,
// texts) and where it serves (loopback address, ports, serial side, control socket).
// Plain values; Validate() fills the defaults that depend on the board type and refuses
// what a board could not be.
#pragma once
#include <cstdint>
#include <string>

namespace sim {

struct FormatterBoardConfig {
  // 3: two SDRAM banks, instruction records, commands 9/10/25/26/48/49.
  // 4: one DDR memory, address lists, commands 11/12/13/23/28/29/52/53.
  int boardType = 4;
  // Type 4: bytes of DDR (the memory repeats itself above it). Type 3: bytes of each of
  // the two SDRAM banks. 0: 64 MiB for type 4, 32 MiB per bank for type 3. A power of two
  // from 1 MiB to 1 GiB.
  uint64_t memorySize = 0;
  uint32_t overlaySize = 0x20000;  // bytes of overlay memory; a multiple of 8
  // Reply word 3 of command 32: bits 0-6 minor version, bits 8-10 the board type.
  // 0: 0x416 (4.22) for type 4, 0x30C (3.12) for type 3. Its type bits must match.
  uint32_t niosVersion = 0;
  // Reply word 2 of command 32: FPGA version in bits 0-7, board version - 2 in bits 16-23.
  uint32_t stratixVersion = 0x00010015;
  std::string revisionText = "NIOS firmware, simulated board";  // at most 63 bytes
  std::string serialNumber = "SIM-FMT-0001";  // at most 127 (type 3) or 63 (type 4) bytes
  // Byte order of the 4-byte length acknowledgement on the data connection.
  bool ackBigEndian = false;
  // Bounds of what the board keeps for tests.
  size_t shownLimit = 200000;   // entries of the shown-lines record (oldest dropped)
  bool hashShown = true;        // false: entries carry hash 0 (long runs that only count)
  size_t missedLimit = 4096;    // entries of the missed-trigger list (later misses only counted)
  uint32_t maxSimulatedTriggers = 65535;  // largest count of one command 24

  bool Validate(std::string* error);
};

struct FormatterPorts {
  uint16_t command = 9000;
  uint16_t data = 9001;
  uint16_t message = 9004;
  uint16_t serialIn = 9005;   // host to serial line
  uint16_t serialOut = 9006;  // serial line to host
  // Ports base, base+1, base+4, base+5, base+6; base 0 makes every port ephemeral.
  static FormatterPorts FromBase(uint16_t base);
};

enum class SerialSide {
  Pty,     // a new pseudo-terminal; the board holds the master, peers open SerialDevicePath()
  Device,  // an existing terminal device (serialDevice), e.g. another peer's pty slave
  None,    // the serial line is not wired: host bytes are dropped
};

struct FormatterSimConfig {
  FormatterBoardConfig board;
  std::string address = "127.0.0.11";  // must lie in 127.0.0.0/8
  FormatterPorts ports;
  SerialSide serial = SerialSide::Pty;
  std::string serialDevice;   // for SerialSide::Device
  std::string controlPath;    // Unix control socket; empty: none
  int dataConnectWaitMs = 2000;  // how long a memory command waits for its data connection
  int dataTimeoutMs = 10000;     // bound of one data phase (bytes or acknowledgement)
  int restartMs = 0;             // after a restart, connections are refused this long

  bool Validate(std::string* error);
};

}  // namespace sim
