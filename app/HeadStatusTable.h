// HeadStatusTable: the texts that show what each exposure head's hardware manager and
// its four hardware APIs are doing, sent to the GUI by the head status answer and
// printed by the machine's exposure status log.
//
// Per head one entry: the HwManager row, four update rows and four command rows (one
// per hardware API, indexed by the API's status row: projector 0, trigger 1, Z drive 2,
// XY drive 3), each row four texts (module name, status text, state description,
// condition), and four strip counters. Texts start as a single blank, counters as 0.
// The heads' constructors write the module names; the HwManager and the APIs the rest.
//
// One lock guards the whole table: every setter and reader takes it, so the hardware
// threads may write while the GUI thread reads. Readers get copies. A head or row
// index outside the table is ignored by setters and gives blank values to readers.
#pragma once
#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct HeadStatusRow {
  std::string moduleName = " ";
  std::string statusText = " ";
  std::string stateDescription = " ";
  std::string condition = " ";
};

struct HeadStatusEntry {
  HeadStatusRow hwManager;
  std::array<HeadStatusRow, 4> update;
  std::array<HeadStatusRow, 4> command;
  std::array<int32_t, 4> stripCounters{};
};

class HeadStatusTable {
 public:
  static constexpr int kHeadCount = 2;
  // Status rows of the hardware APIs.
  static constexpr int kProjectorRow = 0;
  static constexpr int kTriggerRow = 1;
  static constexpr int kZDriveRow = 2;
  static constexpr int kXYDriveRow = 3;
  enum class Cell { ModuleName, StatusText, StateDescription, Condition };

  // The one process-wide table.
  static HeadStatusTable& Instance();

  HeadStatusTable();
  HeadStatusTable(const HeadStatusTable&) = delete;
  HeadStatusTable& operator=(const HeadStatusTable&) = delete;

  int GetCount() const { return kHeadCount; }

  void SetHwManagerText(int head, Cell cell, std::string_view text);
  void SetUpdateText(int head, int row, Cell cell, std::string_view text);
  void SetCommandText(int head, int row, Cell cell, std::string_view text);
  void SetStripCounter(int head, int row, int32_t value);

  // A copy of one head's entry.
  HeadStatusEntry GetEntry(int head) const;
  // Copies of all entries, first head first.
  std::vector<HeadStatusEntry> Snapshot() const;
  // Back to blanks and zeros.
  void Reset();

 private:
  static std::string* CellOf(HeadStatusRow& row, Cell cell);
  bool ValidHead(int head) const { return head >= 0 && head < kHeadCount; }
  static bool ValidRow(int row) { return row >= 0 && row < 4; }

  mutable std::mutex mutex_;
  std::array<HeadStatusEntry, kHeadCount> entries_;
};
