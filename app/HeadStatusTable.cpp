#include "app/HeadStatusTable.h"

HeadStatusTable& HeadStatusTable::Instance() {
  static HeadStatusTable table;
  return table;
}

HeadStatusTable::HeadStatusTable() = default;

std::string* HeadStatusTable::CellOf(HeadStatusRow& row, Cell cell) {
  switch (cell) {
    case Cell::ModuleName: return &row.moduleName;
    case Cell::StatusText: return &row.statusText;
    case Cell::StateDescription: return &row.stateDescription;
    case Cell::Condition: return &row.condition;
  }
  return nullptr;
}

void HeadStatusTable::SetHwManagerText(int head, Cell cell, std::string_view text) {
  if (!ValidHead(head)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::string* s = CellOf(entries_[head].hwManager, cell)) s->assign(text);
}

void HeadStatusTable::SetUpdateText(int head, int row, Cell cell, std::string_view text) {
  if (!ValidHead(head) || !ValidRow(row)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::string* s = CellOf(entries_[head].update[row], cell)) s->assign(text);
}

void HeadStatusTable::SetCommandText(int head, int row, Cell cell, std::string_view text) {
  if (!ValidHead(head) || !ValidRow(row)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::string* s = CellOf(entries_[head].command[row], cell)) s->assign(text);
}

void HeadStatusTable::SetStripCounter(int head, int row, int32_t value) {
  if (!ValidHead(head) || !ValidRow(row)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  entries_[head].stripCounters[row] = value;
}

HeadStatusEntry HeadStatusTable::GetEntry(int head) const {
  if (!ValidHead(head)) return HeadStatusEntry{};
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_[head];
}

std::vector<HeadStatusEntry> HeadStatusTable::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<HeadStatusEntry>(entries_.begin(), entries_.end());
}

void HeadStatusTable::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.fill(HeadStatusEntry{});
}
