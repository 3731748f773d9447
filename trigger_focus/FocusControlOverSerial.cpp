/*
 * Turns focus requests into one-letter commands with fixed-width digits and judges the
 * controller's answers. The constructor loads the head's settings and hooks this object to its
 * transport; OpenPort then has to succeed before commands can be exchanged. Requests run through
 * Send, with SendForOk demanding a plain "ok" and ReadFunction turning five digits into a number.
 * The version is cached on first use and decides whether error flags and table handling are
 * available. Unsolicited messages take the opposite way, from the transport through OnAsyncMessage
 * to the attached sink.
 */
#include "trigger_focus/FocusControlOverSerial.h"

#include <cstdio>
#include <cstdlib>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "fieldio/IOEngine.h"
#include "platform/LastError.h"
#include "platform/Numbers.h"

namespace {
std::string Format(const char* format, int value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The exact length matters as much as the digits: "00700" passes for five, while "700", "-0700"
// and "wv" fail, though a plain number conversion would accept some of them.
bool AllDigits(const std::string& s, size_t count) {
  if (s.size() != count) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}
}  // namespace

// Failures inside the try block, including the 302 errors for a missing IsActive or Port, reach
// the caller as FATAL 318, unless RethrowIfThreadExit passes the exception on.
FocusControlOverSerial::FocusControlOverSerial(HEADUNIT headId, IOEngine& io) : headId_(headId) {
  try {
    trans_ = std::make_unique<FocusTransLayer>(headId, io.InstallComPort(headId == kSecondHead));
    const std::string key = std::string(kRegistryRootKey) + "Heads\\" + HeadUnitKeyName(headId) + "FocusControl\\";
    RegistryAccess registry;
    uint32_t value = 0;
    if (!registry.ReadDword(key, "IsActive[bool]", value, true)) throw Error(302, "IsActive[bool]", Error::FATAL);
    active_ = value != 0;
    if (!active_) Error(302, HeadName() + " focus turned off by registry", Error::WARNING);
    std::string port;
    if (!registry.ReadString(key, "Port", port, true)) throw Error(302, key + "Port", Error::FATAL);
    portName_ = port.substr(0, ComPortInterface::kMaxPortName);
    uint32_t offset = 20;
    // When no usable value can be read, 20 is used and written back to the registry. The offset
    // shifts the controller's function numbers, so the version, at T+10, is function 30 by
    // default.
    if (!registry.ReadDwordBounded(key, "TableValueOffset", offset, 20, 100)) {
      offset = 20;
      registry.WriteDword(key, "TableValueOffset", offset);
      Error(302, key + "TableValueOffset", Error::WARNING);
    }
    tableValueOffset_ = static_cast<int32_t>(std::min<uint32_t>(std::max<uint32_t>(offset, 20), 100));
    value = FocusTransLayer::ReadSetting(key, "TransferFocusAsHex[bool]", 0, Error::INFO);
    transferFocusAsHex_ = value != 0;
    trans_->SetController(this);
    commandTimeout_ = trans_->CommandTimeout();
  } catch (...) {
    platform::RethrowIfThreadExit();
    trans_.reset();
    throw Error(Error::FATAL, 318, -1,
                "FocusControlOverSerial::FocusControlOverSerial: catched unhandled exception, systemerror: %d",
                static_cast<int>(platform::GetLastError()));
  }
}

// The transport was given this object and its reader thread calls OnAsyncMessage, so it has to go
// first, while the other members still exist.
FocusControlOverSerial::~FocusControlOverSerial() { trans_.reset(); }

std::string FocusControlOverSerial::HeadName() const { return HeadUnitKeyName(headId_); }

// The sink is not owned. Null detaches it, and messages arriving after that are dropped.
bool FocusControlOverSerial::SetCommands(FocusAsyncSink* commands) {
  commands_.store(commands);
  return true;
}

bool FocusControlOverSerial::OpenPort() {
  // An inactive head is opened too, with the second argument telling the transport to simulate;
  // later calls then succeed without any frame reaching a controller.
  if (!trans_->Open(portName_.c_str(), !active_)) {
    Error(Error::FATAL, 301, -1, "couldn't open COM-Port: %s", portName_.c_str());
    return false;
  }
  if (!active_) Error(302, HeadName() + " focus turned off by registry", Error::WARNING);
  return true;
}

bool FocusControlOverSerial::ClosePort() {
  trans_->Close();
  return true;
}

// The caller's answer is written only on success and keeps its old content otherwise; null means
// the answer is not wanted.
bool FocusControlOverSerial::Send(char letter, const std::string& data, int timeout, std::string* answer) {
  FocusCmd cmd;
  cmd.letter = letter;
  cmd.data = data;
  cmd.dataLength = static_cast<int32_t>(data.size());
  cmd.timeout = timeout;
  cmd.repeats = 3;
  if (!trans_->SendCmd(cmd)) return false;
  if (answer) *answer = cmd.answer;
  return true;
}

// False covers both a failed transfer and any answer other than "ok", so callers cannot tell the
// two apart.
bool FocusControlOverSerial::SendForOk(char letter, const std::string& data) {
  std::string answer;
  return Send(letter, data, 0, &answer) && answer == "ok";
}

// Only five digits are a value: a refused read ("wv") is no 0.
int32_t FocusControlOverSerial::ValueOf(const std::string& payload) const {
  // kNoVersion serves as the "no value" result for every function read, not just for the version.
  if (!AllDigits(payload, 5)) return kNoVersion;
  return platform::WinAtoi(payload.c_str());
}

// The number travels as two digits, 7 as "07", which limits it to 0 to 99. INT_MIN reports a
// number outside that range or a failed transfer.
int32_t FocusControlOverSerial::ReadFunction(int function, int timeout) {
  std::string answer;
  if (function < 0 || function > 99) return INT_MIN;
  if (!Send('u', Format("%02d", function), timeout, &answer)) return INT_MIN;
  return ValueOf(answer);
}

// Asks the controller only while no version is known or when forced. The result is stored whatever
// it is, so a forced read that fails replaces a version known before.
int32_t FocusControlOverSerial::GetVersion(int timeout, bool force) {
  if (version_.load() == kNoVersion || force) {
    const int32_t v = ReadFunction(tableValueOffset_ + 10, timeout);
    version_.store(v);
    if (v < 100) Error(Error::INFO, 307, -1, "head: %s, version %d", HeadName().c_str(), static_cast<int>(v));
  }
  return version_.load();
}

// Flags are requested only from version 100 on. Compare the result with INT_MIN before masking it:
// INT_MIN & 0xE1F is 0 and would look like a controller without errors.
int32_t FocusControlOverSerial::ReadErrorFlags() {
  if (version_.load() == kNoVersion) GetVersion(0, false);
  if (version_.load() <= 99) {
    if (version_.load() == kNoVersion) GetVersion(0, true);
    Error(Error::INFO, 307, -1, "head: %s, version %d", HeadName().c_str(), static_cast<int>(version_.load()));
    return INT_MIN;
  }
  std::string answer;
  if (!Send('e', "1", 0, &answer)) return INT_MIN;
  return ValueOf(answer);
}

// Both numbers are sent without a separator, function 7 with value 250 as "0700250", so a number
// wider than its field would shift the digits; such values are rejected before sending.
bool FocusControlOverSerial::WriteFunction(int function, int value) {
  if (function < 0 || function > 99 || value < 0 || value > 99999) {
    Error(Error::WARNING, 320, -1, "FocusControlOverSerial::WriteFunction: %s: function %d value %d does not fit",
          HeadName().c_str(), function, value);
    return false;
  }
  char data[16];
  std::snprintf(data, sizeof data, "%02d%05d", function, value);
  return SendForOk('y', data);
}

bool FocusControlOverSerial::SetControlMode(int mode) {
  if (mode != AUTOCTRL && mode != ENCCTRL) return false;
  return SendForOk('m', Format("%1d", mode));
}

bool FocusControlOverSerial::SetEncoderValue(int value) {
  if (value < 0 || value > 99999) {
    Error(Error::WARNING, 320, -1, "FocusControlOverSerial::SetEncoderValue: %s: value %d does not fit",
          HeadName().c_str(), value);
    return false;
  }
  return SendForOk('a', Format("%.5d", value));
}

bool FocusControlOverSerial::SetFocusValue(int value) {
  if (trans_->LogDataTransfer())
    Error(Error::DEBUG, 2029, -1, "%s Setting new focus value: %d", HeadName().c_str(), value);
  // Four characters on the wire, whatever the notation.
  if (value < 0 || value > (transferFocusAsHex_ ? 0xFFFF : 9999)) {
    Error(Error::WARNING, 320, -1, "FocusControlOverSerial::SetFocusValue: %s: value %d does not fit in four characters",
          HeadName().c_str(), value);
    return false;
  }
  // 1500 goes out as "1500" or, in hex, as "05DC". Nothing in the data tells which notation is
  // used, so the setting has to match the controller.
  return SendForOk('f', Format(transferFocusAsHex_ ? "%.4X" : "%.4d", value));
}

bool FocusControlOverSerial::SetFocusMode(int request) {
  char letter = 0;
  const char* text = nullptr;
  switch (request) {
    case 0:
      focusMode_.store(FOCUSON);
      letter = 's';
      text = " Changing focus mode to: FOCUSON";
      break;
    case 1:
      focusMode_.store(FOCUSOFF);
      letter = 'q';
      text = " Changing focus mode to: FOCUSOFF";
      break;
    case 2:
      focusMode_.store(FOCUSFIXED);
      letter = 'p';
      text = " Changing focus mode to: FOCUSFIXED";
      break;
    default:
      return false;
  }
  Error(2029, HeadName() + text, Error::DEBUG);
  // The mode was stored before sending and stays even if the command is refused. Only a 0 read
  // from function T+12 corrects it to FOCUSOFF; a failed read is not 0 and changes nothing. The
  // return value reflects the command alone.
  const bool ok = SendForOk(letter);
  if (ReadFunction(tableValueOffset_ + 12, 0) == 0) focusMode_.store(FOCUSOFF);
  return ok;
}

// An older controller gets no command, only a warning, and the answer is still true so that
// callers carry on without table handling.
bool FocusControlOverSerial::StartTableHandling() {
  if (version_.load() == kNoVersion) GetVersion(0, false);
  if (version_.load() < kTableHandlingVersion) {
    Error(Error::WARNING, 336, -1, "FocusControlOverSerial::StartTableHandling: %s: Command: 'c1'", HeadName().c_str());
    return true;
  }
  std::string answer;
  if (!Send('c', "1", 0, &answer)) {
    Error(Error::WARNING, 333, -1, "FocusControlOverSerial::StartTableHandling: %s: transmitting c1-command failed",
          HeadName().c_str());
    return false;
  }
  if (answer != "ok") {
    Error(Error::WARNING, 337, -1, "FocusControlOverSerial::StartTableHandling: %s: c1-command failed, answer: %s",
          HeadName().c_str(), answer.c_str());
    return false;
  }
  return true;
}

bool FocusControlOverSerial::StopTableHandling() {
  if (version_.load() == kNoVersion) GetVersion(0, false);
  if (version_.load() < kTableHandlingVersion) {
    Error(Error::WARNING, 336, -1, "FocusControlOverSerial::StopTableHandling: %s: Command: 'c0'", HeadName().c_str());
    return true;
  }
  std::string answer;
  if (!Send('c', "0", 0, &answer)) {
    Error(Error::FATAL, 333, -1, "FocusControlOverSerial::StopTableHandling: %s: transmitting c0-command failed",
          HeadName().c_str());
    return false;
  }
  // Unlike the start, the stop accepts whatever GoodStopPayload allows, not just "ok", and its
  // failures are FATAL instead of warnings.
  if (FocusWire::GoodStopPayload(answer)) {
    Error(Error::DEBUG, 329, -1, "FocusControlOverSerial::StopTableHandling: %s: received answer: %s",
          HeadName().c_str(), answer.c_str());
    return true;
  }
  Error(Error::FATAL, 337, -1, "FocusControlOverSerial::StopTableHandling: %s: c0-command failed, answer: %s",
        HeadName().c_str(), answer.c_str());
  return false;
}

bool FocusControlOverSerial::CommandW() { return SendForOk('w'); }
bool FocusControlOverSerial::CommandX() { return SendForOk('x'); }
bool FocusControlOverSerial::CommandR() { return SendForOk('r'); }
bool FocusControlOverSerial::StartZCalibration() { return SendForOk('t'); }

void FocusControlOverSerial::OnAsyncMessage(const std::string& /*portName*/, const FocusCmd& message) {
  // Loaded once, so the null check and the call below use the same pointer even if SetCommands
  // runs meanwhile on another thread.
  FocusAsyncSink* commands = commands_.load();
  if (!commands || (message.letter != 'E' && message.letter != 'K')) return;
  // Skips the payload's first character and takes up to five after it: "x12" gives "12", passed on
  // as code 12.
  const std::string digits = message.answer.size() > 1 ? message.answer.substr(1, 5) : std::string();
  commands->OnTableHandlingError(platform::WinStrtoul(digits, 10));
}
