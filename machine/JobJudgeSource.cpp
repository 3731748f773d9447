#include "machine/JobJudgeSource.h"

#include <limits>

#include "heads/judges/JobJudgeSCR.h"

JobJudgeSource::JobJudgeSource(JobJudgeSCR& judge, std::vector<JobJudgeHeadInterface*> heads)
    : judge_(judge), heads_(std::move(heads)) {}

bool JobJudgeSource::RegisterJobList(const JobList& list) {
  // A cancel of the previous run may have emptied the head list.
  judge_.ResetHeadList();
  for (JobJudgeHeadInterface* head : heads_)
    if (head != nullptr) judge_.RegisterHead(head);
  return judge_.RegisterJobList(list);
}

std::vector<int32_t> JobJudgeSource::JobsOutOfReach() { return judge_.GetJobsOutOfReach(); }

// The judge counts passes in a byte.
bool JobJudgeSource::GetJobForHead(int head, int pass, EXPOSUREJOBSTRUCT& out) {
  if (pass < 0 || pass > std::numeric_limits<uint8_t>::max()) return false;
  return judge_.GetJobForHead(head, static_cast<uint8_t>(pass), out, false);
}

int32_t JobJudgeSource::GetHeadsToUse(int pass) {
  if (pass < 0 || pass > std::numeric_limits<uint8_t>::max()) return 0;
  return judge_.GetHeadsToUse(static_cast<uint8_t>(pass), false);
}

uint32_t JobJudgeSource::GetResolutionDpi() { return judge_.GetDpiY(); }

void JobJudgeSource::Reset() {
  judge_.ResetHeadList();
  judge_.Reset();
}
