// ADConverterProxy: the guard through which the machine and automations hold a channel of
// a 1-Wire A/D converter; made and owned by IOEngine with the converter, which it does
// not own. Forwards like TempSensorProxy: CheckLevel is 0 while the converter is not
// active. No state, no lock.
#pragma once
#include <string>
#include "fieldio/ADConverterInterface.h"

class ADConverterProxy final : public ADConverterInterface {
 public:
  // REQUIRES: converter is not null and outlives the proxy.
  explicit ADConverterProxy(ADConverterInterface* converter) : converter_(converter) {}
  ~ADConverterProxy() = default;

  float GetValue() override { return converter_->GetValue(); }
  bool GetIsActive() override { return converter_->GetIsActive(); }
  std::string GetName() override { return converter_->GetName(); }
  int CheckLevel() override { return converter_->GetIsActive() ? converter_->CheckLevel() : 0; }
  int GetMessageLevel() override { return converter_->GetMessageLevel(); }

  ADConverterInterface* GetConverter() const { return converter_; }

 private:
  ADConverterInterface* converter_;
};
