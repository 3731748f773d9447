#include "sim/trigger/SimCard.h"

#include <stdexcept>

namespace sim::trigger {

namespace {

// One open handle onto a card; keeps the card alive.
class SimCardHandle final : public platform::KernelDevice {
 public:
  SimCardHandle(std::shared_ptr<SimCardCore> core, std::string name) : core_(std::move(core)), name_(std::move(name)) {}

 protected:
  uint32_t DoIoControl(uint32_t code, std::span<const std::byte> in, std::span<std::byte> out,
                       uint32_t& bytesReturned) override {
    return core_->IoControl(name_, code, in, out, bytesReturned);
  }
  uint32_t DoReadAt(uint64_t byteOffset, std::span<std::byte> buffer, uint32_t& bytesRead) override {
    return core_->Read(name_, byteOffset, buffer, bytesRead);
  }
  uint32_t DoWriteAt(uint64_t byteOffset, std::span<const std::byte> buffer, uint32_t& bytesWritten) override {
    return core_->Write(name_, byteOffset, buffer, bytesWritten);
  }

 private:
  std::shared_ptr<SimCardCore> core_;
  std::string name_;
};

}  // namespace

SimCard::SimCard(std::shared_ptr<SimCardCore> core, const std::string& name) : core_(std::move(core)) {
  std::shared_ptr<SimCardCore> shared = core_;
  registration_ = std::make_unique<platform::KernelDeviceRegistration>(
      name, [shared, name](uint32_t& error) -> std::unique_ptr<platform::KernelDevice> {
        error = shared->Open(name);
        if (error != 0) return nullptr;
        return std::make_unique<SimCardHandle>(shared, name);
      });
  if (!registration_->Registered()) throw std::logic_error("simulated card: device name taken: " + name);
}

SimCard::~SimCard() = default;

void SimCard::InjectFailure(Request request, int count, uint32_t error) { core_->InjectFailure(request, count, error); }
void SimCard::ClearFailures() { core_->ClearFailures(); }
std::vector<RequestRecord> SimCard::Requests() const { return core_->Requests(); }

std::vector<RequestRecord> SimCard::Requests(Request request) const {
  std::vector<RequestRecord> some;
  for (const RequestRecord& r : core_->Requests())
    if (r.request == request) some.push_back(r);
  return some;
}

void SimCard::ClearRequests() { core_->ClearRequests(); }
void SimCard::SetClockRate(double hz) { core_->SetClockRate(hz); }
void SimCard::SetCounter(uint32_t value) { core_->SetCounter(value); }
void SimCard::FillMemory(uint32_t word) { core_->FillMemory(word); }
std::vector<uint32_t> SimCard::Memory(uint32_t wordIndex, uint32_t count) const {
  return core_->Memory(wordIndex, count);
}

int SimCard::EngineCount() const { return core_->EngineCount(); }
std::mutex& SimCard::Lock() const { return core_->Lock(); }
CardEngine& SimCard::Engine(int index) { return core_->Engine(index); }

void SimCard::SetDebugFlags(int engine, uint32_t bits) {
  std::lock_guard<std::mutex> g(core_->Lock());
  core_->Engine(engine).SetDebugFlags(bits);
}

uint64_t SimCard::Starvations(int engine) const {
  std::lock_guard<std::mutex> g(core_->Lock());
  return core_->Engine(engine).Starvations();
}

std::vector<OutputEdge> SimCard::Edges(int engine) const {
  std::lock_guard<std::mutex> g(core_->Lock());
  const std::deque<OutputEdge>& edges = core_->Engine(engine).Edges();
  return std::vector<OutputEdge>(edges.begin(), edges.end());
}

void SimCard::LimitRecords(size_t requests, size_t edges) {
  core_->SetRequestLimit(requests);
  std::lock_guard<std::mutex> g(core_->Lock());
  for (int e = 0; e < core_->EngineCount(); ++e) core_->Engine(e).SetEdgeLimit(edges);
}

void SimCard::ClearEdges(int engine) {
  std::lock_guard<std::mutex> g(core_->Lock());
  core_->Engine(engine).ClearEdges();
}

uint32_t SimCard::CommandPointer(int engine) const {
  std::lock_guard<std::mutex> g(core_->Lock());
  return core_->Engine(engine).CommandPointer();
}

uint32_t SimCard::DebugPointer(int engine) const {
  std::lock_guard<std::mutex> g(core_->Lock());
  return core_->Engine(engine).DebugPointer();
}

}  // namespace sim::trigger
