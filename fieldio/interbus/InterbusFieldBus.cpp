/*
 * Serves the IO engine's field bus calls from whatever master the factory holds at that moment.
 * Each call fetches the master anew and keeps a shared pointer to it, so a replacement during the
 * call cannot free it. The hold count lives here rather than in the master, and is passed on again
 * after each successful Open or Reopen.
 */
#include "fieldio/interbus/InterbusFieldBus.h"

#include "app/Error.h"
#include "fieldio/interbus/IBDigitalIn.h"
#include "fieldio/interbus/IBDigitalOut.h"

InterbusFieldBus::InterbusFieldBus(InterbusFactory& factory) : factory_(factory) {}

bool InterbusFieldBus::Open(std::string_view deviceName) {
  const bool open = factory_.GetInterbus(std::string(deviceName)) != nullptr;
  // A newly built master starts with its hold flag clear, so holds raised earlier have to be
  // passed on.
  ApplyHold();
  return open;
}

bool InterbusFieldBus::Reopen(std::string_view deviceName) {
  const bool open = factory_.CreateInterbus(std::string(deviceName)) != nullptr;
  ApplyHold();
  return open;
}

void InterbusFieldBus::Close() { factory_.Destroy(); }

bool InterbusFieldBus::IsOpen() const {
  std::shared_ptr<Interbus> master = factory_.Master();
  return master && master->IsOpened();
}

std::unique_ptr<DigitalInInterface> InterbusFieldBus::CreateDigitalIn(const IBSIGNALCONFIG& signal) {
  return std::make_unique<IBDigitalIn>(Ref(), signal);
}

std::unique_ptr<DigitalOutInterface> InterbusFieldBus::CreateDigitalOut(const IBSIGNALCONFIG& signal) {
  return std::make_unique<IBDigitalOut>(Ref(), signal);
}

// LocateWord neither reports nor throws, so the cases are decided here. With offset 0, node 47 is
// the last that fits (47 + 1 = 48) and node 48 throws. During a hold the refresh is skipped and
// the word comes from the image as it stands.
uint16_t InterbusFieldBus::ReadInputWord(int32_t node) {
  std::shared_ptr<Interbus> master = factory_.Master();
  if (!master) return 0;
  IBWordAddress word;
  const Interbus::Location location = Interbus::LocateWord(master.get(), node, 1, Interbus::kInput, word);
  if (location == Interbus::Location::Beyond) throw Error(5, "", Error::FATAL);
  if (location != Interbus::Location::Bound) return 0;
  master->UpdateInputs();
  const size_t at = 2 * static_cast<size_t>(word.word);
  // High byte first: word 3 lies in bytes 6 and 7, and 0x12, 0x34 give 0x1234.
  return static_cast<uint16_t>((master->InputByte(at) << 8) | master->InputByte(at + 1));
}

bool InterbusFieldBus::WriteOutputWord(int32_t node, uint16_t value) {
  std::shared_ptr<Interbus> master = factory_.Master();
  if (!master) return false;
  IBWordAddress word;
  const Interbus::Location location = Interbus::LocateWord(master.get(), node, 1, Interbus::kOutput, word);
  if (location == Interbus::Location::Beyond) throw Error(6, "", Error::FATAL);
  if (location != Interbus::Location::Bound) return false;
  // Held over both bytes and the transfer, so no other thread sends a half-changed word. During a
  // hold the value stays in the image and the result is still true.
  std::lock_guard lock(master->AccessLock());
  const size_t at = 2 * static_cast<size_t>(word.word);
  master->SetOutputByte(at, static_cast<uint8_t>(value >> 8));
  master->SetOutputByte(at + 1, static_cast<uint8_t>(value));
  master->UpdateOutputs();
  return true;
}

void InterbusFieldBus::SetHold(bool hold) {
  std::lock_guard lock(holdLock_);
  // Two raises and one release leave 1, still held. The clamp keeps a surplus release from
  // cancelling the next raise: without it -1 + 1 would give 0 and no hold.
  holds_ += hold ? 1 : -1;
  if (holds_ < 0) holds_ = 0;
  if (std::shared_ptr<Interbus> master = factory_.Master()) master->SetHold(holds_ > 0);
}

void InterbusFieldBus::ApplyHold() {
  std::lock_guard lock(holdLock_);
  if (std::shared_ptr<Interbus> master = factory_.Master()) master->SetHold(holds_ > 0);
}

void InterbusFieldBus::TransferOutputs() {
  if (std::shared_ptr<Interbus> master = factory_.Master()) master->UpdateOutputs();
}

void InterbusFieldBus::TransferInputs() {
  if (std::shared_ptr<Interbus> master = factory_.Master()) master->UpdateInputs();
}
