#include "heads/DeployerChannels.h"

#include "app/ThreadHelpers.h"

namespace {

const char* kFifoNames[4] = {"Trigger", "Projector", "XYDrive", "Focus"};
const char* kEventNames[4] = {"hHWReady", "hConsumerReady", "hStartConsumer", "hShutDownReq"};

}  // namespace

void DeployerChannels::MakeFifos(int32_t capacity, const std::string& key) {
  for (size_t i = 0; i < 4; ++i)
    actorFifos_[i] = std::make_unique<RealFifoBufferForExposureStrips>(capacity, key + kFifoNames[i]);
}

void DeployerChannels::MakeEvents(int head) {
  std::shared_ptr<platform::Event>* events[4] = {&hHWReady_, &hConsumerReady_, &hStartConsumer_, &hShutDownReq_};
  for (size_t i = 0; i < 4; ++i) {
    eventNames_[i] = std::string("ScrollingExposureHead/") + kEventNames[i] + "/" + MakeUniqueName(head);
    *events[i] = std::make_shared<platform::Event>(platform::Event::Reset::Auto, false, eventNames_[i]);
  }
}
