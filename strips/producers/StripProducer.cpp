#include "strips/producers/StripProducer.h"

#include <algorithm>
#include <cctype>

#include "app/Error.h"
#include "app/LanguageDll.h"
#include "app/RegistryAccess.h"
#include "platform/LastError.h"
#include "platform/StringFormat.h"
#include "strips/MemoryManager.h"
#include "strips/producers/SBXProducerSCR.h"
#include "strips/producers/SDFProducerSCR.h"
#include "strips/producers/TIFProducerSCR.h"

namespace {

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

}  // namespace

StripProducer::StripProducer(MemoryManager& memory) : memory_(memory) {
  SetFactory(".SBX", {[](int32_t headId, const std::array<EXPOSUREJOBSTRUCT, 2>& jobs, const ProducerSCR::Fifos& fifos,
                         MemoryManager& manager) -> std::unique_ptr<ProducerSCR> {
                        return std::make_unique<SBXProducerSCR>(headId, fifos, jobs[headId & 1], manager);
                      },
                      false});
  SetFactory(".SDF", {[](int32_t headId, const std::array<EXPOSUREJOBSTRUCT, 2>& jobs, const ProducerSCR::Fifos& fifos,
                         MemoryManager& manager) -> std::unique_ptr<ProducerSCR> {
                        return std::make_unique<SDFProducerSCR>(headId, fifos, jobs[headId & 1], manager);
                      },
                      false});
  // Anything not entered is a TIFF job, which one producer may serve for both heads.
  SetFactory("", {[](int32_t headId, const std::array<EXPOSUREJOBSTRUCT, 2>& jobs, const ProducerSCR::Fifos& fifos,
                     MemoryManager& manager) -> std::unique_ptr<ProducerSCR> {
                    return std::make_unique<TIFProducerSCR>(headId, fifos, jobs, manager);
                  },
                  true});
}

StripProducer::~StripProducer() = default;

void StripProducer::SetFactory(const std::string& extension, Entry entry) {
  factories_[Upper(extension)] = std::move(entry);
}

const StripProducer::Entry* StripProducer::EntryFor(const std::string& fileName) const {
  // The last four characters; a shorter name matches no extension.
  std::string extension = fileName.size() >= 4 ? Upper(fileName.substr(fileName.size() - 4)) : std::string();
  auto it = extension.empty() ? factories_.end() : factories_.find(extension);
  if (it == factories_.end()) it = factories_.find("");
  return it == factories_.end() ? nullptr : &it->second;
}

bool StripProducer::RegisterExposureHead(int head, const EXPOSUREJOBSTRUCT& headJob, DataStripFifo* fifo) {
  if (head != 0 && head != 1)
    throw Error(Error::FATAL, 2029, -1,
                "StripProducer: Failed to register ExposureHead (Invalid HEADID %i). Initialization of StripProducer "
                "aborted.",
                head);
  headFifo[head] = fifo;
  job[head] = headJob;
  return true;
}

int32_t StripProducer::StartProducer(std::array<platform::Waitable*, 2>& ends) {
  const std::string key = std::string(kRegistryRootKey) + "Heads\\";
  RegistryAccess registry;
  uint32_t single = 0;
  if (!registry.ReadDword(key, "UseSingleProducer[bool]", single, true)) {
    single = 0;
    registry.WriteDword(key, "UseSingleProducer[bool]", 0);
    Error(1109, key + "UseSingleProducer[bool]", Error::WARNING);
  }
  useSingleProducer = single != 0;
  if (headFifo[0] == nullptr || headFifo[1] == nullptr || job[0].GetFileName() != job[1].GetFileName())
    useSingleProducer = false;

  const ProducerSCR::Fifos fifos = {headFifo[0], headFifo[1]};
  int32_t started = 0;
  for (int i = 0; i < 2; ++i) {
    if (running[i].load()) throw Error(804, -1, "", Error::FATAL);
    if (headFifo[i] == nullptr) continue;
    if (producer[i].load() != nullptr) throw Error(805, -1, "Failed to delete previous producer", Error::FATAL);
    const Entry* entry = EntryFor(job[i].GetFileName());
    if (entry != nullptr && !entry->servesBothHeads) useSingleProducer = false;
    bool shared = false;
    if (entry != nullptr && entry->servesBothHeads && useSingleProducer && i == 1) {
      std::lock_guard guard(lock);  // head 0's thread may be deleting it
      if (ProducerSCR* first = producer[0].load()) {
        producer[1] = first;
        shared = true;
      }
    }
    if (shared) {
    } else if (entry != nullptr && entry->make) {
      const int32_t headId = entry->servesBothHeads && useSingleProducer ? ProducerSCR::kBothHeads : i;
      producer[i] = entry->make(headId, job, fifos, memory_).release();
      if (ProducerSCR* made = producer[i].load()) made->SetExposerDebugOptions(debugOptions_);
    }
    if (producer[i].load() == nullptr) throw Error(805, -1, "Failed to create producer", Error::FATAL);

    running[i] = true;
    endCode[i] = 0;
    ends[i] = nullptr;
    threads_[i].reset();
    startingHead = i;
    threads_[i] = std::make_unique<platform::Thread>(kThreadName, [this] { return ProducerThread(); });
    if (!threads_[i]->Started()) {
      std::lock_guard guard(lock);
      ProducerSCR* p = producer[i].exchange(nullptr);
      if (p != nullptr && producer[1 - i].load() != p) delete p;
      running[i] = false;
      throw Error(801, -1, "", Error::FATAL, platform::GetLastError());
    }
    const platform::WaitResult r = platform::WaitOne(startEvent, platform::kInfinite, true);
    if (r.status != platform::WaitStatus::Object)
      throw Error(801, -1, "Timeout while waiting for producer to start", Error::FATAL);
    ends[i] = &threads_[i]->EndEvent();
    ++started;
  }
  return started;
}

int StripProducer::ProducerThread() {
  const int32_t index = startingHead.load();
  startEvent.Set();
  int32_t code = 0;
  int exitCode = 0;
  bool otherException = false;
  ProducerSCR* own = producer[index].load();
  try {
    code = own->produce(index);
  } catch (const Error& error) {
    // A producer that could not produce is no success.
    code = error.GetCode();
  } catch (...) {
    platform::RethrowIfThreadExit();
    otherException = true;
  }
  {
    std::lock_guard guard(lock);
    ProducerSCR* p = producer[index].exchange(nullptr);
    if (p != nullptr && producer[1 - index].load() != p) delete p;
  }
  if (otherException) {
    Error(10001, -1, platform::StringPrintf("ProducerThread Error: %u", platform::GetLastError()), Error::FATAL);
    exitCode = 1;
  } else if (code != 0) {
    Error(806, -1,
          platform::StringPrintf("Errorcode: %d %s", code, LanguageDll::Instance().LoadText(code).c_str()),
          code == 2033 ? Error::WARNING : Error::FATAL);
  }
  endCode[index].store(otherException ? 10001 : code);
  // The last access: the machine may delete this object once every entry is clear.
  running[index].store(false);
  return exitCode;
}

bool StripProducer::StopProducers() {
  std::lock_guard guard(lock);
  if (useSingleProducer) {
    ProducerSCR* p = producer[0].load();
    if (p == nullptr) p = producer[1].load();
    if (p != nullptr) p->Stop();
  } else {
    for (int i = 0; i < 2; ++i) {
      ProducerSCR* p = producer[i].load();
      if (running[i].load() && p != nullptr) p->Stop();
    }
  }
  return running[0].load() || running[1].load();
}

bool StripProducer::IsIdle() { return !running[0].load() && !running[1].load(); }
