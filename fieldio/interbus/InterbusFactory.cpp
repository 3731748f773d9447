/*
 * Keeps the current Interbus master and builds, revives, replaces or closes it on request. The
 * build lock is held through a whole such operation, the master lock only while the pointer is
 * copied or swapped, so modules can fetch the master while a build waits for the controller. Each
 * change of the master goes through Replace, which expects the build lock to be held by its
 * caller.
 */
#include "fieldio/interbus/InterbusFactory.h"

#include <utility>

#include "app/Error.h"
#include "fieldio/interbus/InterbusGeneration3.h"
#include "fieldio/interbus/InterbusGeneration4.h"

InterbusFactory& InterbusFactory::Instance() {
  static InterbusFactory factory(InterbusDrivers::OverSocket(InterbusDrivers::DefaultSocketPath()));
  return factory;
}

InterbusFactory::InterbusFactory(InterbusDrivers drivers) : drivers_(std::move(drivers)) {}

InterbusFactory::~InterbusFactory() { Destroy(); }

// Waits for a running build, which reads the drivers; a master already built is not touched.
void InterbusFactory::SetDrivers(InterbusDrivers drivers) {
  std::lock_guard lock(buildLock_);
  drivers_ = std::move(drivers);
}

std::shared_ptr<Interbus> InterbusFactory::Master() const {
  std::lock_guard lock(masterLock_);
  return master_;
}

int InterbusFactory::Generation() const {
  std::lock_guard lock(masterLock_);
  return generation_;
}

// The old master is closed after the master lock is released, so callers of Master() do not wait
// for the controller. Passing null leaves the generation at that of the last master.
void InterbusFactory::Replace(std::shared_ptr<Interbus> master) {
  std::shared_ptr<Interbus> old;
  {
    std::lock_guard lock(masterLock_);
    old = std::exchange(master_, std::move(master));
    if (master_) generation_ = master_->Generation();
  }
  // Closed now, freed when the last holder lets go.
  if (old) old->Close();
}

std::shared_ptr<Interbus> InterbusFactory::Build(const std::string& deviceName) {
  if (deviceName.empty()) return nullptr;
  if (deviceName[0] == '\\') return std::make_shared<InterbusGeneration3>(deviceName, true, drivers_);
  return std::make_shared<InterbusGeneration4>(deviceName, true, drivers_);
}

Interbus* InterbusFactory::GetInterbus(const std::string& deviceName) {
  std::lock_guard lock(buildLock_);
  std::shared_ptr<Interbus> master = Master();
  if (!master) {
    master = Build(deviceName);
    if (master) Replace(master);
    return master.get();
  }
  // Worked values: 0x0060 has RUN set and changes nothing; 0x0040 (ACTIVE alone) only restarts the
  // transfer; 0x0044 also has an error bit, so errors are reported and the outputs cleared first.
  uint16_t status = 0;
  master->GetDiagnosticStatus(status);
  if ((status & Interbus::kRunBit) == 0) {
    if ((status & Interbus::kErrorBits) != 0 || (status & Interbus::kActiveBit) == 0) {
      ReportBusErrors();
      // Zeros go out before the restart, so the bus does not resume with old outputs. WriteOutputs
      // is called directly because UpdateOutputs would skip the transfer during a hold.
      master->ZeroOutputs();
      master->WriteOutputs();
    }
    // Constructed but not thrown, so control goes on to the restart.
    Error(24, "", Error::FATAL);
    master->StartDataTransfer();
  }
  master->GetDiagnosticStatus(status);
  if ((status & Interbus::kRunBit) == 0) {
    Error(25, "", Error::FATAL);
    master->CreateConfiguration();
  }
  return master.get();
}

Interbus* InterbusFactory::CreateInterbus(const std::string& deviceName) {
  std::lock_guard lock(buildLock_);
  // The old master must give up the one-master slot first, or the new constructor throws Error 20.
  Replace(nullptr);
  std::shared_ptr<Interbus> master = Build(deviceName);
  if (master) Replace(master);
  return master.get();
}

void InterbusFactory::Destroy() {
  std::lock_guard lock(buildLock_);
  Replace(nullptr);
}

// Takes no build lock, because GetInterbus calls it while holding that non-recursive mutex.
bool InterbusFactory::ReportBusErrors() {
  std::shared_ptr<Interbus> master = Master();
  if (!master) return false;
  IBMessage list;
  if (!master->GetDiagnosticInfo(list) || list.Parameter(0) != 0) return false;
  if (list.Parameter(2) == 0x0BDF) {
    Error(22, "", Error::FATAL);
    return true;
  }
  // Entries are pairs after four leading parameters: 3 entries need 4 + 2 * 3 = 10. The loop
  // indexes the array directly, so the count is checked first.
  const size_t entries = list.Parameter(3);
  if (list.count < 4 || 4 + 2 * entries > list.count) {
    Error(Error::WARNING, 2029, -1, "Interbus: diagnostic list of %u entries in %u parameters refused",
          static_cast<unsigned>(entries), static_cast<unsigned>(list.count));
    return false;
  }
  for (size_t i = 0; i < entries; ++i) {
    const uint16_t id = list.parameters[4 + 2 * i];
    // High byte and low byte print apart: 0x0203 gives "2.03".
    const uint16_t module = list.parameters[5 + 2 * i];
    Error(Error::FATAL, 23, -1, "Interbus Error-ID: %04X Interbus-Modul: %X.%02X", static_cast<unsigned>(id),
          static_cast<unsigned>(module >> 8), static_cast<unsigned>(module & 0xFF));
  }
  return true;
}
