// ThreadCensus: the platform threads alive when it was taken, by name, for tests that show
// a failed build or an end leaves no thread behind (header-only). Left() waits, bounded
// in real time, for every thread started since to be gone and names the ones that are
// still there, so a failure says which thread was left.
//
// Threads that were alive at the census may end meanwhile; they are not missed.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/Thread.h"

class ThreadCensus {
 public:
  ThreadCensus() : names_(platform::Thread::LiveNames()) {}

  // The threads alive now that were not at the census (sorted, a name per thread).
  std::vector<std::string> Added() const {
    const std::vector<std::string> now = platform::Thread::LiveNames();
    std::vector<std::string> added;
    std::set_difference(now.begin(), now.end(), names_.begin(), names_.end(), std::back_inserter(added));
    return added;
  }

  // Empty once the added threads are gone; after boundMs of real time, those still alive.
  std::vector<std::string> Left(int64_t boundMs = 10000) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    std::vector<std::string> added = Added();
    while (!added.empty() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      added = Added();
    }
    return added;
  }

  const std::vector<std::string>& Names() const { return names_; }

 private:
  std::vector<std::string> names_;
};
