// FocusTestBench: a head's focus controller for tests: the simulated controller on a
// pseudo-terminal, the head's "FocusControl\" settings with "Port" "COM5" mapped to its
// slave in the COM-name table, the IO engine and the FocusControlOverSerial over them.
// For tests only (header-only).
#pragma once
#include <memory>
#include <string>

#include "app/RegistryAccess.h"
#include "fieldio/IOEngine.h"
#include "fieldio/serial/ComNameTable.h"
#include "sim/focus/FocusControllerSim.h"
#include "tests/support/PtyPeer.h"
#include "tests/support/TestEnvironment.h"
#include "trigger_focus/FocusControlOverSerial.h"

struct FocusBenchSettings {
  bool writeActive = true;
  uint32_t active = 1;
  bool writePort = true;
  uint32_t commandTimeoutMs = 200;
  uint32_t transferFocusAsHex = 0;
  bool writeHex = true;
};

class FocusTestBench {
 public:
  static constexpr const char* kKey = "Software\\Corvane\\Halvane\\Heads\\FirstHead\\FocusControl\\";

  explicit FocusTestBench(sim::FocusSimModel model = {}, FocusBenchSettings settings = {})
      : sim_(std::move(model)) {
    std::string error;
    if (!sim_.Start(&error)) throw std::runtime_error(error);
    RegistryAccess r;
    r.WriteString(ComNameTable::kKey, "COM5", sim_.SlavePath());
    if (settings.writeActive) r.WriteDword(kKey, "IsActive[bool]", settings.active);
    if (settings.writePort) r.WriteString(kKey, "Port", "COM5");
    r.WriteDword(kKey, "CommandTimeout[ms]", settings.commandTimeoutMs);
    r.WriteDword(kKey, "LogDataTransfer[bool]", 0);
    r.WriteDword(kKey, "TableValueOffset", 20);
    if (settings.writeHex) r.WriteDword(kKey, "TransferFocusAsHex[bool]", settings.transferFocusAsHex);
  }

  // Builds the controller (throws what its constructor throws) and opens its port.
  FocusControlOverSerial& Open() {
    focus_ = std::make_unique<FocusControlOverSerial>(kFirstHead, engine_);
    if (!focus_->OpenPort()) throw std::runtime_error("OpenPort failed");
    return *focus_;
  }

  sim::FocusControllerSim& Sim() { return sim_; }
  FocusControlOverSerial& Focus() { return *focus_; }
  IOEngine& Engine() { return engine_; }
  TestEnvironment& Env() { return env_; }
  void Reset() { focus_.reset(); }

 private:
  TestEnvironment env_;
  sim::FocusControllerSim sim_;
  IOEngine engine_;
  std::unique_ptr<FocusControlOverSerial> focus_;
};
