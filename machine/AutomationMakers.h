// AutomationMakers: the makers of the automations that automated machine types hold, one
// per automation interface (Automation564Interface, Automation85ZInterface, ...,
// AutomationUnloaderInterface). An automation family above machine/ registers its maker
// here from the composition root; a machine type asks for the interface it holds, so
// machine/ never includes a family. Which machine class a (MachineType, AutomationType)
// pair builds stays MachineFactory's table; this only supplies what that class holds.
//
// A maker gets the machine's IOEngine and Developer, its services port and its reply
// interface (AutomationContext). They are valid while the machine exists; the automation
// the maker returns is owned by its machine type (MachineAutomation) and destroyed after
// the machine's threads have ended, before those parts go.
//
// Lifetime: the owner (ProcessContext, a test bench) keeps it beyond every machine built
// with it. Thread-safe: registration and look-up take its lock; makers run outside it,
// on the thread that constructs the machine.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>
#include <type_traits>
#include <utility>

#include "automation/framework/AutomationCommandInterface.h"

class AutomationReplyInterface;
class Developer;
class IOEngine;
class MachineServicesInterface;

// What an automation is built from: the parts of the machine that holds it.
struct AutomationContext {
  IOEngine& engine;
  Developer& developer;
  MachineServicesInterface& services;
  AutomationReplyInterface& reply;
};

class AutomationMakers {
 public:
  template <class Automation>
  using Maker = std::function<std::unique_ptr<Automation>(const AutomationContext&)>;

  AutomationMakers() = default;
  AutomationMakers(const AutomationMakers&) = delete;
  AutomationMakers& operator=(const AutomationMakers&) = delete;

  // The maker of the automations behind Automation; a second registration replaces
  // the first, an empty maker removes it.
  template <class Automation>
  void Register(Maker<Automation> maker) {
    static_assert(std::is_base_of_v<AutomationCommandInterface, Automation>);
    if (!maker) return Set(typeid(Automation), nullptr);
    Set(typeid(Automation), [maker = std::move(maker)](const AutomationContext& context) {
      return std::unique_ptr<AutomationCommandInterface>(maker(context));
    });
  }

  template <class Automation>
  bool Has() const {
    return static_cast<bool>(Find(typeid(Automation)));
  }

  // A new automation from the registered maker; null when none is registered or the
  // maker made none. The maker's errors pass out.
  template <class Automation>
  std::unique_ptr<Automation> Make(const AutomationContext& context) const {
    const ErasedMaker maker = Find(typeid(Automation));
    if (!maker) return nullptr;
    // Register stored a maker of exactly this interface.
    return std::unique_ptr<Automation>(static_cast<Automation*>(maker(context).release()));
  }

 private:
  using ErasedMaker = std::function<std::unique_ptr<AutomationCommandInterface>(const AutomationContext&)>;
  void Set(std::type_index kind, ErasedMaker maker);
  ErasedMaker Find(std::type_index kind) const;

  mutable std::mutex mutex_;
  std::map<std::type_index, ErasedMaker> makers_;
};
