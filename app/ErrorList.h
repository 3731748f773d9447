// ErrorList: the one process-wide list of reported errors that passed the GUI mask.
// The main dialog observes it and shows the entries in its log window; the GUI's status
// poll takes all entries and empties the list (TakeAll).
//
// Every operation takes the list's own lock, so any thread may add, walk, take or
// clear. Observers are notified while that lock is held: an Update must only note the
// change (set a flag) and never call back into the list. Error::Report adds while it
// holds the error-log lock, so the lock order is error-log lock, then list lock.
//
// At most kCapacity + 1 (501) entries are kept: Add appends while the list holds
// kCapacity entries or fewer; later errors are dropped, but observers are still told.
//
// The GUI's text of an entry (what a status answer carries for it) is made once, on the
// reporting thread and outside the lock, by the formatter the GUI link sets; the poll
// then only joins the texts.
//
// Walking: GetFirst and GetNext each lock by themselves, so a walk sees entries added
// meanwhile at its end. A position names an entry by its serial number, never by a
// node, so a position that a Clear (or TakeAll) on another thread has overtaken simply
// ends the walk instead of following freed memory.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include "app/Error.h"
#include "app/Observable.h"

class ErrorList : public Observable {
 public:
  static constexpr size_t kCapacity = 500;
  // A position in a walk; empty ("none") after the last entry.
  using Position = std::optional<uint64_t>;

  // The process-wide list (created on first use, before any thread runs).
  static ErrorList& Instance();

  ErrorList() = default;
  // Clears the list (notifying the observers that are still attached).
  ~ErrorList() override;

  // Appends a copy when the list holds kCapacity entries or fewer; then notifies, also
  // when nothing was added.
  void Add(const Error& error);
  // Removes every entry and notifies.
  void Clear();
  bool IsEmpty() const;
  size_t Count() const;
  // Copies the first entry and sets position to the next one (none after the last).
  // False when the list is empty.
  bool GetFirst(Error& error, Position& position) const;
  // Copies the entry at position and advances it. False (position none) when the
  // position is none or its entry is gone (cleared meanwhile).
  bool GetNext(Error& error, Position& position) const;
  // All entries, oldest first, and the list emptied in the same step; notifies when
  // the list was not empty.
  std::vector<Error> TakeAll();
  // The same with each entry's GUI text (empty for an entry added while no formatter was
  // set).
  struct Taken {
    Error error;
    std::string guiText;
  };
  std::vector<Taken> TakeAllWithTexts();
  // Gives taken entries back once their texts are used: later Adds reuse their memory, so
  // a burst of reports and the poll that takes it allocate and free nothing once warm.
  // At most kCapacity + 1 entries are kept, and none with a buffer above kRecycledBytes.
  static constexpr size_t kRecycledBytes = 1024;
  void Recycle(std::vector<Taken>&& taken);
  // Sets the formatter of the entries' GUI texts (null: none). Any thread. It appends the
  // text to an empty string (whose capacity it may reuse).
  using GuiTextFormatter = void (*)(const Error&, std::string& text);
  void SetGuiTextFormatter(GuiTextFormatter formatter);
  // A copy of all entries, oldest first.
  std::vector<Error> Snapshot() const;

  void Attach(Observer* observer) override;
  void Detach(Observer* observer) override;
  bool Notify() override;

 private:
  mutable std::recursive_mutex mutex_;  // Notify runs inside Add and Clear
  std::vector<Taken> entries_;
  std::vector<Taken> spent_;           // recycled entries, reused by Add
  std::vector<Taken> spareStorage_;    // an empty vector whose capacity the next take reuses
  std::atomic<GuiTextFormatter> formatter_{nullptr};
  uint64_t firstSerial_ = 0;  // serial number of entries_.front()
};
