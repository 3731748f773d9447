#include "tests/support/FakeExposureHead.h"

FakeExposureHead::FakeExposureHead(int index, std::shared_ptr<CallLog> log)
    : FakeBase("Head" + std::to_string(index), std::move(log)),
      lightSource("Head" + std::to_string(index) + ".LightSource", SharedLog()) {}

void FakeExposureHead::SwitchHeadLogic(bool on) {
  Record("SwitchHeadLogic", on);
  headLogicOn = on;
  electronicsOn = on;
}

void FakeExposureHead::SwitchHeadElectronics(bool on) {
  Record("SwitchHeadElectronics", on);
  electronicsOn = on;
  if (!on) headLogicOn = false;
}

bool FakeExposureHead::IsHeadElectronicsOn() {
  MaybeThrow("IsHeadElectronicsOn");
  return electronicsOn;
}

bool FakeExposureHead::IsProjectorConnected() {
  MaybeThrow("IsProjectorConnected");
  return projectorConnected;
}

bool FakeExposureHead::GetAutoStartHeadLogic() { return autoStartHeadLogic; }

bool FakeExposureHead::GetLightSourceHold() { return lightSourceHold; }

void FakeExposureHead::SetLightSourceHold(bool on) {
  Record("SetLightSourceHold", on);
  lightSourceHold = on;
}

bool FakeExposureHead::GetShutterHold() { return shutterHold; }

void FakeExposureHead::SetShutterHold(bool on) {
  Record("SetShutterHold", on);
  shutterHold = on;
}

bool FakeExposureHead::IsMotorPowered() { return motorPowered; }

void FakeExposureHead::SetMotorPower(bool on) {
  Record("SetMotorPower", on);
  motorPowered = on;
}

void FakeExposureHead::ResetMotors() { Record("ResetMotors"); }

void FakeExposureHead::CloseShutter(int32_t a, int32_t b) { Record("CloseShutter", a, b); }

void FakeExposureHead::KeepPicture(const uint8_t* bits) {
  std::lock_guard<std::mutex> lock(pictureMutex_);
  if (bits == nullptr) {
    picture_.clear();
  } else {
    picture_.assign(bits, bits + kPictureBytes);
  }
}

void FakeExposureHead::ShowTestPic(const uint8_t* bits) {
  Record("ShowTestPic");
  KeepPicture(bits);
}

void FakeExposureHead::ShowTestPicForCamera(const uint8_t* bits) {
  Record("ShowTestPicForCamera");
  KeepPicture(bits);
}

void FakeExposureHead::CancelTestPicture() { Record("CancelTestPicture"); }

bool FakeExposureHead::CheckPosition(int32_t positionId, int32_t flag) {
  Record("CheckPosition", positionId, flag);
  return checkPositionResult;
}

std::vector<uint8_t> FakeExposureHead::LastPicture() const {
  std::lock_guard<std::mutex> lock(pictureMutex_);
  return picture_;
}

void FakeExposureHead::FocusCommand(int32_t command, int32_t value) { Record("FocusCommand", command, value); }
void FakeExposureHead::HeadCommand(int32_t command, int32_t value) { Record("HeadCommand", command, value); }

void FakeExposureHead::SetAxisPower(int32_t axis, bool on) {
  Record("SetAxisPower", axis, on);
  if (!on) motorPowered = false;
}
