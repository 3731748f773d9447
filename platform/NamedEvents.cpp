/*
 * Keeps a process-wide map from names to shared events behind one mutex. Publishing, withdrawing
 * and opening all go through it, and an opener gets its own reference.
 */
#include "platform/NamedEvents.h"

#include <cerrno>
#include <map>
#include <mutex>
#include "platform/LastError.h"

namespace platform {
namespace {

struct Table {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Event>> events;
};

Table& TheTable() {
  static Table* table = new Table;  // never destroyed: threads may open events at exit
  return *table;
}

}  // namespace

void PublishNamedEvent(const std::string& name, std::shared_ptr<Event> event) {
  Table& t = TheTable();
  std::lock_guard lock(t.mutex);
  // An event whose last reference is dropped here is destroyed with the mutex held, so its
  // destructor must not use this table.
  if (event)
    t.events[name] = std::move(event);
  else
    t.events.erase(name);
}

void WithdrawNamedEvent(const std::string& name) { PublishNamedEvent(name, nullptr); }

std::shared_ptr<Event> OpenNamedEvent(const std::string& name) {
  Table& t = TheTable();
  std::lock_guard lock(t.mutex);
  auto it = t.events.find(name);
  if (it == t.events.end()) {
    SetLastError(ENOENT);
    return nullptr;
  }
  return it->second;
}

}  // namespace platform
