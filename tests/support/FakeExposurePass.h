// Fakes of the exposure thread's seams (header-only, tests only): FakePassHead, a head
// whose exposure ends when the test says (or at once), and FakeJobSource, a job list cut
// into passes by the test. Both are safe to call from the exposure thread while the test
// thread sets their answers.
#pragma once
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/Error.h"
#include "machine/ExposureSeams.h"

class FakePassHead : public ExposurePassHead {
 public:
  explicit FakePassHead(int index) : index_(index) {}

  // Set before the run.
  bool finishAtOnce = true;       // ready is set inside StartExposure
  int32_t result = 0;             // the result of a finished job
  int32_t cancelResult = 2033;    // the result after CancelExposure
  int32_t nestX = 1000;
  int64_t travelPerJob = 5000;    // µm added to both counters per exposure
  int64_t statistics = 7;
  float dmdTemperature = 30.0f;
  float lampTemperature = 40.0f;
  bool failPreCondition = false;  // DoPreCondition throws Error 4711
  bool failStart = false;         // StartExposure throws Error 4712

  void DoPreCondition(EXPOSUREJOBSTRUCT& job) override {
    if (failPreCondition) throw Error(4711, job.jobID, "pre-condition refused", Error::FATAL);
    std::lock_guard lock(mutex_);
    preConditions_.push_back(job.jobID);
  }
  void WaitPreCondition() override {}
  void StartExposure(platform::Event& ready) override {
    if (failStart) throw Error(4712, "start refused", Error::FATAL);
    {
      std::lock_guard lock(mutex_);
      ready_ = &ready;
      current_ = result;
      travel_ += travelPerJob;
    }
    ++started;
    if (finishAtOnce) Finish();
  }
  // Ends the running exposure with the set result (from any thread).
  void Finish() {
    std::lock_guard lock(mutex_);
    if (ready_ != nullptr) ready_->Set();
    ready_ = nullptr;
  }
  void CancelExposure() override {
    ++cancels;
    std::lock_guard lock(mutex_);
    current_ = cancelResult;
    if (ready_ != nullptr) ready_->Set();
    ready_ = nullptr;
  }
  void EndExposure() override {
    std::lock_guard lock(mutex_);
    ready_ = nullptr;
    ++ended;
  }
  int32_t GetExposureResult() override {
    std::lock_guard lock(mutex_);
    return current_;
  }
  float GetDmdTemperature() override { return dmdTemperature + static_cast<float>(index_); }
  float GetLampTemperature() override { return lampTemperature + static_cast<float>(index_); }
  void GetTravelCounters(int64_t& x, int64_t& y) override {
    std::lock_guard lock(mutex_);
    x = travel_;
    y = travel_ * 2;
  }
  int64_t GetStatisticsValue() override { return statistics; }
  int32_t GetNestX() override { return nestX; }

  // An exposure was started and has not ended yet.
  bool Running() {
    std::lock_guard lock(mutex_);
    return ready_ != nullptr;
  }
  std::vector<int32_t> PreConditions() {
    std::lock_guard lock(mutex_);
    return preConditions_;
  }
  void CancelTestPicture() override { ++testPictureCancels; }
  void FinishExposure() override { ++finishes; }

  std::atomic<int> started{0};
  std::atomic<int> cancels{0};
  std::atomic<int> testPictureCancels{0};
  std::atomic<int> finishes{0};
  int ended = 0;

 private:
  const int index_;
  std::mutex mutex_;
  platform::Event* ready_ = nullptr;
  int32_t current_ = 0;
  int64_t travel_ = 100000;
  std::vector<int32_t> preConditions_;
};

class FakeJobSource : public ExposureJobSource {
 public:
  // passes[p][h]: head h's job of pass p (jobID < 0: none).
  void SetPasses(std::vector<std::vector<EXPOSUREJOBSTRUCT>> passes) {
    std::lock_guard lock(mutex_);
    passes_ = std::move(passes);
  }
  bool accept = true;
  std::vector<int32_t> unreadable;  // ids of jobs that refuse every list holding them
  int32_t headsToUse = 1;
  uint32_t dpi = 2540;
  std::function<void(int registration)> onRegister;  // runs inside each registration

  bool RegisterJobList(const JobList& list) override {
    const int n = ++registrations;
    if (onRegister) onRegister(n);
    std::vector<int32_t> ids;
    for (const EXPOSUREJOBSTRUCT& job : list.Snapshot()) ids.push_back(job.jobID);
    {
      std::lock_guard lock(mutex_);
      registered_.clear();
    }
    for (int32_t id : ids)
      if (std::find(unreadable.begin(), unreadable.end(), id) != unreadable.end()) return false;
    if (accept) {
      std::lock_guard lock(mutex_);
      registered_ = ids;
    }
    return accept;
  }
  // The ids of the list the last registration took; empty when it refused.
  std::vector<int32_t> Registered() {
    std::lock_guard lock(mutex_);
    return registered_;
  }
  bool GetJobForHead(int head, int pass, EXPOSUREJOBSTRUCT& out) override {
    std::lock_guard lock(mutex_);
    if (pass < 0 || pass >= static_cast<int>(passes_.size())) return false;
    const auto& heads = passes_[static_cast<size_t>(pass)];
    if (head < 0 || head >= static_cast<int>(heads.size()) || heads[static_cast<size_t>(head)].jobID < 0) return false;
    out = heads[static_cast<size_t>(head)];
    return true;
  }
  int32_t GetHeadsToUse(int) override { return headsToUse; }
  uint32_t GetResolutionDpi() override { return dpi; }
  void Reset() override { ++resets; }

  std::atomic<int> registrations{0};
  std::atomic<int> resets{0};

 private:
  std::mutex mutex_;
  std::vector<std::vector<EXPOSUREJOBSTRUCT>> passes_;
  std::vector<int32_t> registered_;
};

// A strip production whose producers end when the test says (or at once); it records
// its calls ("Prepare 0", "Start", "Stop", "Free").
class FakeStripProduction : public ExposureStripProduction {
 public:
  bool refuse = false;        // PrepareHead fails
  bool endAtOnce = true;      // the producers end inside Start
  std::atomic<int32_t> failure[2] = {0, 0};  // FailureCode per head once the producers ended

  bool PrepareHead(int head, const EXPOSUREJOBSTRUCT&) override {
    Record("Prepare " + std::to_string(head));
    std::lock_guard lock(mutex_);
    if (head >= 0 && head < 2) fifo_[head] = !refuse;
    return !refuse;
  }
  bool HasImageFifo(int head) override {
    std::lock_guard lock(mutex_);
    return head >= 0 && head < 2 && fifo_[head];
  }
  std::vector<platform::Waitable*> Start() override {
    Record("Start");
    end_.Reset();
    if (endAtOnce) end_.Set();
    return {&end_};
  }
  void Stop() override {
    Record("Stop");
    end_.Set();
  }
  bool IsIdle() override { return end_.IsSet(); }
  int32_t FailureCode(int head) override { return end_.IsSet() && head >= 0 && head < 2 ? failure[head].load() : 0; }
  // Called in Free, before the FIFOs go.
  std::function<void()> onFree;
  void Free() override {
    if (onFree) onFree();
    Record("Free");
    std::lock_guard lock(mutex_);
    fifo_[0] = fifo_[1] = false;
  }
  // Ends the producers (from any thread).
  void End() { end_.Set(); }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void Record(const std::string& call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
  }
  std::mutex mutex_;
  bool fifo_[2] = {false, false};
  std::vector<std::string> calls_;
  platform::Event end_{platform::Event::Reset::Manual};
};
