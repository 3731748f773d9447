#include "machine/AutomationMakers.h"

void AutomationMakers::Set(std::type_index kind, ErasedMaker maker) {
  std::lock_guard guard(mutex_);
  if (maker)
    makers_[kind] = std::move(maker);
  else
    makers_.erase(kind);
}

AutomationMakers::ErasedMaker AutomationMakers::Find(std::type_index kind) const {
  std::lock_guard guard(mutex_);
  auto it = makers_.find(kind);
  return it != makers_.end() ? it->second : ErasedMaker();
}
