// JobJudgeSource: the machine's job judge as the exposure thread's job allocation. A run
// registers the machine's heads anew, then the job list; the end of a run empties both.
//
// Threads: the machine's exposure thread (the judge's head lists lock themselves).
#pragma once
#include <vector>
#include "machine/ExposureSeams.h"

class JobJudgeHeadInterface;
class JobJudgeSCR;

class JobJudgeSource : public ExposureJobSource {
 public:
  // REQUIRES: judge and the heads outlive this object.
  JobJudgeSource(JobJudgeSCR& judge, std::vector<JobJudgeHeadInterface*> heads);

  bool RegisterJobList(const JobList& list) override;
  std::vector<int32_t> JobsOutOfReach() override;
  bool GetJobForHead(int head, int pass, EXPOSUREJOBSTRUCT& out) override;
  int32_t GetHeadsToUse(int pass) override;
  uint32_t GetResolutionDpi() override;
  void Reset() override;

 private:
  JobJudgeSCR& judge_;
  std::vector<JobJudgeHeadInterface*> heads_;
};
