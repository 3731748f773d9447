#include "trigger_focus/TriggerAPI.h"

TriggerAPI::TriggerAPI(int headIndex, ExposureStripFifoInterface* stripFifo, std::shared_ptr<HwEventSet> events,
                       PosConvertInterface*, ExposerDebugOptionsInterface*, platform::DrivePacer*)
    : TriggerAPIInterface(HwType::Trigger, headIndex, stripFifo, std::move(events)) {}

TriggerAPI::~TriggerAPI() { EndThreads(); }
