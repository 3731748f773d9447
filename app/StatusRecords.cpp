#include "app/StatusRecords.h"

JOBPROGRESSSTRUCT::JOBPROGRESSSTRUCT() {
  for (auto& row : moduleInt2) row.fill(-1);
  rowInt2.fill(-1);
}

void JOBPROGRESSSTRUCT::Reset() { *this = JOBPROGRESSSTRUCT(); }

JobProgressTable& JobProgressTable::Instance() {
  static JobProgressTable table;
  return table;
}

JOBPROGRESSSTRUCT JobProgressTable::Get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return record_;
}

void JobProgressTable::Modify(const std::function<void(JOBPROGRESSSTRUCT&)>& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  change(record_);
}

void JobProgressTable::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  record_.Reset();
}

void JobProgressTable::ClearFlag() {
  std::lock_guard<std::mutex> lock(mutex_);
  record_.ClearFlag();
}
