// DeployerChannels: what joins a scrolling head's deployer thread to the rest of the head:
// the four actor FIFOs ("Trigger", "Projector", "XYDrive", "Focus", in this index order)
// into which the deployer hands its strips and from which the head's hardware APIs read
// them, and the head's four named auto-reset events: hHWReady (set by the exposure watch),
// hConsumerReady (the deployer's job ended), hStartConsumer (a job for the deployer) and
// hShutDownReq (the deployer's end).
//
// The head makes the FIFOs and then the events in its constructor, on the machine's
// thread, before its deployer starts; they stay until the head goes, after its deployer
// has ended. The FIFOs and events lock for themselves, so any thread of the head may use
// them; nothing here changes after construction.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include "platform/Event.h"
#include "strips/RealFifoBufferForExposureStrips.h"

class DeployerChannels {
 public:
  enum Fifo { kTrigger, kProjector, kXYDrive, kFocus };
  enum EventIndex { kHWReady, kConsumerReady, kStartConsumer, kShutDownReq };

  DeployerChannels() = default;
  DeployerChannels(const DeployerChannels&) = delete;
  DeployerChannels& operator=(const DeployerChannels&) = delete;

  // The four FIFOs of capacity strips each, named key (the head's key name) + FIFO name.
  void MakeFifos(int32_t capacity, const std::string& key);
  // The four events, named "ScrollingExposureHead/<event>/" + MakeUniqueName(head), made in
  // the order of EventIndex (each takes the next running number).
  void MakeEvents(int head);

  // REQUIRES: MakeFifos; 0 <= index < 4, otherwise throws std::out_of_range.
  RealFifoBufferForExposureStrips& ActorFifo(int index) { return *actorFifos_.at(static_cast<size_t>(index)); }
  // REQUIRES: MakeEvents.
  platform::Event& HwReadyEvent() { return *hHWReady_; }
  platform::Event& ConsumerReadyEvent() { return *hConsumerReady_; }
  platform::Event& StartConsumerEvent() { return *hStartConsumer_; }
  platform::Event& ShutDownEvent() { return *hShutDownReq_; }
  const std::string& EventName(int index) const { return eventNames_.at(static_cast<size_t>(index)); }

 private:
  std::array<std::unique_ptr<RealFifoBufferForExposureStrips>, 4> actorFifos_;
  std::shared_ptr<platform::Event> hHWReady_, hConsumerReady_, hStartConsumer_, hShutDownReq_;
  std::array<std::string, 4> eventNames_;
};
