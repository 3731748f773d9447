#include "heads/Shutter.h"

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "app/ThreadHelpers.h"
#include "fieldio/DigitalOut.h"
#include "fieldio/IOEngine.h"
#include "heads/HeadSettings.h"
#include "platform/StringFormat.h"

Shutter::Shutter(IOEngine& io, const std::string& headPath, platform::DrivePacer* pacer)
    : io_(io),
      pacer_(pacer != nullptr ? *pacer : platform::DrivePacer::Default()),
      headPath_(headPath),
      counterKey_(std::string(kRegistryRootKey) + headPath + "Shutter\\"),
      output_(std::make_shared<DigitalOut>(io, "OpenShutter", headPath)),
      counter_(std::make_shared<std::atomic<uint32_t>>(0)) {
  const std::string common = std::string(kRegistryRootKey) + "Shutter\\";
  testLoops_ = ReadSettingDword(common, "TestLoops", 0, 702, Error::WARNING);
  testDelayMs_ = ReadSettingDword(common, "TestDelay[ms]", 500, 702, Error::WARNING);
  counter_->store(ReadSettingDword(counterKey_, "SwitchCounter", 0, 702, Error::WARNING));
  switchDelayMs_ = ReadSettingDword(counterKey_, "SwitchDelay[ms]", 200, 702, Error::WARNING);
  if (switchDelayMs_ > kMaxSwitchDelayMs) {
    Error(702,
          "Paramter for registry value \"" + counterKey_ + "SwitchDelay[ms]\" is too high. Maximum value is 1000[ms].",
          Error::FATAL);
    switchDelayMs_ = kMaxSwitchDelayMs;
  }
}

Shutter::~Shutter() {
  // The test ends first, so that the counter written here holds all of its toggles.
  StopTest();
  SaveCounter();
}

void Shutter::Open() {
  if (hold_) return;
  std::lock_guard lock(testMutex_);
  StopTestLocked();
  Switch(true);
}

void Shutter::Close(bool test) {
  if (hold_) return;
  std::lock_guard lock(testMutex_);
  StopTestLocked();
  if (!test || testLoops_ == 0) {
    Switch(false);
    return;
  }
  auto body = [output = output_, counter = counter_, loops = testLoops_, delay = testDelayMs_,
               pacer = &pacer_]() -> int {
    try {
      bool level = output->Get();
      for (uint32_t i = 0; i < loops; ++i) {
        counter->fetch_add(1);
        level = !level;
        output->Set(level);
        pacer->SleepMs(delay);
      }
    } catch (const Error&) {
      // Reported where it was raised.
    } catch (...) {
      const std::string what = platform::DescribeCurrentException();
      Error(10001, "SYSTEMERROR in \"Shutter::ShutterTestThread\": " + what, Error::FATAL);
    }
    return 0;
  };
  test_ = std::make_unique<platform::Thread>("ShutterTestThread", std::move(body));
  if (!test_->Started()) {
    test_.reset();
    throw Error(Error::FATAL, 401, -1, "Head %s: ShutterTestThread", headPath_.c_str());
  }
}

bool Shutter::IsClosed() { return !output_->Get(); }

bool Shutter::IsActive() { return io_.GetIsActive(output_->GetHandle()); }

void Shutter::StopTest() {
  std::lock_guard lock(testMutex_);
  StopTestLocked();
}

bool Shutter::IsTestRunning() const {
  std::lock_guard lock(testMutex_);
  return test_ && !test_->Ended();
}

void Shutter::StopTestLocked() {
  if (!test_) return;
  EndThread(test_, kTestJoinMs, 736, Error::FATAL);
}

void Shutter::SaveCounter() {
  bool saved = false;
  try {
    saved = RegistryAccess().WriteDword(counterKey_, "SwitchCounter", counter_->load());
  } catch (const Error&) {
  } catch (...) {
    platform::DescribeCurrentException();
  }
  if (!saved) Error(2029, "Exception while saving \"Switch Counter\" of the shutter.", Error::WARNING);
}

void Shutter::Switch(bool on) {
  if (output_->Get() != on) {
    counter_->fetch_add(1);
    SaveCounter();
  }
  output_->Set(on);
}
