/*
 * Keeps a mutex-guarded list of names with lock counts, so that several holders can share a name
 * or one can have it alone. Lock adds an entry or raises its count; UnLock lowers the count and
 * drops the entry at 0. Both search through Find while they hold the mutex.
 */
#include "strips/jobfiles/OpenFileList.h"

#include <limits>

namespace {

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

OpenFileList& OpenFileList::Instance() {
  static OpenFileList list;
  return list;
}

// The caller must hold mutex_: it keeps the returned iterator valid, and a std::mutex cannot be
// taken again here.
std::list<FileListEntry>::iterator OpenFileList::Find(const std::string& name) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (SameName(it->path, name)) return it;
  return entries_.end();
}

bool OpenFileList::Lock(const std::string& name, bool exclusive) {
  std::lock_guard lock(mutex_);
  const auto it = Find(name);
  if (it == entries_.end()) {
    entries_.push_front(FileListEntry{name, exclusive, 1});
    return true;
  }
  // An exclusive request fails even against one shared lock. At 65535 another lock would wrap the
  // counter to 0.
  if (exclusive || it->exclusive || it->fileCounter == std::numeric_limits<uint16_t>::max()) return false;
  ++it->fileCounter;
  return true;
}

uint16_t OpenFileList::UnLock(const std::string& name) {
  std::lock_guard lock(mutex_);
  const auto it = Find(name);
  if (it == entries_.end()) return 0;
  const uint16_t left = --it->fileCounter;
  if (left == 0) entries_.erase(it);
  return left;
}

std::vector<FileListEntry> OpenFileList::Snapshot() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

void OpenFileList::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}
