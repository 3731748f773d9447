#include "machine/AutoCoverUnit.h"

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "machine/Cover.h"

namespace {

std::string KeyPath() { return std::string(kRegistryRootKey) + AutoCoverUnit::kKey; }

}  // namespace

AutoCoverUnit::AutoCoverUnit(IOEngine& engine, Cover& cover, platform::DrivePacer& pacer, std::atomic<bool>& flag)
    : cover_(cover), flag_(flag), drive_(engine, cover, pacer) {}

std::optional<bool> AutoCoverUnit::ReadSetting() {
  uint32_t value = 0;
  if (!RegistryAccess().ReadDword(KeyPath(), kValue, value, true)) {
    Error(702, KeyPath() + "\\" + kValue, Error::FATAL);
    return std::nullopt;
  }
  return value != 0;
}

void AutoCoverUnit::LoadSetting() {
  if (const std::optional<bool> on = ReadSetting()) SetAutoCover(*on);
}

void AutoCoverUnit::SetAutoCover(bool on) {
  flag_ = on;
  if (!RegistryAccess().WriteDword(KeyPath(), kValue, on ? 1u : 0u))
    Error(702, std::string("\\") + kValue, Error::FATAL);
}

bool AutoCoverUnit::OpenCover() {
  if (!drive_.Open()) throw Error(739, "", Error::FATAL);
  return true;
}

bool AutoCoverUnit::CloseCover() {
  if (!drive_.Close(false)) throw Error(740, "", Error::FATAL);
  return true;
}

bool AutoCoverUnit::IsCoverOpen() { return drive_.IsOpen(); }

bool AutoCoverUnit::IsCoverOnPower() { return drive_.IsOnPower(); }

void AutoCoverUnit::CloseForShutdown() {
  if (!cover_.IsClosed() && !drive_.Close(false)) Error(740, "", Error::FATAL);
}
