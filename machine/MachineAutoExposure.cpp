// Machine: the automatic exposure start's entry points.
#include "app/Error.h"
#include "machine/Machine.h"

void Machine::AttachAutoExposureJobs(AutoExposureStart::Jobs jobs, platform::DrivePacer* pacer) {
  AutoExposureStart::Parts parts;
  parts.cover = parts_.cover;
  parts.lamps = &lamps_;
  parts.pacer = pacer;
  parts.requestedMode = [this] { return GetAutomationMode(); };
  parts.setStep = [this](int32_t step) { SetAutoExposureStartState(step); };
  parts.jobs = std::move(jobs);
  autoStart_.Attach(std::move(parts));
}

void Machine::StartAutoExposure() {
  if (autoStart_.Get() == nullptr) {
    Error(512, "Unable to start \"Automatic - Exposure - Start\".", Error::FATAL);
    return;
  }
  autoStart_.Get()->Start();
}

void Machine::StopAutoExposure() {
  if (autoStart_.Get() != nullptr) autoStart_.Get()->Stop();
}

int32_t Machine::GetAutoStartState() {
  return autoStart_.Get() != nullptr ? autoStart_.Get()->GetState() : AutoExposureStart::kOff;
}
