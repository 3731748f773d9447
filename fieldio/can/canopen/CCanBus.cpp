/*
 * Keeps the whole state of the channel in one Core, held through shared pointers by the bus, the
 * receive thread and the services, so whichever lives longest keeps it valid. Sends go from a
 * service straight through Core::Send to the transport and move the error counter that getState
 * reads. Received frames go the other way: ReceiveLoop takes them from the transport and Dispatch
 * calls the services registered for the identifier. Sending and listening have separate locks, so
 * registering a service does not hold up a send.
 */
#include "fieldio/can/canopen/CCanBus.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "fieldio/can/canopen/CCanService.h"
#include "fieldio/can/canopen/SocketCanTransport.h"
#include "fieldio/can/canopen/UnixCanTransport.h"
#include "fieldio/can/canopen/VirtualCanBus.h"
#include "platform/Thread.h"

namespace {
constexpr int kTecFailure = 8;
constexpr int kTecPassive = 128;
constexpr int kTecBusOff = 256;
// The cap lies just above bus off: from 264, nine sent frames bring the counter to 255, back to
// error passive, however many frames failed before.
constexpr int kTecMax = 264;
}  // namespace

struct CCanBus::Core {
  // transport: held shared by every send, exclusively by close when it drops it.
  mutable std::shared_mutex transportMutex;
  std::shared_ptr<CanTransportInterface> transport;
  std::unique_ptr<platform::Thread> receiver;
  std::string description;
  std::string lastError;
  uint32_t bitrate = 0;
  std::atomic<int> tec{0};

  // listeners: dispatch holds it shared, listen and stopListening exclusively, so a
  // service that stopped listening is never called again.
  std::shared_mutex listenersMutex;
  std::multimap<uint32_t, CCanService*> listeners;

  // The shared lock lets several threads send at once, while close has to wait until the transport
  // call of each has returned. Results other than success and the transmit timeout leave the error
  // counter alone.
  CanError Send(const CanFrame& frame) {
    std::shared_lock lock(transportMutex);
    if (!transport) return CAN_ERR_NOT_OPEN;
    const CanError result = transport->Send(frame);
    if (result == CAN_OUTGOING_TX_TIMEOUT) {
      int t = tec.load();
      // Concurrent sends change the counter under a shared lock only, so the update is a
      // compare-and-swap. A failed exchange reloads t, and the new value is worked out again: 100
      // becomes 108, 260 becomes 264.
      while (!tec.compare_exchange_weak(t, std::min(t + kTecFailure, kTecMax))) {
      }
    } else if (result == CAN_OK) {
      int t = tec.load();
      // The test for t > 0 is repeated after each failed exchange, so the counter cannot drop
      // below 0.
      while (t > 0 && !tec.compare_exchange_weak(t, t - 1)) {
      }
    }
    return result;
  }

  // Handlers run with listenersMutex held, so a handler must not call listen or stopListening:
  // both want the same lock exclusively and would deadlock on this thread.
  void Dispatch(const CanFrame& frame) {
    if (frame.extended) return;  // CANopen uses 11-bit identifiers only
    std::shared_lock lock(listenersMutex);
    auto [first, last] = listeners.equal_range(frame.id);
    for (auto it = first; it != last; ++it) it->second->onFrame(frame);
  }
};

namespace {

// Values up to 1000 are taken as kbit/s: 500 becomes 500000, while 10000 is already bit/s and
// stays. 0 stays 0 and 499 becomes 499000; neither is in the table of rates.
uint32_t NormaliseBitrate(uint32_t bitrate) { return bitrate <= 1000 ? bitrate * 1000 : bitrate; }

// Both pointers are taken by value, so the loop can go on using them after close has dropped the
// transport or the CCanBus is gone.
int ReceiveLoop(std::shared_ptr<CCanBus::Core> core, std::shared_ptr<CanTransportInterface> transport) {
  for (;;) {
    const platform::WaitResult r = platform::WaitOne(transport->Readable(), platform::kInfinite, true);
    if (r.status == platform::WaitStatus::Failed) return 1;
    CanFrame frame;
    bool any = false;
    // One wake-up may stand for several frames, so the queue is emptied before the next wait.
    while (transport->TryReceive(frame)) {
      any = true;
      core->Dispatch(frame);
    }
    // A descriptor that polls readable without data (an error being reported) must not
    // spin this thread.
    if (!any) platform::SleepMs(5, true);
  }
}

}  // namespace

CCanBus::CCanBus() : core_(std::make_shared<Core>()) {}

CCanBus::~CCanBus() { close(); }

bool CCanBus::IsSupportedBitrate(uint32_t bitrate) {
  static constexpr uint32_t kRates[] = {10000, 20000, 50000, 100000, 125000, 250000, 500000, 800000, 1000000};
  const uint32_t b = NormaliseBitrate(bitrate);
  return std::find(std::begin(kRates), std::end(kRates), b) != std::end(kRates);
}

CanError CCanBus::create(const char* applicationName, uint32_t bitrate) {
  const std::string name = applicationName != nullptr ? applicationName : "";
  {
    // An early refusal that avoids opening a second channel. The lock is released while the
    // channel opens, so the other create checks again under the exclusive lock, and of two racing
    // calls only one wins.
    std::shared_lock lock(core_->transportMutex);
    if (core_->transport) return CAN_ERR_ALREADY_CREATED;
  }
  // Takes transportMutex itself, so it must be called without that lock held.
  auto fail = [&](CanError code, const std::string& why) {
    std::unique_lock lock(core_->transportMutex);
    core_->lastError = why;
    return code;
  };
  if (!IsSupportedBitrate(bitrate)) return fail(CAN_ERR_BITRATE, "bit rate " + std::to_string(bitrate));
  if (name.empty()) return fail(CAN_ERR_UNKNOWN_CHANNEL, "empty application name");

  std::unique_ptr<CanTransportInterface> transport;
  std::string error;
  // The result is a view into name, so each caller copies it into a string of its own.
  auto scheme = [&](const char* prefix) -> std::string_view {
    const size_t n = std::char_traits<char>::length(prefix);
    if (name.compare(0, n, prefix) == 0) return std::string_view(name).substr(n);
    return std::string_view();
  };
  if (name.rfind("virtual:", 0) == 0) {
    const std::string busName(scheme("virtual:"));
    if (busName.empty()) return fail(CAN_ERR_UNKNOWN_CHANNEL, "virtual bus without a name");
    transport = VirtualCanBus::Named(busName)->Attach("CCanBus");
  } else if (name.rfind("unix:", 0) == 0) {
    transport = UnixCanTransport::Open(std::string(scheme("unix:")), &error);
  } else if (name.rfind("socketcan:", 0) == 0) {
    transport = SocketCanTransport::Open(std::string(scheme("socketcan:")), &error);
  } else {
    transport = SocketCanTransport::Open("can0", &error);
  }
  if (!transport) return fail(CAN_ERR_TRANSPORT, error);
  return create(std::move(transport), bitrate);
}

CanError CCanBus::create(std::unique_ptr<CanTransportInterface> transport, uint32_t bitrate) {
  if (!transport) return CAN_ERR_PARAMETER;
  // Held to the end, so senders see either no transport or a channel that is completely set up.
  std::unique_lock lock(core_->transportMutex);
  if (core_->transport) return CAN_ERR_ALREADY_CREATED;
  if (!IsSupportedBitrate(bitrate)) {
    core_->lastError = "bit rate " + std::to_string(bitrate);
    return CAN_ERR_BITRATE;
  }
  std::shared_ptr<CanTransportInterface> shared(std::move(transport));
  core_->description = shared->Description();
  core_->bitrate = NormaliseBitrate(bitrate);
  core_->lastError.clear();
  core_->tec.store(0);
  // The thread gets its own references and not this. It may dispatch frames before create returns,
  // which works because Dispatch does not need transportMutex.
  core_->receiver = std::make_unique<platform::Thread>(
      "CanBusReceive", [core = core_, shared] { return ReceiveLoop(core, shared); },
      platform::Priority::AboveNormal);
  core_->transport = std::move(shared);
  return CAN_OK;
}

uint32_t CCanBus::getState() {
  {
    std::shared_lock lock(core_->transportMutex);
    if (!core_->transport) return kStateNotCreated;
  }
  const int tec = core_->tec.load();
  if (tec >= kTecBusOff) return kStateBusOff;
  if (tec >= kTecPassive) return kStateErrorPassive;
  return kStateErrorActive;
}

// Listeners stay registered, so services receive again after a later create. A second call finds
// no receiver and has nothing to join.
void CCanBus::close() {
  std::unique_ptr<platform::Thread> receiver;
  {
    std::unique_lock lock(core_->transportMutex);
    // The thread is moved out and joined after the lock is released; otherwise state queries and
    // sends would block for as long as the join takes.
    receiver = std::move(core_->receiver);
    // Sends fail from here on; the receive thread keeps its own reference.
    core_->transport.reset();
    core_->description.clear();
    core_->bitrate = 0;
  }
  if (receiver) {
    receiver->RequestExit();
    // A thread that does not end is let go: it holds the shared state it uses.
    receiver->Join(kCloseWaitMs);
  }
}

CanError CCanBus::send(const CanFrame& frame) { return core_->Send(frame); }

std::string CCanBus::channelDescription() const {
  std::shared_lock lock(core_->transportMutex);
  return core_->description;
}

std::string CCanBus::lastErrorText() const {
  std::shared_lock lock(core_->transportMutex);
  return core_->lastError;
}

uint32_t CCanBus::bitrate() const {
  std::shared_lock lock(core_->transportMutex);
  return core_->bitrate;
}

// CCanService lives here because it reaches into the bus's shared state.

CCanService::CCanService(CCanBus* bus) : core_(bus->core_) {}

// A class that overrides onFrame must call stopListening in its own destructor as well: when this
// one runs, the derived fields are already destroyed, and a frame arriving in between would find
// them gone.
CCanService::~CCanService() { stopListening(); }

CanError CCanService::send(const CanFrame& frame) { return core_->Send(frame); }

// One service may listen to several identifiers and several services to one. Registering the same
// pair twice makes the handler run twice for each frame.
void CCanService::listen(uint32_t cobId) {
  std::unique_lock lock(core_->listenersMutex);
  core_->listeners.emplace(cobId & CanFrame::kStandardMask, this);
}

// The map is ordered by identifier, so finding a service's entries takes a full pass. The
// exclusive lock waits for a dispatch in progress, so no handler of this service is running once
// this returns.
void CCanService::stopListening() {
  std::unique_lock lock(core_->listenersMutex);
  for (auto it = core_->listeners.begin(); it != core_->listeners.end();) {
    if (it->second == this)
      it = core_->listeners.erase(it);
    else
      ++it;
  }
}

// The default for services that only send, such as the NMT manager and the PDO producer.
void CCanService::onFrame(const CanFrame&) {}
