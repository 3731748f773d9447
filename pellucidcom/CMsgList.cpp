/*
 * Passes records between threads through a locked deque, first in, first out. Add signals an event
 * after queuing; a reader calls Get until it returns false and only then Wait, because several
 * Adds can merge into one signal.
 */
#include "pellucidcom/CMsgList.h"

#include <deque>
#include <mutex>

#include "platform/Event.h"
#include "platform/Waitable.h"

struct CMsgList::Impl {
  explicit Impl(size_t max) : maxRecords(max) {}
  const size_t maxRecords;
  mutable std::recursive_mutex lock;
  std::deque<MSGDATA> records;
  platform::Event added{platform::Event::Reset::Auto};
};

CMsgList::CMsgList(size_t maxRecords) : impl_(std::make_unique<Impl>(maxRecords)) {}

CMsgList::~CMsgList() = default;

bool CMsgList::Add(const MSGDATA& record) {
  {
    std::lock_guard lock(impl_->lock);
    if (impl_->records.size() >= impl_->maxRecords) return false;
    impl_->records.push_back(record);
  }
  // Set after the lock is released, so the woken reader does not run straight into it.
  impl_->added.Set();
  return true;
}

bool CMsgList::Get(MSGDATA& record) {
  std::lock_guard lock(impl_->lock);
  if (impl_->records.empty()) return false;
  record = impl_->records.front();
  impl_->records.pop_front();
  return true;
}

void CMsgList::Clear(bool force) {
  std::lock_guard lock(impl_->lock);
  // Not forced, 5 queued records stay and 6 are all removed.
  if (force || impl_->records.size() > kBacklogLimit) impl_->records.clear();
}

size_t CMsgList::Count() const {
  std::lock_guard lock(impl_->lock);
  return impl_->records.size();
}

bool CMsgList::Wait(int64_t timeoutMs) {
  return platform::WaitOne(impl_->added, timeoutMs, true).status == platform::WaitStatus::Object;
}
