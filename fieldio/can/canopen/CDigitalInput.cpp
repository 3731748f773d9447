#include "fieldio/can/canopen/CDigitalInput.h"

CDigitalInput::CDigitalInput(CCanPdoConsumer* consumer) : consumer_(consumer) {}

bool CDigitalInput::isSet(uint32_t bit) const {
  if (consumer_ == nullptr || bit >= 64) return false;
  return (consumer_->image() >> bit) & 1;
}
