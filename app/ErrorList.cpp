#include "app/ErrorList.h"

#include <algorithm>

ErrorList& ErrorList::Instance() {
  static ErrorList list;
  return list;
}

ErrorList::~ErrorList() {
  Clear();
}

void ErrorList::Add(const Error& error) {
  // The text is made before the lock, and only for an entry that will likely be kept; a
  // report made while formatting (a missing text, say) is listed without a text of its own.
  thread_local bool formatting = false;
  const GuiTextFormatter formatter = formatter_.load();
  Taken entry;
  bool format = false;
  {
    std::lock_guard lock(mutex_);
    format = formatter != nullptr && !formatting && entries_.size() <= kCapacity;
    if (!spent_.empty()) {
      entry = std::move(spent_.back());
      spent_.pop_back();
    }
  }
  entry.error = error;
  entry.guiText.clear();
  if (format) {
    formatting = true;
    try {
      formatter(error, entry.guiText);
    } catch (...) {
      formatting = false;
      throw;
    }
    formatting = false;
  }
  std::lock_guard lock(mutex_);
  if (entries_.size() <= kCapacity) entries_.push_back(std::move(entry));
  Notify();
}

void ErrorList::Recycle(std::vector<Taken>&& taken) {
  // Entries that grew large give their memory back rather than keep it for good.
  taken.erase(std::remove_if(taken.begin(), taken.end(),
                             [](const Taken& t) {
                               return t.error.GetInfo().capacity() > kRecycledBytes ||
                                      t.guiText.capacity() > kRecycledBytes;
                             }),
              taken.end());
  std::lock_guard lock(mutex_);
  if (spent_.empty()) {
    spent_.swap(taken);
  } else {
    for (Taken& t : taken) {
      if (spent_.size() > kCapacity) break;
      spent_.push_back(std::move(t));
    }
  }
  taken.clear();
  if (taken.capacity() > spareStorage_.capacity()) spareStorage_.swap(taken);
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
  // Only a swap under the lock: the entries change hands without a copy.
  std::vector<Taken> taken;
  std::lock_guard lock(mutex_);
  if (entries_.empty()) return taken;
  firstSerial_ += entries_.size();
  taken.swap(entries_);
  entries_.swap(spareStorage_);  // the list grows again into memory it had before
  Notify();
  return taken;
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
