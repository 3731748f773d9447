// DS2480BAdapter: the serial 1-Wire line driver (a DS2480B on a COM port) behind
// OneWireAdapterInterface, over platform::SerialPort. Port names ("com3") go through the
// COM-name table to a terminal device.
//
// The adapter has a command mode (reset, single bits, search accelerator, configuration,
// strong pull-up pulse) and a data mode in which every byte written is one 1-Wire byte
// transfer answered by the byte the line carried; 0xE1 enters data mode, 0xE3 leaves it
// (a data byte 0xE3 is sent twice). Acquire opens the line at 9600 Bd, sends the timing
// byte (a reset the adapter calibrates on), drops what came, then the detect sequence:
// slew rate, write-one low time, data sample offset, the 9600 Bd rate and a bit command,
// each confirmed by its echo. SearchPass uses the search accelerator (16 bytes out, 16
// in: two bits per ROM position; a pass where no device was left ends with both bits
// of the last position set). The strong pull-up is the 5 V pulse command with the
// strong pull-up duration (parameter 011) set to "until ended", ended by the
// termination byte 0xF1, whose reply is the pulse's. A reset answers presence with
// 01 or 10 in bits 1-0, whatever the revision bits above them.
//
// Every reply is read within the reply time-out. An adapter that does not answer, or a
// line that hangs up, fails the call (Failed / -1 / false) with one 3201 WARNING naming
// the port until it answers again; the port then must be acquired again.
//
// Threads: one caller at a time (the interface's rule).
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "fieldio/onewire/OneWireAdapterInterface.h"
#include "platform/SerialPort.h"

class DS2480BAdapter final : public OneWireAdapterInterface {
 public:
  static constexpr int64_t kReplyTimeoutMs = 250;
  static constexpr int kPorts = 16;

  explicit DS2480BAdapter(int64_t replyTimeoutMs = kReplyTimeoutMs);
  ~DS2480BAdapter() override;

  bool Acquire(int port, const std::string& portName) override;
  void Release(int port) override;
  ResetResult Reset(int port) override;
  int TouchByte(int port, uint8_t byte) override;
  SearchResult SearchPass(int port, const uint8_t choose[8], uint8_t rom[8], uint8_t discrepancies[8]) override;
  bool SetLevel(int port, LineLevel level) override;

  // Reply decoding, also for the fuzz entry: the reset reply's result bits.
  static ResetResult DecodeReset(uint8_t reply);
  // The 16 accelerator bytes to send for the choices, and the ROM and discrepancy bits of
  // the 16 that came back. NoResponse when the last position reads "no device".
  static void EncodeSearch(const uint8_t choose[8], uint8_t out[16]);
  static SearchResult DecodeSearch(const uint8_t reply[16], uint8_t rom[8], uint8_t discrepancies[8]);

 private:
  struct Line {
    platform::SerialPort serial;
    std::string portName;
    bool dataMode = false;
    bool pulsing = false;
    bool lost = false;  // reported; the port must be acquired again
  };

  Line* Usable(int port);
  bool Exchange(Line& line, const uint8_t* out, size_t outSize, uint8_t* in, size_t inSize);
  bool Send(Line& line, const uint8_t* out, size_t size);
  bool Receive(Line& line, uint8_t* in, size_t size);
  bool CommandMode(Line& line);
  bool DataMode(Line& line);
  bool EndPulse(Line& line);
  bool Detect(Line& line);
  void Lost(Line& line, const char* what);

  const int64_t replyTimeoutMs_;
  std::array<std::unique_ptr<Line>, kPorts> lines_;
};
