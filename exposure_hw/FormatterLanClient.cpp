/*
 * Drives a formatter board over three TCP connections: one for commands and replies, one for bulk
 * memory data and one for messages from the board. Each command is a 20-byte frame, normally
 * answered by a frame of the same size; memory transfers are announced there and then run on the
 * data connection with a byte-count acknowledgement. Open learns the board type, which later
 * selects command numbers, word layouts and how strictly replies are checked. Errors that lose the
 * position in a stream close all connections. Just the message connection is guarded by a mutex,
 * so calls using the other two must not overlap.
 */
#include "exposure_hw/FormatterLanClient.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/LastError.h"
#include "platform/Socket.h"
#include "platform/Waitable.h"

namespace {

constexpr uint16_t kMagic = 55555;
// Two 16-bit fields (magic, command) and four 32-bit words: 2 + 2 + 4 * 4 = 20 bytes.
constexpr size_t kFrameSize = 20;
// Keeps the low 28 bits of an address, which leaves bit 28 free to carry the SDRAM bank number.
constexpr uint32_t kAddressMask = 0x0FFFFFFF;
constexpr size_t kVersionText = 64;
constexpr int64_t kMessageWaitMs = 1000;

namespace cmd {
constexpr uint16_t kClose = 1;
constexpr uint16_t kRestart = 3;
constexpr uint16_t kExposureStatus = 9;
constexpr uint16_t kRegisterWrite = 10;
constexpr uint16_t kSetStripParam = 11;
constexpr uint16_t kGetStripParam = 12;
constexpr uint16_t kSetOverlayParam = 13;
constexpr uint16_t kExposureRun = 16;
constexpr uint16_t kExposureStop = 17;
constexpr uint16_t kDirectRefresh = 19;
constexpr uint16_t kDirectFloat = 20;
constexpr uint16_t kDirectReset = 21;
constexpr uint16_t kDirectClear = 22;
constexpr uint16_t kSetRunMode = 23;
// Trigger and counter commands exist in two sets: 25 and 26 serve types up to 3, 28 and 29 the
// types above. Their words are laid out differently, so the numbers cannot be swapped alone.
constexpr uint16_t kTriggers3 = 25;
constexpr uint16_t kCounters3 = 26;
constexpr uint16_t kMissedTriggers = 27;
constexpr uint16_t kTriggers4 = 28;
constexpr uint16_t kCounters4 = 29;
constexpr uint16_t kVersion = 32;
constexpr uint16_t kSerialNumber = 33;
constexpr uint16_t kTemperatures = 35;
constexpr uint16_t kOnTime = 36;
constexpr uint16_t kLightTime = 37;
constexpr uint16_t kLightLevel = 38;
constexpr uint16_t kSetLightLimit = 39;
constexpr uint16_t kSdramWrite = 48;
constexpr uint16_t kSdramRead = 49;
constexpr uint16_t kOverlayWrite = 50;
constexpr uint16_t kOverlayRead = 51;
constexpr uint16_t kDdrWrite = 52;
constexpr uint16_t kDdrRead = 53;
}  // namespace cmd

// The wire order is least significant byte first whatever the host uses: kMagic, 0xD903, goes out
// as 03 D9.
void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t GetU32(const uint8_t* p) {
  uint32_t v = 0;
  // The cast to 32 bits comes before the shift; otherwise a top byte of 0x80 or more would be
  // shifted into the sign bit of an int.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

// Text of a fixed block: up to its first NUL, at most limit bytes.
std::string BlockText(const uint8_t* block, size_t limit) {
  const char* p = reinterpret_cast<const char*>(block);
  return std::string(p, ::strnlen(p, limit));
}

// The fallback keeps a failure from being returned as 0, which callers would take for success.
int LastSystemError(int fallback) {
  const uint32_t e = platform::GetLastError();
  return e != 0 ? static_cast<int>(e) : fallback;
}

}  // namespace

FormatterLanClient::FormatterLanClient(FormatterLanSettings settings) : settings_(settings) {}

FormatterLanClient::~FormatterLanClient() { CloseSockets(); }

// Open connections keep the send time-outs they were given when connected. Receive time-outs are
// read from the settings at each call, so a change to those applies at once.
void FormatterLanClient::Configure(const FormatterLanSettings& settings) { settings_ = settings; }

// Records the code and hands it back, so callers can return it in one expression; the connections
// stay open. Success does not reset the stored code, so GetError tells the last failure and not
// the state of the last call.
int FormatterLanClient::Fail(int code) {
  lastError_.store(code);
  return code;
}

// For failures after which the next byte can no longer be assigned to a reply or transfer. All
// three connections go, because a command and its data phase depend on each other, and a new Open
// is needed.
int FormatterLanClient::Broken(int code) {
  CloseSockets();
  return Fail(code);
}

// May be called repeatedly and with connections partly or wholly absent, as Open, the destructor
// and Broken do.
void FormatterLanClient::CloseSockets() {
  std::shared_ptr<platform::TcpStream> message;
  {
    std::lock_guard<std::mutex> lock(messageMutex_);
    // Taking the pointer out under the lock stops new readers from getting this stream, while the
    // shutdown itself runs without holding the lock.
    message.swap(message_);
  }
  // A reader of the message connection holds its own reference: shutting down wakes it,
  // and the descriptor closes when the last reference goes.
  if (message) message->Shutdown();
  if (data_) data_->Shutdown();
  data_.reset();
  if (command_) command_->Shutdown();
  command_.reset();
}

// Returns a shared reference, so the stream object outlives a concurrent CloseSockets until the
// reader is done with it.
std::shared_ptr<platform::TcpStream> FormatterLanClient::MessageStream() const {
  std::lock_guard<std::mutex> lock(messageMutex_);
  return message_;
}

int FormatterLanClient::ConnectSocket(std::unique_ptr<platform::TcpStream>& out, const std::string& address,
                                      uint16_t port, int64_t timeoutMs) {
  out = platform::TcpStream::Connect(address, port, settings_.connectTimeoutMs);
  if (!out) return LastSystemError(ECONNREFUSED);
  // Frames are small and each one waits for its answer, so they must not be held back to be merged
  // with later data.
  out->SetNoDelay(true);
  out->SetSendTimeout(timeoutMs);
  return 0;
}

int FormatterLanClient::Open(const std::string& address) {
  CloseSockets();
  // 255 lies outside the cached range 2 to 4, so GetFormatterType below has to ask the newly
  // connected board instead of reusing the previous board's type.
  formatterType_ = 255;
  if (!platform::IsIPv4Address(address)) return Fail(kBadAddress);
  std::unique_ptr<platform::TcpStream> command, message, data;
  // Each step runs only while the earlier ones returned 0. The streams stay in locals until all
  // three exist, so a partial failure leaves no half-open client.
  int rc = ConnectSocket(command, address, settings_.commandPort, settings_.commandTimeoutMs);
  if (rc == 0) rc = ConnectSocket(message, address, settings_.messagePort, settings_.messageTimeoutMs);
  if (rc == 0) rc = ConnectSocket(data, address, settings_.dataPort, settings_.dataTimeoutMs);
  if (rc != 0) return Fail(rc);  // the streams made so far close here
  command_ = std::move(command);
  data_ = std::move(data);
  {
    std::lock_guard<std::mutex> lock(messageMutex_);
    message_ = std::move(message);
  }
  int32_t type = 255;
  // The query travels over the command connection, so it must follow the moves into the members. A
  // board that cannot tell its type is not kept open, as the type decides how later commands are
  // built.
  rc = GetFormatterType(type);
  if (rc != 0) CloseSockets();
  return rc;
}

// Returns 0 even when the close command fails, since the connections are dropped in either case.
// The pause is skipped when no reply came.
int FormatterLanClient::Close(bool sendClose) {
  if (sendClose && IsOpen()) {
    uint32_t w1 = 0, w2 = 0, w3 = 0;
    // The reply tells that the board has taken the close; its content does not matter.
    // The board then needs its pause before the connections go.
    if (SendCommandByType(cmd::kClose, w1, w2, w3) == 0 && settings_.closePauseMs > 0)
      platform::SleepMs(settings_.closePauseMs, false);
  }
  CloseSockets();
  return 0;
}

int FormatterLanClient::FormatterRestart(uint32_t level) {
  if (IsOpen()) {
    const uint32_t words[4] = {level, 0, 0, 0};
    Reply reply;
    // Transact does not wait for a reply to this command. Its result is ignored because the
    // connections are closed afterwards anyway, and the caller has to Open again.
    Transact(cmd::kRestart, words, reply);
  }
  CloseSockets();
  return 0;
}

// ---- transport ----

int FormatterLanClient::SendBytes(platform::TcpStream& stream, const void* data, size_t size) {
  if (stream.SendAll(data, size)) return 0;
  int err = LastSystemError(EPIPE);
  if (err == EAGAIN || err == EWOULDBLOCK) err = ETIMEDOUT;  // SO_SNDTIMEO ran out
  // A failed send may have delivered part of the bytes, so the board could take the next frame for
  // the remainder; hence Broken and not Fail.
  return Broken(err);
}

// TCP may deliver a block in pieces, so the loop collects until size bytes are there. A 20-byte
// reply arriving as 12 and 8 bytes takes two rounds, each with the full timeoutMs, so the total
// wait can exceed that value.
int FormatterLanClient::ReceiveExact(platform::TcpStream& stream, void* buffer, size_t size, int64_t timeoutMs) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < size) {
    // The bound is for each piece: a board that goes silent is found within timeoutMs.
    const int64_t n = stream.Receive(p + done, size - done, timeoutMs);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // Zero bytes means the board closed its side in an orderly way; it gets its own code to tell
    // it from a time-out or a reset.
    if (n == 0) return Broken(kGracefulShutdown);
    if (n == -2) return Broken(ETIMEDOUT);
    return Broken(LastSystemError(ECONNRESET));
  }
  return 0;
}

// Frame layout by byte offset: magic at 0, command at 2, then the four words at 4, 8, 12 and 16.
// ReceiveReply takes replies apart by the same offsets.
int FormatterLanClient::SendFrame(uint16_t command, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4) {
  if (!IsOpen()) return Fail(kNotOpen);
  uint8_t frame[kFrameSize];
  PutU16(frame, kMagic);
  PutU16(frame + 2, command);
  PutU32(frame + 4, w1);
  PutU32(frame + 8, w2);
  PutU32(frame + 12, w3);
  PutU32(frame + 16, w4);
  return SendBytes(*command_, frame, sizeof frame);
}

int FormatterLanClient::ReceiveReply(Reply& reply) {
  if (!IsOpen()) return Fail(kNotOpen);
  uint8_t raw[kFrameSize];
  const int rc = ReceiveExact(*command_, raw, sizeof raw, settings_.commandTimeoutMs);
  if (rc != 0) return rc;
  reply.magic = GetU16(raw);
  reply.command = GetU16(raw + 2);
  for (int i = 0; i < 4; ++i) reply.word[i] = GetU32(raw + 4 + 4 * i);
  return 0;
}

// One complete exchange on the command connection. Some replies are followed by a block of
// extraSize bytes; it must be read in full even when the caller has no use for it, or the next
// reply would start in the middle of it. The reply's contents are left for the caller to judge.
int FormatterLanClient::Transact(uint16_t command, const uint32_t words[4], Reply& reply, uint8_t* extra,
                                 size_t extraSize) {
  int rc = SendFrame(command, words[0], words[1], words[2], words[3]);
  if (rc != 0 || command == cmd::kRestart) return rc;
  rc = ReceiveReply(reply);
  if (rc != 0) return rc;
  if (extraSize > 0) rc = ReceiveExact(*command_, extra, extraSize, settings_.commandTimeoutMs);
  return rc;
}

// The first three words are both request and result: they are overwritten with the reply's words
// on success and left alone on failure. Magic, command and status word of the reply are not
// examined.
int FormatterLanClient::SendCommand(uint16_t command, uint32_t& w1, uint32_t& w2, uint32_t& w3, uint32_t w4) {
  const uint32_t words[4] = {w1, w2, w3, w4};
  Reply reply;
  const int rc = Transact(command, words, reply);
  if (rc != 0 || command == cmd::kRestart) return rc;
  w1 = reply.word[0];
  w2 = reply.word[1];
  w3 = reply.word[2];
  return 0;
}

int FormatterLanClient::SendCommandStrict(uint16_t command, uint32_t& w1, uint32_t& w2, uint32_t& w3,
                                          uint32_t w4) {
  const uint32_t words[4] = {w1, w2, w3, w4};
  Reply reply;
  const int rc = Transact(command, words, reply);
  if (rc != 0 || command == cmd::kRestart) return rc;
  // A reply to another command means the stream is out of step: later replies would be
  // taken for the wrong requests.
  if (reply.magic != kMagic || reply.command != command) return Broken(kUnexpectedReply);
  // Word 3 of the reply is the status. A refusal arrives as a complete frame, so the stream is
  // still in step and the connection can stay open.
  if (reply.word[3] != 0) return Fail(kErrorStatus);
  w1 = reply.word[0];
  w2 = reply.word[1];
  w3 = reply.word[2];
  return 0;
}

// Types up to 3 get the checked exchange, higher ones the unchecked one. The unknown type 255
// counts as higher, so it also takes the unchecked path.
int FormatterLanClient::SendCommandByType(uint16_t command, uint32_t& w1, uint32_t& w2, uint32_t& w3,
                                          uint32_t w4) {
  return formatterType_ > 3 ? SendCommand(command, w1, w2, w3, w4) : SendCommandStrict(command, w1, w2, w3, w4);
}

// Takes the words by value, so constants can be passed and the reply's words are dropped; only the
// result code comes back.
int FormatterLanClient::Simple(uint16_t command, bool strict, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4) {
  return strict ? SendCommandStrict(command, w1, w2, w3, w4) : SendCommand(command, w1, w2, w3, w4);
}

// ---- versions and status values ----

int FormatterLanClient::GetVersion(uint32_t& nios, uint32_t& stratix) {
  const uint32_t words[4] = {0, 0, 0, 0};
  Reply reply;
  // The text is not returned here, but its 64 bytes follow the reply and have to be taken off the
  // connection.
  uint8_t text[kVersionText];
  const int rc = Transact(cmd::kVersion, words, reply, text, sizeof text);
  if (rc != 0) return rc;
  nios = reply.word[2];
  stratix = reply.word[1];
  return 0;
}

int FormatterLanClient::GetRevision(std::string& text) {
  const uint32_t words[4] = {0, 0, 0, 0};
  Reply reply;
  uint8_t block[kVersionText];
  const int rc = Transact(cmd::kVersion, words, reply, block, sizeof block);
  if (rc != 0) return rc;
  // The limit of 63 leaves out the last byte of the block, so the text has at most 63 characters
  // even without a NUL.
  text = BlockText(block, kVersionText - 1);
  return 0;
}

// Only types 2 to 4 are cached; with any other value each call asks the board again. A failed
// query resets the type to 255 and reports kNotOpen, whatever code GetVersion returned.
int FormatterLanClient::GetFormatterType(int32_t& type) {
  if (formatterType_ >= 2 && formatterType_ <= 4) {
    type = formatterType_;
    return 0;
  }
  uint32_t nios = 0, stratix = 0;
  if (GetVersion(nios, stratix) != 0) {
    formatterType_ = 255;
    type = 255;
    return Fail(kNotOpen);
  }
  // The type sits in bits 8 to 10 of the version word: 0x0312 gives 3, and 0x0C12 gives 4 because
  // bit 11 is masked off.
  formatterType_ = static_cast<int32_t>((nios >> 8) & 7);
  type = formatterType_;
  return 0;
}

int FormatterLanClient::GetSerialNumber(std::string& text) {
  // The block length depends on the type. A wrong length would leave bytes behind for the next
  // reply or wait for bytes that do not come. The buffer has the larger size for both cases.
  const size_t size = formatterType_ <= 3 ? 128 : 64;
  const uint32_t words[4] = {0, 0, 0, 0};
  Reply reply;
  uint8_t block[128];
  const int rc = Transact(cmd::kSerialNumber, words, reply, block, size);
  if (rc != 0) return rc;
  // Checked for every type, although the block has already been read: a reply to another command
  // means the text is not the serial number.
  if (reply.magic != kMagic || reply.command != cmd::kSerialNumber) return Broken(kUnexpectedReply);
  text = BlockText(block, size - 1);
  return 0;
}

int FormatterLanClient::GetOnTime(uint32_t& minutes) {
  uint32_t w1 = 0, w2 = 0, w3 = 0;
  const int rc = SendCommandByType(cmd::kOnTime, w1, w2, w3);
  if (rc == 0) minutes = w1;
  return rc;
}

int FormatterLanClient::ReadTemperatureWord(uint32_t sensor, int word, uint32_t& value) {
  uint32_t w[3] = {0, 0, 0};
  const int rc = SendCommandByType(cmd::kTemperatures, w[0], w[1], w[2]);
  // Each word packs four sensors, one byte apiece, lowest sensor in the lowest byte; word 0 holds
  // actual, 1 maximum and 2 minimum values. With 0x1E2A2221, sensor 2 shifts by 16 and gives 0x2A,
  // or 42. The shift wraps at 32, so sensor 5 reads the same byte as sensor 1.
  if (rc == 0) value = (w[word] >> ((8 * sensor) % 32)) & 0xFF;
  return rc;
}

int FormatterLanClient::GetActualTemp(uint32_t sensor, uint32_t& value) { return ReadTemperatureWord(sensor, 0, value); }
int FormatterLanClient::GetMaximumTemp(uint32_t sensor, uint32_t& value) { return ReadTemperatureWord(sensor, 1, value); }
int FormatterLanClient::GetMinimumTemp(uint32_t sensor, uint32_t& value) { return ReadTemperatureWord(sensor, 2, value); }

int FormatterLanClient::GetLight(uint32_t& lightTime, uint32_t& lightLevel) {
  uint32_t w1 = 0, w2 = 0, w3 = 0;
  int rc = SendCommand(cmd::kLightTime, w1, w2, w3);
  if (rc != 0) return rc;
  lightTime = w1;
  // The first reply has overwritten the words, so they are cleared before they serve as the next
  // request. If this second command fails, lightTime has already been set.
  w1 = w2 = w3 = 0;
  rc = SendCommand(cmd::kLightLevel, w1, w2, w3);
  if (rc == 0) lightLevel = w1;
  return rc;
}

int FormatterLanClient::GetLightTimeLimit(uint32_t sensor, uint32_t& limit) {
  uint32_t w1 = 0, w2 = 0, w3 = 0;
  const int rc = SendCommand(cmd::kLightTime, w1, w2, w3);
  // Both limits share one word: sensor 0 has the low 12 bits, any other number the upper 16.
  // 0x01F400C8 gives 200 for sensor 0 and 500 for sensor 1.
  if (rc == 0) limit = sensor == 0 ? (w3 & 0xFFF) : (w3 >> 16);
  return rc;
}

int FormatterLanClient::SetLightTimeLimit(uint32_t sensor, uint32_t limit) {
  uint32_t w1 = limit, w2 = sensor, w3 = 0;
  return SendCommandByType(cmd::kSetLightLimit, w1, w2, w3);
}

int FormatterLanClient::GetRunState(uint32_t& state) {
  if (formatterType_ > 3) {
    uint32_t w1 = 0, w2 = 0, w3 = 0;
    const int rc = SendCommand(cmd::kGetStripParam, w1, w2, w3);
    if (rc == 0) state = w1;
    return rc;
  }
  uint32_t strip = 0, instruction = 0, image = 0, dpu = 0;
  const int rc = GetExposureStatus(strip, instruction, image, dpu);
  // These types have no such word, so the state is built from bit 6 of the DPU state and is either
  // 0x100 or 0. After a failed query the DPU state is 0, and so is the result.
  state = (dpu & 0x40) != 0 ? 0x100 : 0;
  return rc;
}

int FormatterLanClient::GetRAMSize(uint32_t& size) {
  if (formatterType_ <= 3) {
    size = 0x2000000;
    return IsOpen() ? 0 : Fail(kNotOpen);
  }
  if (!IsOpen()) return Fail(kNotOpen);
  uint8_t pattern[128];
  std::memset(pattern, 0x96, sizeof pattern);
  // The measurement overwrites the first 128 bytes of DDR memory, so it must not run while an
  // image there is still needed.
  WriteToDDR(0, sizeof pattern, pattern);
  // The memory repeats itself after its end: the first multiple of 16 MiB that shows the
  // pattern again is the size.
  for (uint32_t i = 1; i <= 31 && IsOpen(); ++i) {
    // Zeroed in each round, so a failed read cannot be mistaken for the pattern left over from
    // before. On a board with 64 MiB, the read at 4 * 0x1000000 lands on address 0 again and
    // yields 0x4000000.
    uint8_t probe[64] = {};
    ReadFromDDR(i * 0x1000000u, sizeof probe, probe);
    if (std::memcmp(probe, pattern, 4) == 0) {
      size = i * 0x1000000u;
      return 0;
    }
  }
  return 0;
}

int FormatterLanClient::ExposureRun() {
  uint32_t w1 = 0, w2 = 0, w3 = 0;
  return SendCommandByType(cmd::kExposureRun, w1, w2, w3);
}

int FormatterLanClient::ExposureStop() {
  uint32_t w1 = 0, w2 = 0, w3 = 0;
  return SendCommandByType(cmd::kExposureStop, w1, w2, w3);
}

int FormatterLanClient::StartTriggers(uint32_t high, uint32_t low, uint32_t count) {
  // These types take the high and low times separately, each limited to 16 bits, with the count
  // last.
  if (formatterType_ <= 3) {
    return Simple(cmd::kTriggers3, true, std::min<uint32_t>(high, 0xFFFF), std::min<uint32_t>(low, 0xFFFF), count);
  }
  // Higher types take the count first and one period, ten times the sum of both times: 100 and 100
  // give 2000. The sum is made in 64 bits so that large arguments reach the 24-bit cap instead of
  // wrapping to a short period.
  const uint64_t period = std::min<uint64_t>(10 * (uint64_t{high} + low), 0xFFFFFF);
  return Simple(cmd::kTriggers4, false, count, static_cast<uint32_t>(period));
}

// Stopping is the start command with all words 0, hence the same split by type.
int FormatterLanClient::StopTriggers() {
  return formatterType_ <= 3 ? Simple(cmd::kTriggers3, true) : Simple(cmd::kTriggers4, false);
}

int FormatterLanClient::GetExecutedTriggers(uint32_t& processed, uint32_t& received, uint32_t& mostMissedInRow) {
  uint32_t w1 = 0, w2 = 0, w3 = 0;
  const int rc = formatterType_ <= 3 ? SendCommandStrict(cmd::kCounters3, w1, w2, w3)
                                     : SendCommand(cmd::kCounters4, w1, w2, w3);
  if (rc == 0) {
    processed = w1;
    received = w2;
    mostMissedInRow = w3;
  }
  return rc;
}

// The reply carries the number of entries in word 0, and the entries follow on the command
// connection. The list is emptied first, so a failure never leaves old entries in it.
int FormatterLanClient::GetMissedTriggers(std::vector<KZ_MISSEDINSTRUCTIONS>& entries) {
  entries.clear();
  const uint32_t words[4] = {0, 0, 0, 0};
  Reply reply;
  int rc = Transact(cmd::kMissedTriggers, words, reply);
  if (rc != 0) return rc;
  const bool strict = formatterType_ <= 3;
  // Checked before the count is used: in a reply to another command, word 0 would be some other
  // value.
  if (strict && (reply.magic != kMagic || reply.command != cmd::kMissedTriggers)) return Broken(kUnexpectedReply);
  const uint32_t count = reply.word[0];
  // The count comes from the board; it must not size the buffer beyond the bound.
  if (count > kMaxMissedEntries) return Broken(kUnexpectedReply);
  std::vector<uint8_t> raw(size_t{count} * sizeof(KZ_MISSEDINSTRUCTIONS));
  if (!raw.empty()) {
    rc = ReceiveExact(*command_, raw.data(), raw.size(), settings_.commandTimeoutMs);
    if (rc != 0) return rc;
  }
  // The status is judged only after the entries have been read, which keeps the connection in step
  // for the next command.
  if (strict && reply.word[3] != 0) return Fail(kErrorStatus);
  entries.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    // Each entry is two 32-bit words, so entry 3 starts at byte 24. The stride of 8 has to agree
    // with the structure size used for the buffer.
    entries[i].trigger = GetU32(&raw[8 * size_t{i}]);
    entries[i].instructionAddress = GetU32(&raw[8 * size_t{i} + 4]);
  }
  return 0;
}

// ---- display ----

int FormatterLanClient::DirectClear() {
  if (formatterType_ > 3) return Simple(cmd::kDirectClear, false, 0xFFFFFFFF);
  // Types up to 3 have no clear command in use here: an all-zero image is loaded and then shown by
  // the reset, as loading alone does not send one.
  const std::vector<uint8_t> blank(kImageBytes, 0);
  const int rc = DirectLoadImage(blank.data(), false);
  if (rc != 0) return rc;
  return Simple(cmd::kDirectReset, true);
}

int FormatterLanClient::DirectLoadImage(const uint8_t* image, bool useOverlay) {
  if (image == nullptr) return Fail(EINVAL);
  // The image goes to bank 0, address 0, before the register write and the refresh, so the refresh
  // finds the new data in place. Each step is skipped if the one before failed.
  int rc = WriteToSDR(0, 0, kImageBytes, image);
  if (rc != 0) return rc;
  rc = Simple(cmd::kRegisterWrite, true, 0x50000000, 0x000C0000, (useOverlay ? 1u : 0u) << 28);
  if (rc != 0) return rc;
  return Simple(cmd::kDirectRefresh, true);
}

int FormatterLanClient::DirectDMDReset() { return Simple(cmd::kDirectReset, true); }

int FormatterLanClient::DirectFloat() {
  uint32_t w1 = 0, w2 = 0, w3 = 0;
  return SendCommandByType(cmd::kDirectFloat, w1, w2, w3);
}

int FormatterLanClient::SetCurrentInstruction(uint32_t stripIndex, uint32_t address, uint32_t runMode,
                                              uint32_t useOverlay) {
  // The run mode takes the low two bits of the top digit, with bit 2 of that digit always set; the
  // strip index starts at bit 20. Run mode 1 and strip 2 give 0x50000000 and 0x002C0000.
  // DirectLoadImage writes the same pattern for run mode 1 and strip 0.
  return Simple(cmd::kRegisterWrite, true, ((runMode & 3) | 4) << 28, (stripIndex << 20) | 0x000C0000,
                (useOverlay & 1) << 28, address);
}

int FormatterLanClient::GetExposureStatus(uint32_t& stripIndex, uint32_t& instructionAddress,
                                          uint32_t& imageAddress, uint32_t& dpuState) {
  uint32_t w1 = 0, w2 = 0, w3 = 0;
  const int rc = SendCommandStrict(cmd::kExposureStatus, w1, w2, w3);
  // The outputs are written even when the command failed; the words are then still 0. From w3 =
  // 0x00400005 come strip 5 and DPU state 0x40, the bit GetRunState looks at.
  stripIndex = w3 & 0xFFFF;
  instructionAddress = w1;
  imageAddress = w2;
  dpuState = (w3 >> 16) & 0xFF;
  return rc;
}

int FormatterLanClient::SetStripParam(uint32_t unit, uint32_t startLine, uint32_t lineCount,
                                      uint32_t firstInstruction) {
  // The line count fills the upper half of the word and the start line the lower, so startLine
  // must stay below 65536 or it would alter the count.
  return Simple(cmd::kSetStripParam, false, unit, (lineCount << 16) | startLine, firstInstruction);
}

int FormatterLanClient::SetRunMode(uint32_t unit, uint32_t overlayMode, uint32_t wrapAround, bool endless) {
  // Bit 31 of the unit word carries the endless flag, so unit itself must not use that bit.
  return Simple(cmd::kSetRunMode, false, unit | (endless ? 0x80000000u : 0u), overlayMode, wrapAround);
}

int FormatterLanClient::SetOverlayParams(uint32_t unit, uint32_t startAddress, uint32_t startLine) {
  return Simple(cmd::kSetOverlayParam, false, unit, startAddress, startLine);
}

int FormatterLanClient::GetStripParameter(uint32_t& stripIndex, uint32_t& imageAddress, uint32_t& dpuState) {
  uint32_t w1 = 0, w2 = 0, w3 = 0;
  const int rc = SendCommand(cmd::kGetStripParam, w1, w2, w3);
  if (rc == 0) {
    stripIndex = w3 & 0xFFFF;
    imageAddress = w2;
    dpuState = w1;
  }
  return rc;
}

// Runs the whole sequence for one picture: stop, load image and instruction, set strip and run
// mode, run, trigger. The results of the steps in between are not passed on; the return value is
// that of StartTriggers.
int FormatterLanClient::ShowSingleImage(const uint8_t* image) {
  if (image == nullptr) return Fail(EINVAL);
  ExposureStop();
  platform::SleepMs(100, false);
  WriteToDDR(0, kImageBytes, image);
  uint8_t block[64] = {};
  PutU32(block, 0x0F000000);
  WriteToDDR(0x26000, sizeof block, block);
  Simple(cmd::kSetStripParam, false, 1, 0x03000000, 0x26000);
  platform::SleepMs(100, false);
  Simple(cmd::kSetRunMode, false, 1, 0, 0);
  platform::SleepMs(100, false);
  ExposureRun();
  // Triggers come last, after the run command, so that the exposure is already running when the
  // first of the 15 arrives.
  return StartTriggers(100, 100, 15);
}

// ---- memories ----

uint32_t FormatterLanClient::SplitIntoLines(uint32_t address, uint32_t size) {
  constexpr uint32_t W = 256;
  const uint32_t words = size / 8;
  uint32_t first = std::min(W, words);
  // Words left up to the end of the line the address falls in; a transfer starting mid-line cannot
  // put more than this into its first line.
  const uint32_t room = W - ((address / 8) % W);
  if (room < first) first = room;
  uint32_t last = 0;
  uint32_t lines = 1;
  if (words != first) {
    const uint32_t rest = words - first;
    if (rest % W != 0) {
      last = rest % W;
      lines = rest / W + 2;
    } else {
      // A full last line is given as 256 and not as the remainder 0, because 0 stands for a
      // transfer that fits into one line. Address 0 with 4096 bytes gives first = 256, last = 256,
      // lines = 2.
      last = W;
      lines = rest / W + 1;
    }
  }
  return (first << 23) | ((last & 0x1FF) << 14) | (lines & 0x3FFF);
}

int FormatterLanClient::DataAck(uint32_t expected) {
  uint8_t raw[4];
  const int rc = ReceiveExact(*data_, raw, sizeof raw, settings_.dataTimeoutMs);
  if (rc != 0) return rc;
  // A board that took another count than was sent reads the rest as the next transfer.
  if (GetU32(raw) != expected) return Broken(kWriteAckWrong);
  return 0;
}

// Sends a block in pieces of at most chunkLimit bytes. Each piece is announced on the command
// connection, sent on the data connection and acknowledged before the next is announced. An error
// ends the loop, and pieces already acknowledged remain in the board's memory.
int FormatterLanClient::WriteChunks(uint16_t command, uint32_t chunkLimit, uint32_t address, uint32_t size,
                                    const uint8_t* data, bool sdram, uint32_t bank) {
  if (!IsOpen()) return Fail(kNotOpen);
  if (data == nullptr) return Fail(EINVAL);
  while (size > 0) {
    const uint32_t chunk = std::min(size, chunkLimit);
    int rc = 0;
    if (sdram) {
      // The bank goes into bit 28, above the masked address: bank 1 with address 0x100 becomes
      // 0x10000100. The line split is worked out anew for each piece, since the address has moved
      // on.
      const uint32_t words[4] = {(address & kAddressMask) | ((bank & 1) << 28), SplitIntoLines(address, chunk), 0, 0};
      Reply reply;
      rc = Transact(command, words, reply);
      if (rc != 0) return rc;
      if (reply.word[3] != 0) return Fail(kTransferRefused);  // no data phase follows
    } else if (command == cmd::kDdrWrite) {
      // The whole byte address: DDR addresses go beyond the 28 bits of the other spaces.
      uint32_t w1 = address, w2 = chunk, w3 = 0;
      rc = SendCommand(command, w1, w2, w3, 0);
      if (rc != 0) return rc;
    } else {
      uint32_t w1 = address & kAddressMask, w2 = chunk, w3 = 0;
      rc = SendCommandByType(command, w1, w2, w3);
      if (rc != 0) return rc;
    }
    rc = SendBytes(*data_, data, chunk);
    if (rc != 0) return rc;
    // Waiting here keeps the two connections together: the next announcement is not sent while the
    // board may still be taking this piece.
    rc = DataAck(chunk);
    if (rc != 0) return rc;
    address += chunk;
    data += chunk;
    size -= chunk;
  }
  return 0;
}

// The counterpart of WriteChunks with the data phase reversed: the board sends the piece and this
// side answers with the count. On an error, the part of the buffer already filled keeps its new
// contents.
int FormatterLanClient::ReadChunks(uint16_t command, uint32_t chunkLimit, uint32_t address, uint32_t size,
                                   uint8_t* buffer, bool sdram, uint32_t bank) {
  if (!IsOpen()) return Fail(kNotOpen);
  if (buffer == nullptr) return Fail(EINVAL);
  while (size > 0) {
    const uint32_t chunk = std::min(size, chunkLimit);
    int rc = 0;
    if (sdram) {
      const uint32_t words[4] = {(address & kAddressMask) | ((bank & 1) << 28), SplitIntoLines(address, chunk), 0, 0};
      Reply reply;
      rc = Transact(command, words, reply);
      if (rc != 0) return rc;
      if (reply.word[3] != 0) return Fail(kTransferRefused);
    } else {
      // Overlay addresses are limited to 28 bits; DDR addresses are passed whole, as in writing.
      uint32_t w1 = command == cmd::kOverlayRead ? (address & kAddressMask) : address, w2 = chunk, w3 = 0;
      rc = command == cmd::kOverlayRead ? SendCommandByType(command, w1, w2, w3) : SendCommand(command, w1, w2, w3);
      if (rc != 0) return rc;
    }
    rc = ReceiveExact(*data_, buffer, chunk, settings_.dataTimeoutMs);
    if (rc != 0) return rc;
    uint8_t ack[4];
    // The acknowledgement has the form DataAck expects in the other direction: the byte count as
    // four bytes, lowest first.
    PutU32(ack, chunk);
    rc = SendBytes(*data_, ack, sizeof ack);
    if (rc != 0) return rc;
    address += chunk;
    buffer += chunk;
    size -= chunk;
  }
  return 0;
}

// The arguments are checked before anything is sent, so a refusal leaves the connections usable.
// Size 0 passes the multiple-of-8 test and gets its own code from the second one. Writing needs an
// address that is a multiple of 16, while reading accepts multiples of 8: address 24 can be read
// but not written.
int FormatterLanClient::WriteToSDR(uint32_t bank, uint32_t address, uint32_t size, const uint8_t* data) {
  if (size % 8 != 0) return Fail(kSizeNotAligned);
  if (size == 0) return Fail(kZeroSize);
  if (address % 16 != 0) return Fail(kAddressNotAligned);
  if (bank > 1) return Fail(kBadBank);
  return WriteChunks(cmd::kSdramWrite, kSdramChunk, address, size, data, true, bank);
}

int FormatterLanClient::ReadFromSDR(uint32_t bank, uint32_t address, uint32_t size, uint8_t* buffer) {
  if (size % 8 != 0) return Fail(kSizeNotAligned);
  if (size == 0) return Fail(kZeroSize);
  if (address % 8 != 0) return Fail(kAddressNotAligned);
  if (bank > 1) return Fail(kBadBank);
  return ReadChunks(cmd::kSdramRead, kSdramChunk, address, size, buffer, true, bank);
}

// DDR memory has no banks, so the bank argument is a plain 0 that WriteChunks does not use on this
// path.
int FormatterLanClient::WriteToDDR(uint32_t address, uint32_t size, const uint8_t* data) {
  if (size % 8 != 0) return Fail(kSizeNotAligned);
  if (size == 0) return Fail(kZeroSize);
  if (address % 8 != 0) return Fail(kAddressNotAligned);
  return WriteChunks(cmd::kDdrWrite, kDdrWriteChunk, address, size, data, false, 0);
}

int FormatterLanClient::ReadFromDDR(uint32_t address, uint32_t size, uint8_t* buffer) {
  if (size % 8 != 0) return Fail(kSizeNotAligned);
  if (size == 0) return Fail(kZeroSize);
  if (address % 8 != 0) return Fail(kAddressNotAligned);
  return ReadChunks(cmd::kDdrRead, kDdrReadChunk, address, size, buffer, false, 0);
}

int FormatterLanClient::WriteOverlay(uint32_t address, uint32_t size, const uint8_t* data) {
  if (size % 8 != 0) return Fail(kSizeNotAligned);
  if (size == 0) return Fail(kZeroSize);
  if (address % 8 != 0) return Fail(kAddressNotAligned);
  return WriteChunks(cmd::kOverlayWrite, kOverlayChunk, address, size, data, false, 0);
}

int FormatterLanClient::ReadOverlay(uint32_t address, uint32_t size, uint8_t* buffer) {
  // Only types up to 3 insist on whole 8-byte words here; higher types, and the unknown type 255,
  // may read 12 bytes, for example. Writing an overlay has no such exception.
  if (formatterType_ <= 3 && size % 8 != 0) return Fail(kSizeNotAligned);
  if (size == 0) return Fail(kZeroSize);
  if (address % 8 != 0) return Fail(kAddressNotAligned);
  return ReadChunks(cmd::kOverlayRead, kOverlayChunk, address, size, buffer, false, 0);
}

// ---- messages and errors ----

int FormatterLanClient::GetErrorSocketMessageString(std::string& text) {
  text.clear();
  const std::shared_ptr<platform::TcpStream> stream = MessageStream();
  if (!stream) return Fail(kNotOpen);
  const platform::WaitResult w = platform::WaitOne(*stream, kMessageWaitMs, true);
  if (w.status != platform::WaitStatus::Object) return 0;
  // One read is one message; the buffer has a fixed size whatever the board sends.
  char buffer[kMaxMessage];
  const int64_t n = stream->Receive(buffer, sizeof buffer, settings_.messageTimeoutMs);
  if (n == -2) return 0;
  // Fail and not Broken: closing here would reset the command and data streams, which another
  // thread may be using at that moment.
  if (n <= 0) return Fail(kMessageConnectionFailed);
  // The received bytes need not end in a NUL, so the length is bounded by what arrived.
  text.assign(buffer, ::strnlen(buffer, static_cast<size_t>(n)));
  return 0;
}

// Reading the code does not clear it. The text is optional, and a null pointer skips the lookup.
int FormatterLanClient::GetError(int32_t& code, std::string* text) const {
  code = lastError_.load();
  if (text) *text = ErrorText(code);
  return 0;
}

// Results can also be system error numbers, such as ETIMEDOUT from a silent board; those are not
// in the table and get the general text at the end.
std::string FormatterLanClient::ErrorText(int32_t code) {
  struct Entry {
    int32_t code;
    const char* text;
  };
  static const Entry kTexts[] = {
      {0, "Nothing abnormal"},
      {20000, "an RAM read requested data but got wrong amount back"},
      {20001, "the formatter sockets have gracefully shut down"},
      {20002, "API handle is not defined"},
      {20003, "unexpected reply from formatter"},
      {20004, "formatter command returned error status"},
      {20006, "bank should be one or zero"},
      {20010, "memory should be written quad word alligned"},
      {20011, "memory adresses should be quad word alligned"},
      {20012, "this bank is not allowed"},
      {20013, "transfer size must be greater than zero"},
      {20015, "IP address could not be resolved"},
      {20020, "RAM write returned error"},
      {20021, "Overlay write returned error"},
      {20026, "set current instruction was not validated properly"},
      {20027, "display parameter could not be set"},
      {20028, "too many read sequence errors"},
      {20029, "malloc error"},
      {20030, "read n bytes from FIFO but there was not enough data"},
      {20031, "read n bytes from FIFO but there was still data when complete"},
      {20033, "TCP read routine never received proper replies from DPU FIFO"},
      {20034, "TCP write routine never received proper replies from DPU FIFO"},
      {20035, "TCP overlay read routine never received proper replies from DPU FIFO"},
      {20036, "special ram write timeout"},
      {20037, "preparing for RAM write returned error"},
      {20038, "timout waiteing for RAM write done indication by NIOS"},
      {20039, "no callback event was supplied"},
      {20040, "CreateEvent failed"},
      {20041, "SetEvent failed"},
      {20042, "async cancel is taking to long - must clear formatter"},
      {20044, "function will not work before opening connection"},
      {20046, "could not create error message receive thread"},
      {20047, "error message receive thread received error - try closing and reestablish connection"},
      {30001, "RAM write routine is already active"},
      {30002, "ASYNC Write is not active can not be cancelled"},
      {30003, "ASYNC Write was aborted by user command"},
      {30004, "ASYNC Write return premature while in progress"},
      {30005, "ASYNC Write is not cancelling properly"},
  };
  for (const Entry& e : kTexts) {
    if (e.code == code) return e.text;
  }
  return "description not available";
}
