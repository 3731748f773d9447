#include "app/JobList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/Error.h"
#include "app/JobQueue.h"
#include "app/JobRecords.h"
#include "tests/support/TestEnvironment.h"

namespace {

EXPOSUREJOBSTRUCT Job(int32_t id, const std::string& file = "") {
  EXPOSUREJOBSTRUCT job;
  job.jobID = id;
  SetText(job.fileName, file.empty() ? "/jobs/job" + std::to_string(id) + ".tif" : file);
  return job;
}

std::vector<int32_t> Ids(const JobList& list) {
  std::vector<int32_t> ids;
  for (const EXPOSUREJOBSTRUCT& j : list.Snapshot()) ids.push_back(j.jobID);
  return ids;
}

TEST(ExposureJobStruct, ConstructionGivesTheDefaultsAndClearGivesZeros) {
  EXPOSUREJOBSTRUCT job;
  EXPECT_EQ(job.presetID, 99);
  EXPECT_EQ(job.hotFolderIndex, -1);
  EXPECT_EQ(job.jobIDs[0], -1);
  EXPECT_EQ(job.jobIDs[1], -1);
  EXPECT_EQ(job.alternative.frameLines, 768);  // the seventh value of the alternative part
  // A record that no parser filled still has a frame to divide by and no end position.
  EXPECT_EQ(job.frameLines, 768);
  EXPECT_EQ(job.framePixels, 1024);
  EXPECT_EQ(job.endPositionX, EXPOSUREJOBSTRUCT::kNoEndPosition);
  EXPECT_EQ(job.endPositionY, EXPOSUREJOBSTRUCT::kNoEndPosition);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(job.state[i], -1) << i;
  EXPECT_EQ(job.state[9], 0);
  EXPECT_EQ(job.GetResult(), EXPOSUREJOBSTRUCT::kResultNotStarted);
  for (const HEADBUMPSTRUCT& bump : job.headBump) {
    EXPECT_EQ(bump.active, 0);
    EXPECT_EQ(bump.log, 0);
    for (const BUMPENTRYSTRUCT& e : bump.entries) {
      EXPECT_EQ(e.kind, 52);
      EXPECT_EQ(e.value, 100);
      EXPECT_EQ(e.bumpFileName[0], '\0');
    }
  }
  EXPECT_EQ(job.jobID, 0);
  EXPECT_EQ(job.jobNumber, 0);
  EXPECT_EQ(job.fileName[0], '\0');
  EXPECT_EQ(job.userName[0], '\0');

  // The GUI parser starts from every byte zero, defaults included.
  job.Clear();
  const auto* bytes = reinterpret_cast<const unsigned char*>(&job);
  size_t nonZero = 0;
  for (size_t i = 0; i < sizeof(job); ++i) nonZero += bytes[i] != 0;
  EXPECT_EQ(nonZero, 0u);
  EXPECT_EQ(job.presetID, 0);
  EXPECT_EQ(job.headBump[1].entries[2].kind, 0);
}

TEST(ExposureJobStruct, TextsAreCutToTheirFieldAndCopiesAreIndependent) {
  EXPOSUREJOBSTRUCT job;
  SetText(job.fileName, std::string(400, 'x'));
  EXPECT_EQ(job.GetFileName().size(), 259u);
  EXPECT_EQ(job.fileName[259], '\0');

  EXPOSUREJOBSTRUCT copy = job;
  SetText(copy.fileName, "other.sbx");
  copy.headBump[0].entries[1].kind = 7;
  EXPECT_EQ(job.GetFileName(), std::string(259, 'x'));
  EXPECT_EQ(job.headBump[0].entries[1].kind, 52);
}

TEST(ExposureJobStruct, ExtensionSelectsTheReaderWithoutRegardToCase) {
  struct Case {
    const char* name;
    JobFileType type;
  };
  const Case cases[] = {
      {"C:\\jobs\\plate.SBX", JobFileType::Sbx}, {"/jobs/plate.sbx", JobFileType::Sbx},
      {"/jobs/plate.Sdf", JobFileType::Sdf},     {"/jobs/plate.tif", JobFileType::Tiff},
      {"/jobs/plate", JobFileType::Tiff},        {"/jobs.sbx/plate", JobFileType::Tiff},
      {"/jobs/plate.sbx.tif", JobFileType::Tiff}, {"", JobFileType::Tiff},
  };
  for (const Case& c : cases) {
    EXPOSUREJOBSTRUCT job;
    SetText(job.fileName, c.name);
    EXPECT_EQ(job.GetFileType(), c.type) << c.name;
  }
}

class JobListTest : public ::testing::Test {
 protected:
  TestEnvironment env;
};

TEST_F(JobListTest, GetJobIdByNameIgnoresCaseAndTakesTheFirstMatch) {
  JobList list;
  list.AddTail(Job(11, "/Jobs/Plate_A.TIF"));
  list.AddTail(Job(12, "/jobs/plate_b.tif"));
  list.AddTail(Job(13, "/JOBS/PLATE_B.TIF"));
  struct Case {
    const char* name;
    int32_t id;
  };
  const Case cases[] = {
      {"/jobs/plate_a.tif", 11}, {"/JOBS/PLATE_A.TIF", 11}, {"/jobs/Plate_B.tif", 12},
      {"/jobs/plate_c.tif", 0},  {"/jobs/plate_a.ti", 0},   {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(list.GetJobIdByName(c.name), c.id) << c.name;
}

TEST_F(JobListTest, RemoveHeadOfAnEmptyListThrows709Fatal) {
  JobList list;
  try {
    list.RemoveHead();
    FAIL() << "no throw";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 709);
    EXPECT_EQ(e.GetLevel(), Error::FATAL);
    EXPECT_EQ(e.GetInfo(), "");
  }
  EXPECT_EQ(TestEnvironment::ListEntries(709).size(), 1u);

  list.AddTail(Job(1));
  list.AddTail(Job(2));
  EXPECT_EQ(list.RemoveHead().jobID, 1);
  EXPECT_EQ(list.RemoveHead().jobID, 2);
  EXPECT_THROW(list.RemoveHead(), Error);
}

TEST_F(JobListTest, AssignmentAndCopyReplaceWithCopiesInOrder) {
  JobList source;
  for (int32_t id : {5, 3, 9, 1}) source.AddTail(Job(id));
  JobList target;
  target.AddTail(Job(77));
  target.AddTail(Job(78));

  target = source;
  EXPECT_EQ(Ids(target), (std::vector<int32_t>{5, 3, 9, 1}));
  target = target;  // self-assignment keeps the records
  EXPECT_EQ(Ids(target), (std::vector<int32_t>{5, 3, 9, 1}));

  // Copies, not shared records.
  target.SetJobResult(9, 3703);
  int32_t state[10];
  ASSERT_TRUE(source.GetJobState(9, state));
  EXPECT_EQ(state[2], -1);

  JobList copy(source);
  source.RemoveAll();
  EXPECT_EQ(Ids(copy), (std::vector<int32_t>{5, 3, 9, 1}));

  // AddList appends copies of the other list, in order.
  JobList more;
  more.AddTail(Job(20));
  more.AddTail(Job(21));
  copy.AddList(more);
  EXPECT_EQ(Ids(copy), (std::vector<int32_t>{5, 3, 9, 1, 20, 21}));
}

TEST_F(JobListTest, ALimitKeepsTheLastRecordsAndCountsTheDroppedOnes) {
  JobList list;
  for (int32_t id : {1, 2, 3, 4}) list.AddTail(Job(id));
  list.LimitRecords(3);  // a limit below the count drops the oldest at once
  EXPECT_EQ(Ids(list), (std::vector<int32_t>{2, 3, 4}));
  EXPECT_EQ(list.GetRecordedCount(), 4);
  JobList more;
  for (int32_t id : {5, 6}) more.AddTail(Job(id));
  list.AddList(more);
  EXPECT_EQ(Ids(list), (std::vector<int32_t>{4, 5, 6}));
  EXPECT_EQ(list.GetCount(), 3);
  EXPECT_EQ(list.GetRecordedCount(), 6);
  // A copy takes the records only: it neither drops nor counts what the original dropped.
  JobList copy(list);
  copy.AddTail(Job(7));
  EXPECT_EQ(Ids(copy), (std::vector<int32_t>{4, 5, 6, 7}));
  EXPECT_EQ(copy.GetRecordedCount(), 4);
  // 0 lifts the limit; without one the recorded count is the count.
  list.LimitRecords(0);
  list.AddTail(Job(8));
  EXPECT_EQ(Ids(list), (std::vector<int32_t>{4, 5, 6, 8}));
  EXPECT_EQ(list.GetRecordedCount(), 7);
  EXPECT_EQ(more.GetRecordedCount(), more.GetCount());
}

TEST_F(JobListTest, LookupsAndResultActOnTheFirstRecordWithTheId) {
  JobList list;
  EXPOSUREJOBSTRUCT a = Job(4, "/a.tif");
  EXPOSUREJOBSTRUCT b = Job(4, "/b.tif");
  list.AddTail(a);
  list.AddTail(b);

  EXPOSUREJOBSTRUCT out;
  ASSERT_TRUE(list.GetJob(4, out));
  EXPECT_EQ(out.GetFileName(), "/a.tif");
  EXPECT_FALSE(list.GetJob(5, out));

  list.SetJobResult(4, EXPOSUREJOBSTRUCT::kResultCancelled);
  list.SetJobResult(5, 0);  // no such job: nothing
  std::vector<EXPOSUREJOBSTRUCT> jobs = list.Snapshot();
  EXPECT_EQ(jobs[0].GetResult(), 3709);
  EXPECT_EQ(jobs[1].GetResult(), -1);

  int32_t state[10] = {};
  EXPECT_FALSE(list.GetJobState(5, state));
  ASSERT_TRUE(list.GetJobState(4, state));
  EXPECT_EQ(state[2], 3709);
  EXPECT_EQ(state[0], -1);
  EXPECT_EQ(state[9], 0);

  list.RemoveJob(4);
  ASSERT_EQ(list.GetCount(), 1);
  ASSERT_TRUE(list.GetJob(4, out));
  EXPECT_EQ(out.GetFileName(), "/b.tif");
  list.RemoveJob(99);
  EXPECT_EQ(list.GetCount(), 1);
}

TEST_F(JobListTest, WalkSeesTheListAsAtGetFirstEvenWhenItChanges) {
  JobList list;
  for (int32_t id : {1, 2, 3}) list.AddTail(Job(id));
  EXPOSUREJOBSTRUCT job;
  ASSERT_TRUE(list.GetFirst(job));
  EXPECT_EQ(job.jobID, 1);
  // Changes during the walk do not disturb it (and cannot leave it on a freed node).
  list.RemoveJob(2);
  list.AddTail(Job(4));
  std::vector<int32_t> walked{job.jobID};
  while (list.GetNext(job)) walked.push_back(job.jobID);
  EXPECT_EQ(walked, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_FALSE(list.GetNext(job));

  ASSERT_TRUE(list.GetFirst(job));
  list.RemoveAll();  // ends the walk
  EXPECT_FALSE(list.GetNext(job));
  EXPECT_FALSE(list.GetFirst(job));
}

TEST(JobQueueTest, FifoWithPushFront) {
  JobQueue queue;
  EXPOSUREJOBSTRUCT out;
  EXPECT_FALSE(queue.PeekFirst(out));
  EXPECT_FALSE(queue.PopFirst(out));
  queue.PushBack(Job(1));
  queue.PushBack(Job(2));
  queue.PushFront(Job(0));
  ASSERT_TRUE(queue.PeekFirst(out));
  EXPECT_EQ(out.jobID, 0);
  EXPECT_EQ(queue.GetCount(), 3);
  std::vector<int32_t> popped;
  while (queue.PopFirst(out)) popped.push_back(out.jobID);
  EXPECT_EQ(popped, (std::vector<int32_t>{0, 1, 2}));
  EXPECT_TRUE(queue.IsEmpty());
}

}  // namespace
