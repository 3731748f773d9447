/*
 * Turns updates of an input point into callback calls and listener notifications.
 */
#include "fieldio/DigitalIn.h"

#include "fieldio/IOEngine.h"

// callback_ is declared before handle_, whose initialiser tests it to choose the observer.
DigitalIn::DigitalIn(IOEngine& engine, std::string_view name, std::string_view path,
                     Callback callback)
    : engine_(&engine), callback_(std::move(callback)),
      handle_(engine.InstallIOModule(name, path, callback_ ? this : nullptr)) {
  (void)engine_->GetDigital(handle_);
}

void DigitalIn::Update() {
  if (callback_) callback_(engine_->GetDigital(handle_) ? 1 : 0);
  Notify();
}
