#include "app/ErrorList.h"

#include <iterator>

ErrorList& ErrorList::Instance() {
  static ErrorList list;
  return list;
}

ErrorList::~ErrorList() {
  Clear();
}

void ErrorList::Add(const Error& error) {
  // Made before the lock, and only for an entry that will likely be kept; a report made
  // while formatting (a missing text, say) is listed without a text of its own.
  thread_local bool formatting = false;
  std::string text;
  const GuiTextFormatter formatter = formatter_.load();
  if (formatter != nullptr && !formatting && Count() <= kCapacity) {
    formatting = true;
    try {
      text = formatter(error);
    } catch (...) {
      formatting = false;
      throw;
    }
    formatting = false;
  }
  std::lock_guard lock(mutex_);
  if (entries_.size() <= kCapacity) entries_.push_back(Taken{error, std::move(text)});
  Notify();
}

void ErrorList::SetGuiTextFormatter(GuiTextFormatter formatter) { formatter_.store(formatter); }

void ErrorList::Clear() {
  std::lock_guard lock(mutex_);
  firstSerial_ += entries_.size();
  entries_.clear();
  Notify();
}

bool ErrorList::IsEmpty() const {
  std::lock_guard lock(mutex_);
  return entries_.empty();
}

size_t ErrorList::Count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool ErrorList::GetFirst(Error& error, Position& position) const {
  std::lock_guard lock(mutex_);
  if (entries_.empty()) {
    position.reset();
    return false;
  }
  error = entries_.front().error;
  position = entries_.size() > 1 ? Position(firstSerial_ + 1) : Position();
  return true;
}

bool ErrorList::GetNext(Error& error, Position& position) const {
  std::lock_guard lock(mutex_);
  if (!position || *position < firstSerial_ || *position - firstSerial_ >= entries_.size()) {
    position.reset();
    return false;
  }
  const uint64_t index = *position - firstSerial_;
  error = entries_[index].error;
  position = index + 1 < entries_.size() ? Position(*position + 1) : Position();
  return true;
}

std::vector<ErrorList::Taken> ErrorList::TakeAllWithTexts() {
  std::deque<Taken> taken;
  {
    // Only the swap under the lock; the copy into the result is made after it.
    std::lock_guard lock(mutex_);
    if (entries_.empty()) return {};
    firstSerial_ += entries_.size();
    taken.swap(entries_);
    Notify();
  }
  return std::vector<Taken>(std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
}

std::vector<Error> ErrorList::TakeAll() {
  std::vector<Error> errors;
  for (Taken& t : TakeAllWithTexts()) errors.push_back(std::move(t.error));
  return errors;
}

std::vector<Error> ErrorList::Snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<Error> errors;
  errors.reserve(entries_.size());
  for (const Taken& t : entries_) errors.push_back(t.error);
  return errors;
}

void ErrorList::Attach(Observer* observer) {
  std::lock_guard lock(mutex_);
  Observable::Attach(observer);
}

void ErrorList::Detach(Observer* observer) {
  std::lock_guard lock(mutex_);
  Observable::Detach(observer);
}

bool ErrorList::Notify() {
  std::lock_guard lock(mutex_);
  return Observable::Notify();
}
