// The exposure thread's parts bound to what the machine's construction built.
#include <algorithm>

#include "heads/ScrollingExposureHead.h"
#include "heads/judges/ImageJudge.h"
#include "heads/judges/JobJudgeSCR.h"
#include "heads/judges/SetPosJudge.h"
#include "machine/Flatbed.h"
#include "machine/Machine.h"
#include "machine/MachineBuild.h"

namespace {
constexpr int32_t kJudgeOtherHeads = 1;
// Records of finished jobs kept: nothing reads older ones, the status counts them all.
constexpr size_t kKeptExposedJobs = 256;
}  // namespace

void MachineExposure::AttachExposurePartsFromBuild() {
  if (!machine_.build_) return;
  MachineBuild& b = *machine_.build_;
  if (machine_.exposing_.load()) return;  // the running thread keeps what it has
  if (b.options.memory == nullptr && !b.memory) b.memory = std::make_unique<MemoryManager>();
  MemoryManager& memory = b.options.memory != nullptr ? *b.options.memory : *b.memory;
  b.passHeads.clear();
  b.jobSource.reset();
  b.stripProduction = std::make_unique<StripProduction>(memory, b.settings.stripElementsToBuffer,
                                                        b.settings.stripBufferSize, b.options.configureProducer);

  ExposureThreadParts parts;
  std::vector<JobJudgeHeadInterface*> judged;
  for (auto& head : b.heads) {
    if (!head) continue;
    b.passHeads.push_back(std::make_unique<ScrollingPassHead>(*head, *b.stripProduction));
    parts.heads.push_back(b.passHeads.back().get());
    judged.push_back(head.get());
  }
  b.jobSource = std::make_unique<JobJudgeSource>(*b.jobJudge, std::move(judged));
  parts.jobs = b.jobSource.get();
  parts.production = b.stripProduction.get();
  parts.jobList = &b.currentJobs;
  parts.jobStates = &b.jobStates;
  b.exposedJobs.LimitRecords(kKeptExposedJobs);
  parts.exposedJobs = &b.exposedJobs;
  parts.pacer = b.pacer;
  Flatbed* flatbed = b.flatbed.get();
  parts.plateTemperature = [flatbed] { return flatbed->GetPlateTemperature(); };
  // The head may start where it stands when its outer Y limit at its X is free.
  parts.drivingAreaFree = [&b](int index) {
    ScrollingExposureHead* head = b.heads[static_cast<size_t>(index)].get();
    if (head == nullptr) return true;
    int32_t x = 0;
    int32_t y = 0;
    head->GetMotorPosition(x, y, true);
    const RECT area = head->GetDrivingArea();
    x = std::clamp(x, std::min(area.left, area.right), std::max(area.left, area.right));
    y = index == 0 ? area.bottom : area.top;
    return head->CheckPosition(x, y, kJudgeOtherHeads);
  };
  parts.positionHeadsForMode = [this](int32_t mode) { machine_.PositionHeadsForMode(mode); };
  parts.resetImageJudge = [&b] { b.imageJudge.ResetEvents(); };
  parts.exposerModeOff = [&b] { b.setPosJudge.SetExposerMode(false); };
  parts.stripBufferSize = b.settings.stripBufferSize;
  parts.simulateExposure = b.settings.simulateExposure;
  parts.simulationTimeSec = b.settings.simulationExposureTimeSec;
  parts.moveToNestAfterEveryExposure = b.settings.moveToNestAfterEveryExposure;
  parts.simulateAutomation = b.settings.simulateAutomation;
  parts.preBumpActive = b.settings.preBumpActive;
  machine_.errors_.SetAutomaticErrorHandling(b.settings.automaticErrorHandling);
  AttachExposureParts(std::move(parts));
}

JobList& MachineExposure::ExposedJobList() { return machine_.build_->exposedJobs; }

MemoryManager* MachineExposure::GetStripMemory() const {
  if (!machine_.build_ || !machine_.build_->stripProduction) return nullptr;
  return machine_.build_->options.memory != nullptr ? machine_.build_->options.memory : machine_.build_->memory.get();
}
