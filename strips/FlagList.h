// FlagList: the positions along the scroll (Y) of one DataStrip at which something has
// to happen while it is exposed: focus-fix flags (ZFset starts a range in which the
// focus controller holds its Z value, ZFreset ends it) and laser-trigger codes. One
// entry per position; both kinds share it.
//
// Entries are kept in ascending yPos, no two with the same yPos. A FlagList belongs to
// one DataStrip and is used by the thread that holds it; nothing locks. Copies are made
// only through CopyList.
//
// Failures (only allocation can fail) are thrown as Error at level FATAL, with the
// operation's text; the list stays as far as it was changed.
#pragma once
#include <cstdint>
#include <list>

struct FlagListEntryStruct {
  static constexpr int32_t kNoZF = 0;
  static constexpr int32_t kZFreset = 1;  // end of a focus-fix range
  static constexpr int32_t kZFset = 2;    // start of a focus-fix range

  int32_t reserved = 0;   // always 0; kept and copied
  int32_t yPos = 0;       // the key of the entry
  int32_t zfKind = 0;     // kNoZF, kZFreset or kZFset
  uint16_t laserCode = 0; // bits 0-3 command (1 SetMin, 2 SetMax, 3 Inc, 4 Dec), bits 4-5 strobe
  uint8_t nrbTrigger = 0; // reported to the strip viewer; set by no operation here
  bool operator==(const FlagListEntryStruct&) const = default;
};

class FlagList {
 public:
  static constexpr int32_t kNoEnd = INT32_MIN;  // SetZFArea: the range has no end
  static constexpr int kForward = 1;            // scroll direction: increasing Y
  static constexpr int kBackward = 2;

  FlagList() = default;
  virtual ~FlagList();
  FlagList(const FlagList&) = delete;
  FlagList& operator=(const FlagList&) = delete;

  // Cursor to the first (last) entry; false for an empty list.
  bool First();
  bool Last();
  // The entry under the cursor, then the cursor moves on (back); null past the end.
  FlagListEntryStruct* GetNext();
  FlagListEntryStruct* GetPrev();

  // out = the entry at y, or {0, y, 0, 0} when there is none.
  void GetEntry(int32_t y, FlagListEntryStruct& out) const;
  // The focus-fix state in force at y for a scroll in direction: forward looks at the
  // nearest flagged entry below y, backward at the nearest above; true when it is ZFset.
  bool IsZFSet(int direction, int32_t y) const;

  // Stores the entry: replaces the one with the same yPos, else inserts it in order.
  void SetFlagData(const FlagListEntryStruct& entry);
  // Sets the focus-fix kind at y; a laser code there stays.
  void SetZFFlag(int32_t y, int32_t kind);
  // Sets the laser code at y; a focus-fix kind there stays.
  void SetLaserTrigger(int32_t y, uint16_t code);
  // Stores the whole entry, as SetFlagData.
  void InsertValue(const FlagListEntryStruct& entry);
  // Fills dest with copies of all entries in order. A non-empty dest is reported (2029
  // FATAL, not thrown) and emptied first.
  void CopyList(FlagList& dest) const;
  // Merges the focus-fix range from..to (to = kNoEnd: no end) into the list, leaving the
  // union of all ranges merged so far without redundant start or end flags. Entries whose
  // kind is cleared stay with their laser code.
  void SetZFArea(int direction, int32_t from, int32_t to);

  int32_t Count() const { return static_cast<int32_t>(entries_.size()); }
  bool IsEmpty() const { return entries_.empty(); }
  void RemoveAll();
  // The entries in order (traces, tests).
  const std::list<FlagListEntryStruct>& Entries() const { return entries_; }

 private:
  void StoreEntry(const FlagListEntryStruct& entry);
  void CleanUp(int direction, int32_t from, int32_t to);

  std::list<FlagListEntryStruct> entries_;
  std::list<FlagListEntryStruct>::iterator cursor_ = entries_.end();
};
