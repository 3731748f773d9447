#include "app/Observable.h"

#include <gtest/gtest.h>

#include <vector>

#include "app/JobIDContainer.h"

namespace {

class Recorder : public Observer {
 public:
  Recorder(std::vector<int>& log, int id) : log_(log), id_(id) {}
  void Update() override { log_.push_back(id_); }

 private:
  std::vector<int>& log_;
  int id_;
};

TEST(Observable, NotifiesInOrderWithoutDuplicates) {
  std::vector<int> log;
  Recorder a(log, 1), b(log, 2), c(log, 3);
  Observable subject;
  EXPECT_FALSE(subject.Notify());
  subject.Attach(&a);
  subject.Attach(&b);
  subject.Attach(&a);  // already there
  subject.Attach(&c);
  subject.Attach(nullptr);
  EXPECT_TRUE(subject.Notify());
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
  subject.Detach(&b);
  log.clear();
  EXPECT_TRUE(subject.Notify());
  EXPECT_EQ(log, (std::vector<int>{1, 3}));
  subject.Detach(&a);
  subject.Detach(&c);
  EXPECT_FALSE(subject.Notify());
}

TEST(JobIDContainer, Slots) {
  JobIDContainer ids;
  EXPECT_EQ(ids.GetJobIDs(), (JobIDs{0, 0}));
  EXPECT_TRUE(ids.AddJobID(5));
  EXPECT_TRUE(ids.AddJobID(7));
  EXPECT_EQ(ids.GetJobIDs(), (JobIDs{5, 7}));
  EXPECT_FALSE(ids.AddJobID(9));
  EXPECT_EQ(ids.GetJobIDs(), (JobIDs{5, 7}));
  EXPECT_TRUE(ids.SetJobID(11));
  EXPECT_EQ(ids.GetJobIDs(), (JobIDs{11, 0}));
  EXPECT_EQ(ids.GetJobID(), 11);
  // 0 is no id: it leaves the slot free.
  ids.ResetJobIDs();
  EXPECT_TRUE(ids.AddJobID(0));
  EXPECT_TRUE(ids.AddJobID(3));
  EXPECT_EQ(ids.GetJobIDs(), (JobIDs{3, 0}));
}

// SetJobID resets through the virtual slot, so a derived reset runs.
TEST(JobIDContainer, SetJobIDUsesTheDerivedReset) {
  struct Derived : JobIDContainer {
    int resets = 0;
    void ResetJobIDs() override {
      ++resets;
      JobIDContainer::ResetJobIDs();
    }
  } derived;
  derived.AddJobID(1);
  derived.AddJobID(2);
  derived.SetJobID(4);
  EXPECT_EQ(derived.resets, 1);
  EXPECT_EQ(derived.GetJobIDs(), (JobIDs{4, 0}));
}

}  // namespace
