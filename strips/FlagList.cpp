/*
 * Keeps a sorted std::list with one entry per position and merges focus-fix ranges into it. New
 * and replaced entries go through StoreEntry, which upholds the order and the uniqueness of yPos;
 * the setters for a single field read the entry with GetEntry first so that its other fields
 * survive. SetZFArea asks IsZFSet whether an end or a start is needed, stores it with SetZFFlag
 * and lets CleanUp clear flags made redundant. A walk needs First or Last to place the cursor
 * before GetNext or GetPrev.
 */
#include "strips/FlagList.h"

#include <iterator>

#include "app/Error.h"
#include "platform/LastError.h"
#include "platform/StringFormat.h"
#include "platform/Thread.h"

namespace {

// The pattern of every changing operation: an Error is thrown again with the same code
// and the operation's text, anything else becomes 10001 with the system error code.
template <class Body>
void Guarded(const char* errorText, const char* systemFormat, Body&& body) {
  try {
    body();
  } catch (...) {
    if (const std::optional<int32_t> code = CaughtErrorCode()) throw Error(*code, errorText, Error::FATAL);
    const uint32_t lastError = platform::GetLastError();
    throw Error(10001, platform::StringPrintf(systemFormat, static_cast<int>(lastError)), Error::FATAL, lastError);
  }
}

}  // namespace

FlagList::~FlagList() = default;

bool FlagList::First() {
  cursor_ = entries_.begin();
  return !entries_.empty();
}

bool FlagList::Last() {
  if (entries_.empty()) {
    cursor_ = entries_.end();
    return false;
  }
  cursor_ = std::prev(entries_.end());
  return true;
}

// The pointer leads into the list itself. Writing yPos through it would break the ascending order
// that GetEntry, IsZFSet and StoreEntry rely on to stop early.
FlagListEntryStruct* FlagList::GetNext() {
  if (cursor_ == entries_.end()) return nullptr;
  FlagListEntryStruct* entry = &*cursor_;
  ++cursor_;
  return entry;
}

FlagListEntryStruct* FlagList::GetPrev() {
  if (cursor_ == entries_.end()) return nullptr;
  FlagListEntryStruct* entry = &*cursor_;
  // Nothing lies before begin(), so end() also marks a finished backward walk: after the first
  // entry is handed out, the following call returns null.
  cursor_ = cursor_ == entries_.begin() ? entries_.end() : std::prev(cursor_);
  return entry;
}

void FlagList::GetEntry(int32_t y, FlagListEntryStruct& out) const {
  for (const FlagListEntryStruct& e : entries_) {
    if (e.yPos == y) {
      out = e;
      return;
    }
    if (e.yPos > y) break;
  }
  out = FlagListEntryStruct{};
  out.yPos = y;
}

// Each loop starts at the far end and overwrites found until it reaches y, so the last match is
// the nearest one. The comparison excludes y itself: with ZFset at 100, forward gives false at 100
// and true at 101. An unknown direction runs neither loop and gives false.
bool FlagList::IsZFSet(int direction, int32_t y) const {
  const FlagListEntryStruct* found = nullptr;
  if (direction == kForward) {
    for (const FlagListEntryStruct& e : entries_) {
      if (e.yPos >= y) break;
      if (e.zfKind != 0) found = &e;
    }
  } else if (direction == kBackward) {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->yPos <= y) break;
      if (it->zfKind != 0) found = &*it;
    }
  }
  return found != nullptr && found->zfKind == FlagListEntryStruct::kZFset;
}

// Inserting before the first larger yPos keeps the order; 200 stored into 100, 300 lands before
// 300. Inserting or overwriting leaves other list nodes in place, so the cursor stays valid.
void FlagList::StoreEntry(const FlagListEntryStruct& entry) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->yPos == entry.yPos) {
      *it = entry;
      return;
    }
    if (it->yPos > entry.yPos) {
      entries_.insert(it, entry);
      return;
    }
  }
  entries_.push_back(entry);
}

void FlagList::SetFlagData(const FlagListEntryStruct& entry) {
  Guarded("Error in \"FlagList::SetFlagData\"", "SYSTEMERROR in \"FlagList::SetFlagData\" SystemErrorCode: %i",
          [&] { StoreEntry(entry); });
}

void FlagList::InsertValue(const FlagListEntryStruct& entry) {
  Guarded("Error in \"FlagList::InsertValue\"", "SYSTEMERROR in \"FlagList::InsertValue\" SystemErrorCode: %i",
          [&] { StoreEntry(entry); });
}

void FlagList::SetZFFlag(int32_t y, int32_t kind) {
  // Goes into the system error text and tells whether the failure came before or during
  // StoreEntry.
  int step = 1;
  try {
    FlagListEntryStruct entry;
    GetEntry(y, entry);
    entry.zfKind = kind;
    step = 4;
    StoreEntry(entry);
  } catch (const Error& e) {
    throw Error(e.GetCode(), "Error in \"FlagList::SetZFFlag\"", Error::FATAL);
  } catch (...) {
    platform::RethrowIfThreadExit();
    const uint32_t lastError = platform::GetLastError();
    throw Error(Error::FATAL, 10001, -1, "SYSTEMERROR in \"FlagList::SetZFFlag\" SystemErrorCode: %i Step: %i",
                static_cast<int>(lastError), step);
  }
}

void FlagList::SetLaserTrigger(int32_t y, uint16_t code) {
  Guarded("Error in \"FlagList::SetLaserTrigger\"",
          "SYSTEMERROR in \"FlagList::SetLaserTrigger\" SystemErrorCode: %i", [&] {
            FlagListEntryStruct entry;
            GetEntry(y, entry);
            entry.laserCode = code;
            StoreEntry(entry);
          });
}

void FlagList::RemoveAll() {
  entries_.clear();
  // clear() invalidates an iterator to an erased entry, so the cursor has to be set again.
  cursor_ = entries_.end();
}

void FlagList::CopyList(FlagList& dest) const {
  // Without this test a list copied onto itself would be emptied below and its entries lost.
  if (&dest == this) return;
  if (!dest.IsEmpty()) {
    // The Error is constructed but not thrown, so the copy still takes place after the report.
    Error(Error::FATAL, 2029, -1, "Error in \"FlagList::CopyList\" newList.Count(): %i larger than zero",
          dest.Count());
    try {
      dest.RemoveAll();
    } catch (const Error& e) {
      Error(e.GetCode(), "Error in \"FlagList::CopyList\" 1.Abschnitt", Error::FATAL);
    } catch (...) {
      platform::RethrowIfThreadExit();
      const uint32_t lastError = platform::GetLastError();
      Error(Error::FATAL, 10001, -1, "SYSTEMERROR in \"FlagList::CopyList\" 1.Abschnitt SystemErrorCode: %i",
            static_cast<int>(lastError));
    }
  }
  Guarded("Error in \"FlagList::CopyList\"", "SYSTEMERROR in \"FlagList::CopyList\" SystemErrorCode: %i", [&] {
    for (const FlagListEntryStruct& e : entries_) dest.InsertValue(e);
  });
}

void FlagList::SetZFArea(int direction, int32_t from, int32_t to) {
  Guarded("Error in \"FlagList::SetZFArea\"", "SYSTEMERROR in \"FlagList::SetZFArea\" SystemErrorCode: %i", [&] {
    // The end is checked before the start is stored. In an empty list, storing ZFset at 100 first
    // would make IsZFSet(200) true, and the end at 200 would be skipped.
    if (to != kNoEnd && !IsZFSet(direction, to)) SetZFFlag(to, FlagListEntryStruct::kZFreset);
    if (!IsZFSet(direction, from)) SetZFFlag(from, FlagListEntryStruct::kZFset);
    CleanUp(direction, from, to);
  });
}

void FlagList::CleanUp(int direction, int32_t from, int32_t to) {
  if (direction != kForward && direction != kBackward) return;
  const bool forward = direction == kForward;
  // Ascending Y: a run of starts (forward) or of ends (backward) keeps only its first.
  const int32_t runKind = forward ? FlagListEntryStruct::kZFset : FlagListEntryStruct::kZFreset;
  int32_t remembered = 0;
  for (FlagListEntryStruct& e : entries_) {
    if (e.zfKind == 0) continue;
    // Entries of kind 0 do not interrupt a run. Forward, ZFset at 50 and at 100 with only a laser
    // code between them leaves the one at 50.
    if (e.zfKind == runKind && remembered == runKind) {
      e.zfKind = 0;
      continue;
    }
    remembered = e.zfKind;
  }
  // Descending Y.
  if (to == kNoEnd) {
    // An open range: no end flag may remain on its far side.
    for (FlagListEntryStruct& e : entries_) {
      if (e.zfKind != FlagListEntryStruct::kZFreset) continue;
      if (forward ? e.yPos > from : e.yPos < from) e.zfKind = 0;
    }
    return;
  }
  // The opposite flag is thinned from the top, so the highest of a run survives. Forward, ZFreset
  // at 200 and 300 keeps 300; backward, where a range starts at its upper position, the highest
  // ZFset stays.
  const int32_t lowRunKind = forward ? FlagListEntryStruct::kZFreset : FlagListEntryStruct::kZFset;
  remembered = 0;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->zfKind == 0) continue;
    if (it->zfKind == lowRunKind && remembered == lowRunKind) {
      it->zfKind = 0;
      continue;
    }
    remembered = it->zfKind;
  }
}
