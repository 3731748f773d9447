#include "app/NamedSemaphore.h"

namespace {

std::string KeptName(const char* name) {
  std::string kept = name != nullptr ? std::string(name) : std::string();
  if (kept.size() > NamedSemaphore::kMaxName) kept.resize(NamedSemaphore::kMaxName);
  return kept;
}

}  // namespace

NamedSemaphore::NamedSemaphore(int initialCount, int maximumCount, const char* name)
    : Semaphore(initialCount, maximumCount, KeptName(name)) {}
