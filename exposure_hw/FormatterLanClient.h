// FormatterLanClient: the host side of the formatter board's LAN protocol. Three TCP
// connections to the board: commands with their replies (port 9000), bulk data (9001) and
// the board's asynchronous text messages (9004).
//
// Command frame and reply: 20 bytes, little-endian, packed: u16 magic 55555 (bytes 03 D9),
// u16 command, u32 words 1-4; in a reply word 4 is the status (0 = success). Boards of type
// 3 (two SDRAM banks, 16-byte instruction records) get the strict exchange: the reply must
// echo magic and command (else 20003) and carry status 0 (else 20004). Boards of type 4
// (one DDR memory, address lists) get the plain exchange: words 1-3 are taken as they come.
// Every operation passes its words in and gets reply words 1-3 back.
//
// Memory transfers go in chunks: command, reply, the chunk on the data connection, then a
// u32 acknowledgement of the chunk's length (writes: from the board; reads: to the board).
// Every chunk, a DDR write's too, goes out only after its command's reply was read: the
// board takes the data only once it has answered.
//
// Results: 0 on success, a system error number (errno values: ETIMEDOUT, ECONNRESET, ...)
// from a failed socket call, or one of the codes 20001-20047 below. Every non-zero result
// is stored as the last error (GetError).
//
// Time-outs: every receive and send is bounded (FormatterLanSettings), so a silent board
// never holds the caller for ever. A time-out, an end of connection, a socket error or a
// reply that is out of step with the request (wrong echo, wrong acknowledgement) leaves the
// byte stream in an unknown place: the client then closes all three connections and
// IsOpen() turns false; the owner reconnects with Open. A status word other than 0 (20004,
// 20037) keeps the connections: the stream is still in step. Operations on a closed client
// return 20044 without traffic.
//
// Threads: one thread at a time uses the command and data connections (the owner's lock).
// GetErrorSocketMessageString may run on one other thread at the same time; Open, Close and
// FormatterRestart may replace or close the message connection under it (the reader then
// gets 20047 or 20044, never a freed connection). Depends on platform/ only.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "exposure_hw/FormatterRecords.h"

namespace platform {
class TcpStream;
}

struct FormatterLanSettings {
  uint16_t commandPort = 9000;
  uint16_t dataPort = 9001;
  uint16_t messagePort = 9004;
  int64_t connectTimeoutMs = 5000;
  int64_t commandTimeoutMs = 5000;  // each receive and send on the command connection
  int64_t dataTimeoutMs = 10000;    // each receive and send on the data connection
  int64_t messageTimeoutMs = 5000;  // reading a message once the connection is readable
  int64_t closePauseMs = 1000;      // after the close command, before the connections go
};

class FormatterLanClient {
 public:
  // Result codes of the client.
  static constexpr int kGracefulShutdown = 20001;    // the board closed a connection
  static constexpr int kUnexpectedReply = 20003;     // echo, length or count out of step
  static constexpr int kErrorStatus = 20004;         // strict exchange: status word not 0
  static constexpr int kBadBank = 20006;
  static constexpr int kSizeNotAligned = 20010;
  static constexpr int kAddressNotAligned = 20011;
  static constexpr int kZeroSize = 20013;
  static constexpr int kBadAddress = 20015;          // not a dotted IPv4 address
  static constexpr int kWriteAckWrong = 20020;
  static constexpr int kTransferRefused = 20037;     // SDRAM command with status not 0
  static constexpr int kNotOpen = 20044;
  static constexpr int kMessageConnectionFailed = 20047;

  static constexpr uint32_t kImageBytes = 98304;     // one DMD frame: 768 lines of 128 bytes
  static constexpr uint32_t kSdramChunk = 0x1FFE800;
  static constexpr uint32_t kDdrWriteChunk = 0x1000000;
  static constexpr uint32_t kDdrReadChunk = 0x100000;
  static constexpr uint32_t kOverlayChunk = 0x1FFF8;
  static constexpr size_t kMaxMessage = 260;          // bytes of one board message
  static constexpr uint32_t kMaxMissedEntries = 65536;  // larger lists are refused

  explicit FormatterLanClient(FormatterLanSettings settings = {});
  ~FormatterLanClient();  // closes without the close command
  FormatterLanClient(const FormatterLanClient&) = delete;
  FormatterLanClient& operator=(const FormatterLanClient&) = delete;

  // Settings for the next Open.
  void Configure(const FormatterLanSettings& settings);
  const FormatterLanSettings& Settings() const { return settings_; }

  // Checks the address (dotted IPv4, else 20015), closes an earlier connection, connects
  // commands, messages and data in that order and reads the formatter type. On any failure
  // nothing stays connected.
  int Open(const std::string& address);
  // With sendClose: exchanges command 1 first (its reply proves the board took it) and
  // gives the board closePauseMs to wind down. Then shuts down and closes messages, data,
  // commands. 0.
  int Close(bool sendClose);
  // Command 3 (no reply; levels 2 and 3 make the board drop every connection), then closes
  // as Close does. 0 whatever happened on the wire.
  int FormatterRestart(uint32_t level);
  bool IsOpen() const { return command_ != nullptr; }

  int GetVersion(uint32_t& nios, uint32_t& stratix);
  // Without traffic when the type is known (2, 3, 4); else command 32: type := NIOS bits
  // 8-10; a failed read gives 255 and 20044.
  int GetFormatterType(int32_t& type);
  int32_t FormatterType() const { return formatterType_; }
  int GetRevision(std::string& text);      // at most 63 bytes
  int GetSerialNumber(std::string& text);  // at most 127 bytes; echo checked
  int GetOnTime(uint32_t& minutes);
  int GetActualTemp(uint32_t sensor, uint32_t& value);   // sensor 0-3; byte n of word 1
  int GetMaximumTemp(uint32_t sensor, uint32_t& value);  // byte n of word 2
  int GetMinimumTemp(uint32_t sensor, uint32_t& value);  // byte n of word 3
  int GetLight(uint32_t& lightTime, uint32_t& lightLevel);
  int GetLightTimeLimit(uint32_t sensor, uint32_t& limit);
  int SetLightTimeLimit(uint32_t sensor, uint32_t limit);
  // Type 4: word 1 of command 12. Type 3: 0x100 while the DPU state has bit 6, else 0.
  int GetRunState(uint32_t& state);
  // Type 3: 0x2000000. Type 4: probes where the memory repeats a pattern written at 0
  // (writes 128 bytes there); size is left as it was when nothing repeats.
  int GetRAMSize(uint32_t& size);
  int ExposureRun();
  int ExposureStop();
  // Type 3: command 25 with high and low clamped to 0xFFFF. Type 4: command 28 with the
  // period 10 x (high + low), clamped to 0xFFFFFF.
  int StartTriggers(uint32_t high, uint32_t low, uint32_t count);
  int StopTriggers();
  int GetExecutedTriggers(uint32_t& processed, uint32_t& received, uint32_t& mostMissedInRow);
  // Command 27: the missed-trigger list. A board announcing more than kMaxMissedEntries
  // entries is out of step (20003; the connections close).
  int GetMissedTriggers(std::vector<KZ_MISSEDINSTRUCTIONS>& entries);
  int DirectClear();
  int DirectLoadImage(const uint8_t* image, bool useOverlay);  // type 3; kImageBytes
  int DirectDMDReset();
  int DirectFloat();
  int SetCurrentInstruction(uint32_t stripIndex, uint32_t address, uint32_t runMode, uint32_t useOverlay);
  // Outputs are written even when the exchange failed.
  int GetExposureStatus(uint32_t& stripIndex, uint32_t& instructionAddress, uint32_t& imageAddress,
                        uint32_t& dpuState);
  int SetStripParam(uint32_t unit, uint32_t startLine, uint32_t lineCount, uint32_t firstInstruction);
  int SetRunMode(uint32_t unit, uint32_t overlayMode, uint32_t wrapAround, bool endless);
  int SetOverlayParams(uint32_t unit, uint32_t startAddress, uint32_t startLine);
  int GetStripParameter(uint32_t& stripIndex, uint32_t& imageAddress, uint32_t& dpuState);
  // Type 4: stop, image at 0, a one-entry list at 0x26000, unit 1, run, 15 internal
  // triggers. Takes about 300 ms (the board needs the pauses).
  int ShowSingleImage(const uint8_t* image);

  int WriteToSDR(uint32_t bank, uint32_t address, uint32_t size, const uint8_t* data);
  int ReadFromSDR(uint32_t bank, uint32_t address, uint32_t size, uint8_t* buffer);
  int WriteToDDR(uint32_t address, uint32_t size, const uint8_t* data);
  int ReadFromDDR(uint32_t address, uint32_t size, uint8_t* buffer);
  int WriteOverlay(uint32_t address, uint32_t size, const uint8_t* data);
  int ReadOverlay(uint32_t address, uint32_t size, uint8_t* buffer);

  // Waits up to 1 s (alertably: an exit request of the calling thread ends it) for a board
  // message and returns it (at most kMaxMessage bytes, up to a NUL). Nothing within the
  // second: empty text and 0. The board closed or broke the connection: 20047. Not open:
  // empty text and 20044.
  int GetErrorSocketMessageString(std::string& text);

  // The last error and, when text is given, its description.
  int GetError(int32_t& code, std::string* text) const;
  int32_t LastError() const { return lastError_.load(); }
  // The description of a code; "description not available" for codes without one.
  static std::string ErrorText(int32_t code);

 private:
  struct Reply {
    uint16_t magic = 0;
    uint16_t command = 0;
    uint32_t word[4] = {0, 0, 0, 0};
  };

  int Fail(int code);    // stores and returns a non-zero code
  int Broken(int code);  // closes every connection, then Fail
  void CloseSockets();
  int ConnectSocket(std::unique_ptr<platform::TcpStream>& out, const std::string& address, uint16_t port,
                    int64_t timeoutMs);
  // Transport: complete sends and receives with the connection's bound; failures close.
  int SendBytes(platform::TcpStream& stream, const void* data, size_t size);
  int ReceiveExact(platform::TcpStream& stream, void* buffer, size_t size, int64_t timeoutMs);
  int SendFrame(uint16_t command, uint32_t w1, uint32_t w2 = 0, uint32_t w3 = 0, uint32_t w4 = 0);
  int ReceiveReply(Reply& reply);
  // Sends a frame and, unless the command is 3, reads the reply and extraSize more bytes.
  int Transact(uint16_t command, const uint32_t words[4], Reply& reply, uint8_t* extra = nullptr,
               size_t extraSize = 0);
  int SendCommand(uint16_t command, uint32_t& w1, uint32_t& w2, uint32_t& w3, uint32_t w4 = 0);
  int SendCommandStrict(uint16_t command, uint32_t& w1, uint32_t& w2, uint32_t& w3, uint32_t w4 = 0);
  int SendCommandByType(uint16_t command, uint32_t& w1, uint32_t& w2, uint32_t& w3, uint32_t w4 = 0);
  int Simple(uint16_t command, bool strict, uint32_t w1 = 0, uint32_t w2 = 0, uint32_t w3 = 0, uint32_t w4 = 0);
  int ReadTemperatureWord(uint32_t sensor, int word, uint32_t& value);
  int WriteChunks(uint16_t command, uint32_t chunkLimit, uint32_t address, uint32_t size, const uint8_t* data,
                  bool sdram, uint32_t bank);
  int ReadChunks(uint16_t command, uint32_t chunkLimit, uint32_t address, uint32_t size, uint8_t* buffer,
                 bool sdram, uint32_t bank);
  int DataAck(uint32_t expected);  // reads the write acknowledgement
  static uint32_t SplitIntoLines(uint32_t address, uint32_t size);
  std::shared_ptr<platform::TcpStream> MessageStream() const;

  FormatterLanSettings settings_;
  std::unique_ptr<platform::TcpStream> command_;
  std::unique_ptr<platform::TcpStream> data_;
  mutable std::mutex messageMutex_;  // guards the pointer only, never held during I/O
  std::shared_ptr<platform::TcpStream> message_;
  int32_t formatterType_ = 255;
  std::atomic<int32_t> lastError_{0};
};
