// InterbusFactory: the process-wide owner of the Interbus master (Instance()), and
// InterbusRef, the handle through which modules, motors, drives and serial terminals
// reach it.
//
// GetInterbus (deviceName): without a master, builds one: an empty name gives none, a
// name beginning with "\" an InterbusGeneration3, any other an InterbusGeneration4, each
// with a reset. With a master, checks that its bus runs: when RUN is clear it reports
// the bus errors (and clears the outputs) if an error bit is set or ACTIVE is clear,
// reports 24 FATAL and restarts data transfer; when RUN is still clear, 25 FATAL and a
// new configuration. CreateInterbus closes and drops the master and builds a new one.
// Errors of a master's construction pass on to the caller and leave no master.
//
// ReportBusErrors: the controller's list of faulty modules, each reported as 23 FATAL
// "Interbus Error-ID: %04X Interbus-Modul: %X.%02X"; 22 FATAL when the list is not
// available. A list whose count does not fit its message is refused (2029 WARNING).
//
// A replaced master is closed at once but freed only when the last holder lets go, so a
// thread inside a call on it never touches freed memory; InterbusRef made from the
// factory always reaches the current master, so modules bound before a CreateInterbus
// work on the new master.
//
// Threads: every operation is thread-safe; GetInterbus and CreateInterbus are serialised.
#pragma once
#include <memory>
#include <mutex>
#include <string>

#include "fieldio/interbus/Interbus.h"
#include "fieldio/interbus/InterbusDrivers.h"

class InterbusFactory {
 public:
  // The process's factory, with the drivers over InterbusDrivers::DefaultSocketPath().
  // Its master is destroyed at program exit.
  static InterbusFactory& Instance();

  explicit InterbusFactory(InterbusDrivers drivers);
  ~InterbusFactory();
  InterbusFactory(const InterbusFactory&) = delete;
  InterbusFactory& operator=(const InterbusFactory&) = delete;

  // The master, or null; the factory keeps it.
  Interbus* GetInterbus(const std::string& deviceName);
  Interbus* CreateInterbus(const std::string& deviceName);
  // False without a master or when no list came.
  bool ReportBusErrors();

  // The current master (shared with the factory), or null.
  std::shared_ptr<Interbus> Master() const;
  // 3 or 4 by the last master built; 0 before one.
  int Generation() const;
  // Closes and drops the master (the program's exit step).
  void Destroy();
  // Replaces the drivers for masters built later (tests).
  void SetDrivers(InterbusDrivers drivers);

 private:
  std::shared_ptr<Interbus> Build(const std::string& deviceName);
  void Replace(std::shared_ptr<Interbus> master);

  std::mutex buildLock_;           // GetInterbus, CreateInterbus, Destroy
  mutable std::mutex masterLock_;  // the pointer only
  InterbusDrivers drivers_;
  std::shared_ptr<Interbus> master_;
  int generation_ = 0;
};

// How a module reaches its master: either the factory's current master or one given
// master. Copyable; a reference made from a factory needs the factory to outlive it.
class InterbusRef {
 public:
  InterbusRef() = default;  // no master
  // NOLINTNEXTLINE: a master converts implicitly, like the pointer it stands for.
  InterbusRef(std::shared_ptr<Interbus> master) : fixed_(std::move(master)) {}
  explicit InterbusRef(const InterbusFactory& factory) : factory_(&factory) {}

  // The master now, held for the caller's call; null when there is none.
  std::shared_ptr<Interbus> Get() const { return factory_ != nullptr ? factory_->Master() : fixed_; }

 private:
  std::shared_ptr<Interbus> fixed_;
  const InterbusFactory* factory_ = nullptr;
};
