/*
 * Opens the CAN bus from registry settings, makes node objects on demand and takes everything down
 * in order of dependence. A getter takes the lock, lets its Ensure method fill an empty slot of
 * the node table from the registry, and returns a raw pointer to an object the table still owns.
 * The Ensure methods take no lock themselves and rely on the caller's. They need the open bus, so
 * the getters yield null until Init has opened it. Callers must not use a pointer they were given
 * after Shutdown.
 */
#include "fieldio/can/CanBusManager.h"

#include <new>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "app/ThreadHelpers.h"
#include "fieldio/can/CanDigitalOut.h"
#include "fieldio/can/canopen/CCanBus.h"
#include "fieldio/can/canopen/CCanNmtManager.h"
#include "fieldio/can/canopen/CCanPdoConsumer.h"
#include "fieldio/can/canopen/CCanPdoProducer.h"
#include "fieldio/can/canopen/CCanSdoClient.h"
#include "fieldio/can/canopen/CDigitalBackplane.h"
#include "fieldio/can/canopen/CDigitalInput.h"
#include "fieldio/can/canopen/CDigitalOutput.h"

// The input view is built on the consumer's raw pointer. Members are destroyed in reverse order of
// declaration, so the view goes first; keep this order.
struct CanBusManager::InputPdo {
  std::unique_ptr<CCanPdoConsumer> consumer;
  std::unique_ptr<CDigitalInput> input;
};

// Same rule as InputPdo: the producer is declared first so that it outlives the output view that
// points to it.
struct CanBusManager::OutputPdo {
  std::unique_ptr<CCanPdoProducer> producer;
  std::unique_ptr<CDigitalOutput> output;
};

// The arrays count from 0 while callers count from 1, so PDO 7 sits in slot 6. An empty slot means
// not yet made, or its setting was missing.
struct CanBusManager::NodeRecord {
  std::array<std::unique_ptr<InputPdo>, kPdosPerDirection> inputPdos;
  std::array<std::unique_ptr<OutputPdo>, kPdosPerDirection> outputPdos;
  std::array<std::unique_ptr<CCanSdoClient>, kSdoClientsPerNode> sdoClients;
};

namespace {

// A DWORD setting; missing: the default is written back.
uint32_t Setting(RegistryAccess& registry, const char* name, uint32_t def) {
  uint32_t value = def;
  if (!registry.ReadDword(CanBusManager::kCanKey, name, value, true)) {
    // Set again so that the result is the default even if the failed read changed value.
    value = def;
    registry.WriteDword(CanBusManager::kCanKey, name, def);
  }
  return value;
}

}  // namespace

CanBusManager& CanBusManager::GetInstance() {
  // Built on the first call and destroyed at process exit, where the destructor runs Shutdown if
  // nobody did before.
  static CanBusManager instance;
  return instance;
}

CanBusManager::CanBusManager() {
  RegistryAccess registry;
  heartbeatActive_ = Setting(registry, "HeartbeatActive[bool]", 0) != 0;
  stresstestActive_ = Setting(registry, "StresstestActive[bool]", 0) != 0;
  // The cast keeps the low byte: a stored 261 becomes node 5.
  heartbeatNode_ = static_cast<uint8_t>(Setting(registry, "HeartbeatNode", 5));
  heartbeatBit_ = static_cast<uint8_t>(Setting(registry, "HeartbeatBit", 0));
  heartbeatInterval_ = Setting(registry, "HeartbeatInterval[ms]", 1000);
}

CanBusManager::~CanBusManager() { Shutdown(); }

// For node 5 this gives the CAN key followed by "\Node5", without a trailing backslash; the PDO
// readers append their own subkey.
std::string CanBusManager::NodeKey(int node) {
  return std::string(kCanKey) + "\\Node" + std::to_string(node);
}

// Everything is built in locals and moved into the members only after the last step succeeded. A
// failed Init therefore leaves bus_ null, and a later call can try again.
bool CanBusManager::Init() {
  std::lock_guard lock(mutex_);
  if (bus_) return true;
  RegistryAccess registry;
  std::string applicationName;
  if (!registry.ReadString(kCanKey, "ApplicationName", applicationName, true)) return true;
  uint32_t bitrate = 0;
  // Thrown outside the try block on purpose: inside it, the catch-all below would turn it into a
  // plain false.
  if (!registry.ReadDword(kCanKey, "Bitrate", bitrate, false)) throw Error(203, "CAN Bus Bitrate", Error::FATAL);

  try {
    auto bus = std::make_unique<CCanBus>();
    const CanError created = bus->create(applicationName.c_str(), bitrate);
    if (created != CAN_OK) {
      Error(Error::DEBUG, 2029, -1, "CAN bus \"%s\" at %u: %s (%s)", applicationName.c_str(), bitrate,
            GetCanErrorString(created), bus->lastErrorText().c_str());
      Error(208, "CAN Bus Object not created", Error::FATAL);
      return false;
    }
    const uint32_t state = bus->getState();
    // An error-passive controller still takes part in bus traffic, so it is accepted; any other
    // state fails the Init.
    if (state != CCanBus::kStateErrorActive && state != CCanBus::kStateErrorPassive) {
      Error(208, "CAN Bus Object not initialized", Error::FATAL);
      return false;
    }
    auto nmt = std::make_unique<CCanNmtManager>(bus.get(), 0);
    // Node objects hold a pointer to the bus they were made with, so none may carry over to a new
    // one.
    for (auto& node : nodes_) node.reset();
    bus_ = std::move(bus);
    nmtManager_ = std::move(nmt);
    return true;
  } catch (const std::bad_alloc&) {
    Error(208, "No memory for CAN Bus Object", Error::FATAL);
    nmtManager_.reset();
    bus_.reset();
    return false;
  } catch (...) {
    const std::string what = platform::DescribeCurrentException();
    Error(208, "CAN Bus Object not initialized: " + what, Error::FATAL);
    nmtManager_.reset();
    bus_.reset();
    return false;
  }
}

bool CanBusManager::IsInitialized() const {
  std::lock_guard lock(mutex_);
  return bus_ != nullptr;
}

CCanBus* CanBusManager::GetBus() const {
  std::lock_guard lock(mutex_);
  return bus_.get();
}

bool CanBusManager::HeartbeatRunning() const {
  std::lock_guard lock(mutex_);
  return heartbeatThread_ && !heartbeatThread_->Ended();
}

// Node 0 addresses all nodes in CANopen. A failed start command is only a warning, and the
// heartbeat is still tried.
void CanBusManager::Start() {
  std::lock_guard lock(mutex_);
  if (!nmtManager_) return;
  const CanError rc = nmtManager_->startNode(0);
  if (rc != CAN_OK)
    Error(Error::WARNING, 2029, -1, "CAN: starting the nodes failed: %s", GetCanErrorString(rc));
  // Tests for the thread object, not for a running thread: a heartbeat that ended through an
  // exception is not started again. If StartHeartbeat refused, the pointer is still null and the
  // next Start tries again.
  if (heartbeatActive_ && !heartbeatThread_) StartHeartbeat();
}

// Called by Start with the lock held. The getters used here lock again, which works only because
// mutex_ is recursive.
bool CanBusManager::StartHeartbeat() {
  const int node = heartbeatNode_;
  const int bitNumber = heartbeatBit_;
  CDigitalOutput* output = GetDigitalOutput(node, 1);
  if (output == nullptr) {
    Error(Error::FATAL, 203, -1,
          "CAN heartbeat not started: node %d has no output PDO 1 (\"CAN\\Node%d\\rxPdo1\\id\")", node, node);
    return false;
  }
  // The test for less than 1 comes first, so the cast never sees a negative number. With a PDO of
  // 16 bits, 16 passes and 17 is refused.
  if (bitNumber < 1 || static_cast<uint32_t>(bitNumber) > output->bitCount()) {
    Error(Error::FATAL, 203, -1,
          "CAN heartbeat not started: \"HeartbeatBit\" %d addresses no bit of the output PDO (bits count from 1 to %u)",
          bitNumber, output->bitCount());
    return false;
  }
  // Null when the stress test is off or the client's settings are missing; the heartbeat then runs
  // without the extra SDO traffic.
  CCanSdoClient* sdo = stresstestActive_ ? GetSdoClient(node, 1) : nullptr;
  const int64_t interval = heartbeatInterval_ < kMinHeartbeatIntervalMs ? kMinHeartbeatIntervalMs : heartbeatInterval_;
  // The thread gets copies of what it needs and never touches the manager or its lock. That lets
  // Shutdown wait for it while holding mutex_.
  heartbeatThread_ = std::make_unique<platform::Thread>("CanHeartbeat", [output, bitNumber, sdo, interval] {
    try {
      CanDigitalOut heartbeat(output, bitNumber, false);
      bool level = true;
      for (;;) {
        // Sleeping comes first, so the first write of 1 follows one interval after the start. At
        // 1000 ms the bit is 1 for about a second, then 0 for about a second.
        platform::SleepMs(interval, true);
        if (sdo != nullptr) {
          uint32_t discarded = 0;
          // The fetch only puts load on the bus: neither the value nor the result is looked at,
          // and a failed fetch does not stop the toggling.
          sdo->fetch(0x03E8, 0, discarded);
        }
        heartbeat.Set(level ? 1 : 0);
        level = !level;
      }
    } catch (...) {
      const std::string what = platform::DescribeCurrentException();
      Error(10001, "SYSTEMERROR in CanBusManager::HeartbeatThread: " + what, Error::FATAL);
      return 1;
    }
  });
  return true;
}

// The table has kMaxNode + 1 slots so that the node number is the index; slot 0 stays empty. The
// record is made even if the settings of the requested object then turn out to be missing.
bool CanBusManager::EnsureNode(int node) {
  if (!bus_ || node < 1 || node > kMaxNode) return false;
  if (!nodes_[static_cast<size_t>(node)]) nodes_[static_cast<size_t>(node)] = std::make_unique<NodeRecord>();
  return true;
}

// Both identifiers must be present. If one is missing the slot stays empty, so the next request
// reads the registry again and finds a setting added meanwhile.
bool CanBusManager::EnsureSdoClient(int node, int i) {
  if (!EnsureNode(node) || i < 1 || i > kSdoClientsPerNode) return false;
  auto& slot = nodes_[static_cast<size_t>(node)]->sdoClients[static_cast<size_t>(i - 1)];
  if (slot) return true;
  RegistryAccess registry;
  uint32_t rx = 0, tx = 0;
  const std::string key = NodeKey(node);
  if (!registry.ReadDword(key, "rxSdo" + std::to_string(i), rx, true) ||
      !registry.ReadDword(key, "txSdo" + std::to_string(i), tx, true))
    return false;
  slot = std::make_unique<CCanSdoClient>(bus_.get(), static_cast<uint16_t>(rx), static_cast<uint16_t>(tx), 0,
                                         kSdoTimeoutMs);
  return true;
}

bool CanBusManager::EnsureInputPdo(int node, int i) {
  if (!EnsureNode(node) || i < 1 || i > kPdosPerDirection) return false;
  auto& slot = nodes_[static_cast<size_t>(node)]->inputPdos[static_cast<size_t>(i - 1)];
  if (slot) return true;
  RegistryAccess registry;
  uint32_t id = 0;
  // For node 3 and i = 2 the id comes from "CAN\Node3\txPdo2\". The node transmits what this
  // program consumes, hence tx for an input.
  if (!registry.ReadDword(NodeKey(node) + "\\txPdo" + std::to_string(i) + "\\", "id", id, true)) return false;
  auto pdo = std::make_unique<InputPdo>();
  // The cast keeps the low 16 bits: 0x10181 becomes 0x0181.
  pdo->consumer = std::make_unique<CCanPdoConsumer>(bus_.get(), static_cast<uint16_t>(id), 0);
  pdo->input = std::make_unique<CDigitalInput>(pdo->consumer.get());
  slot = std::move(pdo);
  return true;
}

// Mirror of EnsureInputPdo: the node's receive PDO is what this program produces.
bool CanBusManager::EnsureOutputPdo(int node, int i) {
  if (!EnsureNode(node) || i < 1 || i > kPdosPerDirection) return false;
  auto& slot = nodes_[static_cast<size_t>(node)]->outputPdos[static_cast<size_t>(i - 1)];
  if (slot) return true;
  RegistryAccess registry;
  uint32_t id = 0;
  if (!registry.ReadDword(NodeKey(node) + "\\rxPdo" + std::to_string(i) + "\\", "id", id, true)) return false;
  auto pdo = std::make_unique<OutputPdo>();
  pdo->producer = std::make_unique<CCanPdoProducer>(bus_.get(), static_cast<uint16_t>(id), 0);
  pdo->output = std::make_unique<CDigitalOutput>(pdo->producer.get(), 0, 0);
  slot = std::move(pdo);
  return true;
}

CCanSdoClient* CanBusManager::GetSdoClient(int node, int i) {
  std::lock_guard lock(mutex_);
  if (!EnsureSdoClient(node, i)) return nullptr;
  return nodes_[static_cast<size_t>(node)]->sdoClients[static_cast<size_t>(i - 1)].get();
}

CDigitalInput* CanBusManager::GetDigitalInput(int node, int i) {
  std::lock_guard lock(mutex_);
  if (!EnsureInputPdo(node, i)) return nullptr;
  return nodes_[static_cast<size_t>(node)]->inputPdos[static_cast<size_t>(i - 1)]->input.get();
}

CDigitalOutput* CanBusManager::GetDigitalOutput(int node, int i) {
  std::lock_guard lock(mutex_);
  if (!EnsureOutputPdo(node, i)) return nullptr;
  return nodes_[static_cast<size_t>(node)]->outputPdos[static_cast<size_t>(i - 1)]->output.get();
}

// The first successful call decides the node: after a call with 3, a call with 7 returns the
// backplane of node 3. When a PDO is missing, those already made stay in the table and nothing is
// stored here, so a later call can still succeed.
CDigitalBackplane* CanBusManager::GetDigitalBackplane(int node) {
  std::lock_guard lock(mutex_);
  if (backplane_) return backplane_.get();
  if (!EnsureOutputPdo(node, 1) || !EnsureOutputPdo(node, 2) || !EnsureInputPdo(node, 1) ||
      !EnsureInputPdo(node, 2))
    return nullptr;
  NodeRecord& r = *nodes_[static_cast<size_t>(node)];
  backplane_ = std::make_unique<CDigitalBackplane>(r.outputPdos[0]->producer.get(), r.outputPdos[1]->producer.get(),
                                                   r.inputPdos[0]->consumer.get(), r.inputPdos[1]->consumer.get());
  return backplane_.get();
}

void CanBusManager::Shutdown() {
  std::lock_guard lock(mutex_);
  // The heartbeat uses a node output and SDO client: it ends before they go.
  if (heartbeatThread_) {
    // A thread that outlasts the wait may still use its output and SDO client, so the node objects
    // are given up instead of deleted.
    if (!EndThread(heartbeatThread_, kHeartbeatJoinMs, 736, Error::FATAL)) leakNodes_ = true;
  }
  // Built on producers and consumers of the node table, so it goes before them.
  backplane_.reset();
  for (auto& record : nodes_) {
    if (!record) continue;
    if (leakNodes_) {
      (void)record.release();  // still in use by a thread that did not end
      continue;
    }
    for (auto& sdo : record->sdoClients) sdo.reset();
    for (auto& out : record->outputPdos) {
      if (!out) continue;
      // The view points to its producer and has to go first; the input side below keeps the same
      // order.
      out->output.reset();
      out->producer.reset();
      out.reset();
    }
    for (auto& in : record->inputPdos) {
      if (!in) continue;
      in->input.reset();
      in->consumer.reset();
      in.reset();
    }
    record.reset();
  }
  if (nmtManager_) {
    // Needs the open bus, so it comes before close; the NMT object also holds the bus pointer and
    // is deleted first.
    nmtManager_->enterPreOpMode(0);
    nmtManager_.reset();
  }
  if (bus_) {
    // Services keep the bus's shared state, so the bus object may go even while a
    // thread that did not end still holds some of them.
    bus_->close();
    bus_.reset();
  }
}
