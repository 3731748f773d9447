/*
 * Passes output levels to the engine and keeps a copy of the last one.
 */
#include "fieldio/DigitalOut.h"

#include "fieldio/IOEngine.h"

// handle_ is declared before level_, whose initial read needs it.
DigitalOut::DigitalOut(IOEngine& engine, std::string_view name, std::string_view path)
    : engine_(&engine), handle_(engine.InstallIOModule(name, path, nullptr)),
      level_(engine.GetDigital(handle_)) {}

void DigitalOut::Set(bool level) {
  level_ = level;
  engine_->SetDigital(handle_, level);
}

bool DigitalOut::Get() {
  const bool level = engine_->GetDigital(handle_);
  level_ = level;
  return level;
}
