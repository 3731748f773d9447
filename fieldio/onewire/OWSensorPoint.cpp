#include "fieldio/onewire/OWSensorPoint.h"

#include "app/Error.h"
#include "fieldio/ADConverterInterface.h"
#include "fieldio/TempSensorInterface.h"
#include "fieldio/onewire/OWPointReader.h"

template <class Interface>
bool OWSensorPoint<Interface>::ReadHead(OWPointReader& point) {
  key_ = point.Key();
  const bool active = point.Dword("IsActive[bool]") != 0;
  messageLevel_ = point.MessageLevel();
  return active;
}

template <class Interface>
void OWSensorPoint<Interface>::ReadIdentity(OWPointReader& point, const char* upper, const char* lower,
                                            const char* fallback) {
  name_ = point.Text("Name");
  rom_ = point.Rom("ID");
  upperLevel_ = point.Float(upper);
  lowerLevel_ = point.Float(lower);
  defaultValue_ = point.Float(fallback);
}

template <class Interface>
void OWSensorPoint<Interface>::Install(bool configuredActive, Finder find, const char* what, const char* trailer) {
  if (configuredActive && controller_ != nullptr) {
    try {
      (controller_->*find)(rom_, handle_);
    } catch (const Error&) {
      Error(Error::FATAL, 3201, -1, "Failed to install %s \"%s\", ID: 0x%02X %02X %02X %02X %02X %02X %02X %02X%s",
            what, name_.c_str(), rom_[0], rom_[1], rom_[2], rom_[3], rom_[4], rom_[5], rom_[6], rom_[7], trailer);
      throw;
    }
  }
  active_ = configuredActive && handle_ != -1;
}

template <class Interface>
bool OWSensorPoint<Interface>::ReadValues(std::array<float, OWLANController::kValueCount>& values) const {
  return controller_->GetVal(handle_, values);
}

template <class Interface>
int OWSensorPoint<Interface>::LevelOf(float value) const {
  if (value > upperLevel_) return 1;
  if (value < lowerLevel_) return -1;
  return 0;
}

template class OWSensorPoint<TempSensorInterface>;
template class OWSensorPoint<ADConverterInterface>;
