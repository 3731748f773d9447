/*
 * Runs a generation-3 controller by writing 16-bit command words to its device and waiting for the
 * matching reply word, while process data moves as whole 96-byte images through ReadDTI and
 * WriteDTI. The constructor opens the device, optionally resets the controller, starts the data
 * transfer and reads the first inputs; a failure on the way throws and closes the device. The
 * command lock keeps a command and its reply together, and the access lock guards the images.
 */
#include "fieldio/interbus/InterbusGeneration3.h"

#include <algorithm>

#include "app/Error.h"
#include "platform/LastError.h"

namespace {

// Closes the device unless the construction got through.
class OpenGuard {
 public:
  explicit OpenGuard(std::unique_ptr<Generation3Driver>& device) : device_(device) {}
  ~OpenGuard() {
    if (!done_ && device_) {
      device_->Close();
      device_.reset();
    }
  }
  OpenGuard(const OpenGuard&) = delete;
  OpenGuard& operator=(const OpenGuard&) = delete;
  void Done() { done_ = true; }

 private:
  std::unique_ptr<Generation3Driver>& device_;
  bool done_ = false;
};

}  // namespace

InterbusGeneration3::InterbusGeneration3(const std::string& deviceName, bool reset,
                                         const InterbusDrivers& drivers)
    : Interbus(deviceName) {
  // An empty function would throw when called; skipping it leads to Error 7 instead.
  if (drivers.generation3) device_ = drivers.generation3();
  if (!device_) throw Error(7, deviceName, Error::FATAL, platform::GetLastError());
  // The destructor does not run when a constructor throws, so from here on the guard has to close
  // the device.
  OpenGuard guard(device_);
  uint32_t error = 0;
  if (!device_->Open(deviceName, &error)) throw Error(8, deviceName, Error::FATAL, error);
  Open(deviceName, reset);
  guard.Done();
}

// Close must run here: in the base destructor the virtual CloseController no longer reaches this
// class.
InterbusGeneration3::~InterbusGeneration3() { Close(); }

void InterbusGeneration3::Open(const std::string&, bool reset) {
  if (reset) {
    Command(0x004C);
    Pause(300, false);
    // Two tries with growing patience: 100 ms pause and 1 s wait, then 300 ms and 2 s, so at most
    // about 3.4 s before Error 9.
    if (!CommandAndWait(0x004A, 100, 0x00D8, 1000) && !CommandAndWait(0x004A, 300, 0x00D8, 2000))
      throw Error(9, "", Error::FATAL);
    if (!CommandAndWait(0x004E, 200, 0x00E2, 1000)) throw Error(10, "", Error::FATAL);
    if (!CommandAndWait(0x0023, 100, 0x00CA, 1000)) throw Error(11, "", Error::FATAL);
    ZeroOutputs();
    // UpdateOutputs does nothing on a master that is not open, so the flag is raised just for
    // sending the zeros and stays down until the start is confirmed.
    SetOpened(true);
    UpdateOutputs();
    SetOpened(false);
  }
  Pause(300, false);
  bool started = CommandAndWait(0x0001, 100, 0x0088, 1000);
  // Up to 20 more tries of 500 ms pause and 1 s wait; with the first try that is about 31 s before
  // Error 12.
  for (int attempt = 0; !started && attempt < 20; ++attempt) started = CommandAndWait(0x0001, 500, 0x0088, 1000);
  if (!started) throw Error(12, "", Error::FATAL);
  Pause(100, false);
  // Must come before UpdateInputs, which would otherwise skip the first read.
  SetOpened(true);
  UpdateInputs();
}

void InterbusGeneration3::CloseController() {
  // Lets a running command finish its exchange before the device closes.
  std::lock_guard lock(commandLock_);
  if (device_) device_->Close();
}

void InterbusGeneration3::Command(uint16_t word) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
  if (!device_ || !device_->Write(bytes, sizeof bytes)) throw Error(13, "", Error::FATAL, platform::GetLastError());
}

// Reads before checking the deadline, so a reply already waiting is found even with a time-out of
// 0. Replies that do not match are dropped, and only the first two bytes are compared: 00 D8
// matches 0x00D8.
bool InterbusGeneration3::WaitReply(uint16_t expected, int64_t timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  uint8_t buffer[kReceiveBuffer];
  for (;;) {
    const int64_t n = device_->Read(buffer, sizeof buffer);
    if (n < 0) throw Error(15, "", Error::FATAL, platform::GetLastError());
    // Read returns the full length even when it stored less, so a larger value means a truncated
    // reply.
    if (n > static_cast<int64_t>(sizeof buffer)) throw Error(14, "", Error::FATAL);
    if (n >= 2 && ((buffer[0] << 8) | buffer[1]) == expected) return true;
    if (n > 0) continue;  // another reply: look at the next one at once
    const int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    // Blocks until a reply comes instead of sleeping a fixed 50 ms between attempts;
    // the short bound keeps the time-out on the program clock.
    device_->WaitReadable(std::min<int64_t>(left, 10));
  }
}

bool InterbusGeneration3::CommandAndWait(uint16_t word, int64_t pauseMs, uint16_t reply, int64_t timeoutMs) {
  // Held from the command to its reply, so another thread's wait cannot read and drop that reply.
  std::lock_guard lock(commandLock_);
  Command(word);
  Pause(pauseMs, false);
  return WaitReply(reply, timeoutMs);
}

int InterbusGeneration3::AlarmStop() { return CommandAndWait(0x004A, 0, 0x00D8, 1000) ? 1 : 0; }

// The result is 0 whether or not the reply came in time; a device failure is thrown as an Error.
int InterbusGeneration3::CreateConfiguration() {
  CommandAndWait(0x004C, 0, 0x004C, 1000);
  return 0;
}

int InterbusGeneration3::StartDataTransfer() {
  CommandAndWait(0x0001, 0, 0x0088, 1000);
  return 0;
}

int InterbusGeneration3::StopDataTransfer() {
  CommandAndWait(0x0002, 0, 0x004A, 1000);
  return 0;
}

bool InterbusGeneration3::ReadInputs() {
  if (!device_) return false;
  // Read into a local buffer first, so a failed or short transfer never reaches the image.
  uint8_t data[kImageBytes];
  uint16_t count = 0;
  if (!device_->ReadDTI(data, kImageBytes, &count) || count != kImageBytes) return false;
  StoreInputs(data);
  return true;
}

bool InterbusGeneration3::WriteOutputs() {
  if (!device_) return false;
  // The driver sends straight from the image, so the lock keeps writers out until the call
  // returns.
  std::lock_guard lock(accessLock_);
  uint16_t count = 0;
  return device_->WriteDTI(outputImage_.data(), kImageBytes, &count) && count == kImageBytes;
}

uint16_t InterbusGeneration3::GetDiagnosticStatus(uint16_t& out) {
  out = 0;
  return out;
}

bool InterbusGeneration3::GetDiagnosticInfo(IBMessage&) { return false; }

// The address is an image word with no offset subtracted; the last one, 47, covers bytes 94 and
// 95.
uint16_t InterbusGeneration3::ReadInputWord(int32_t address) {
  if (address < 0 || address >= kWords) return 0;
  UpdateInputs();
  const size_t at = 2 * static_cast<size_t>(address);
  return static_cast<uint16_t>((InputByte(at) << 8) | InputByte(at + 1));
}

bool InterbusGeneration3::WriteOutputWord(int32_t address, uint16_t value) {
  if (address < 0 || address >= kWords) return false;
  // Keeps both bytes and their transfer one step; the lock is recursive, so nested calls may take
  // it again.
  std::lock_guard lock(accessLock_);
  const size_t at = 2 * static_cast<size_t>(address);
  outputImage_[at] = static_cast<uint8_t>(value >> 8);
  outputImage_[at + 1] = static_cast<uint8_t>(value);
  UpdateOutputs();
  return true;
}
