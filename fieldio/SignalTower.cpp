/*
 * Installs one output per lamp on the I/O engine and keeps the handles that switching needs.
 */
#include "fieldio/SignalTower.h"

#include "app/Error.h"
#include "fieldio/IOEngine.h"

namespace {

// Runs while engine_, the first declared member, is initialized, so a null engine throws before
// any install uses it.
IOEngine* Checked(IOEngine* engine) {
  if (engine == nullptr) throw Error(208, "SignalTower: no IOEngine", Error::FATAL);
  return engine;
}

}  // namespace

SignalTower::SignalTower(SignalTowerParams params)
    : engine_(Checked(params.engine)),
      red_(engine_->InstallIOModule(params.red.name, params.red.path, nullptr)),
      yellow_(engine_->InstallIOModule(params.yellow.name, params.yellow.path, nullptr)),
      green_(engine_->InstallIOModule(params.green.name, params.green.path, nullptr)) {}
