#include "fieldio/interbus/Interbus.h"

#include <algorithm>
#include <cstring>

#include "app/Error.h"
#include "platform/Clock.h"
#include "platform/Waitable.h"

namespace {

std::atomic<bool> masterOpen{false};

constexpr char kInputOffsetText[] = "Input Adress Offset higher than signal address.Signal will be ignored";
constexpr char kOutputOffsetText[] = "Output Adress Offset higher than signal address.Signal will be ignored";

}  // namespace

Interbus::Slot::Slot() {
  bool expected = false;
  if (!masterOpen.compare_exchange_strong(expected, true)) {
    held_ = false;
    throw Error(20, "", Error::FATAL);
  }
}

void Interbus::Slot::Release() {
  if (held_) masterOpen.store(false);
  held_ = false;
}

Interbus::Interbus(const std::string& deviceName) {
  if (deviceName.size() > 9) throw Error(2, deviceName, Error::FATAL);
}

Interbus::~Interbus() {
  // The generation's destructor has closed its controller; the slot goes with slot_.
}

void Interbus::Close() {
  std::lock_guard lock(accessLock_);
  if (closed_.exchange(true)) return;
  SetOpened(false);
  CloseController();
  slot_.Release();
}

bool Interbus::IsClosed() const { return closed_.load(); }

int Interbus::UpdateInputs() {
  if (!IsOpened() || GetHold()) return 0;
  if (!ReadInputs()) throw Error(3, "", Error::FATAL);
  return 1;
}

void Interbus::UpdateOutputs() {
  if (!IsOpened() || GetHold()) return;
  if (!WriteOutputs()) throw Error(4, "", Error::FATAL);
}

Interbus::Location Interbus::LocateWord(const Interbus* master, int32_t address, int32_t width, int direction,
                                        IBWordAddress& out) {
  out = IBWordAddress{};
  const bool input = (direction & 1) != 0;
  const int64_t end = static_cast<int64_t>(address) + width;
  if (master == nullptr) return width <= kWords ? Location::NoMaster : Location::Beyond;
  if (width < 0 || end > kWords) return Location::Beyond;
  const int32_t offset = input ? master->inputOffset_ : master->outputOffset_;
  if (address < offset || address < 0) {
    out.image = IBImage::Dummy;
    return Location::BelowOffset;
  }
  out.image = input ? IBImage::Input : IBImage::Output;
  out.word = address - offset;
  return Location::Bound;
}

IBWordAddress Interbus::GetWordAddress(const Interbus* master, int32_t address, int32_t width, int direction) {
  const bool input = (direction & 1) != 0;
  IBWordAddress word;
  switch (LocateWord(master, address, width, direction, word)) {
    case Location::Beyond:
      throw Error(input ? 5 : 6, "", Error::FATAL);
    case Location::BelowOffset:
      // The signal gets a word of its own: the last word of the image belongs to a real
      // module, whose bits an ignored signal must not touch.
      Error(input ? 5 : 6, input ? kInputOffsetText : kOutputOffsetText, Error::WARNING);
      return word;
    case Location::Bound:
    case Location::NoMaster:
      return word;
  }
  return word;
}

uint8_t Interbus::InputByte(size_t index) const {
  std::lock_guard lock(accessLock_);
  return index < kImageBytes ? inputImage_[index] : 0;
}

uint8_t Interbus::OutputByte(size_t index) const {
  std::lock_guard lock(accessLock_);
  return index < kImageBytes ? outputImage_[index] : 0;
}

void Interbus::SetOutputByte(size_t index, uint8_t value) {
  std::lock_guard lock(accessLock_);
  if (index < kImageBytes) outputImage_[index] = value;
}

void Interbus::ModifyOutputByte(size_t index, uint8_t mask, bool on) {
  std::lock_guard lock(accessLock_);
  if (index >= kImageBytes) return;
  uint8_t& byte = outputImage_[index];
  byte = static_cast<uint8_t>(on ? (byte | mask) : (byte & ~mask));
}

void Interbus::ZeroOutputs() {
  std::lock_guard lock(accessLock_);
  outputImage_.fill(0);
}

std::array<uint8_t, Interbus::kImageBytes> Interbus::InputImage() const {
  std::lock_guard lock(accessLock_);
  return inputImage_;
}

std::array<uint8_t, Interbus::kImageBytes> Interbus::OutputImage() const {
  std::lock_guard lock(accessLock_);
  return outputImage_;
}

void Interbus::StoreInputs(const uint8_t* data) {
  std::lock_guard lock(accessLock_);
  std::memcpy(inputImage_.data(), data, kImageBytes);
}

// --- PCP defaults: a generation without a mailbox ---------------------------------------------

int32_t Interbus::PcpInitiateRequest(int32_t) { return kNoMailbox; }
int32_t Interbus::PcpInitiateConfirmation(int32_t, int32_t) { return kMailboxTimeout; }
int32_t Interbus::PcpLoadCrlRequest(int32_t, int32_t, int32_t) { return kNoMailbox; }
int32_t Interbus::PcpLoadCrlConfirmation(int32_t) { return kMailboxTimeout; }
int32_t Interbus::SendMessage(const IBMessage&) { return kNoMailbox; }
int32_t Interbus::WaitConfirmation(int32_t) { return 1; }
int32_t Interbus::SendServiceMessage(const IBMessage&) { return kNoMailbox; }
int32_t Interbus::ReceiveMessage(int32_t, IBMessage&) { return kMailboxTimeout; }
bool Interbus::EnsurePcpConnection(int32_t) { return true; }

// --- time --------------------------------------------------------------------------------------

int64_t Interbus::NowMs() { return platform::GetClock().NowMs(); }

void Interbus::Pause(int64_t ms, bool alertable) {
  const int64_t deadline = NowMs() + ms;
  // Sleeps in short steps against the program clock, so that a stepped test clock ends
  // the pause as soon as it has moved past it.
  for (int64_t left = ms; left > 0; left = deadline - NowMs())
    platform::SleepMs(std::min<int64_t>(left, 10), alertable);
}
