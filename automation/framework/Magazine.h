// Magazine: the plate store of an automated machine. It reads its cassettes from the
// registry (Automation\Magazine\ with Cassette0\ to Cassette9\), owns them, and answers
// the automations' searches: which cassette serves a job, which dock a plate kind goes
// to, which cassette belongs to a loader module or drawer; it counts plates per job,
// follows the moved-in sensors and configures multi-stack cassettes for the GUI.
//
// "Type" of Automation\Magazine\ decides the cassette class: 0 makes every cassette a
// CassetteStandard, any other value a CassetteEx (only for keys with a stack key).
//
// Cassettes are addressed by position (0-based place in the list: reading order by
// ascending number, then cassettes added by ConfigurePlateStacks) or by number (n of
// Cassette<n>); the two differ as soon as a number is missing. A lookup that finds
// nothing returns its default and reports nothing.
//
// Threads: the scan thread of the owning automation and its GUI command handlers use a
// magazine. Its recursive lock is held by every operation for its walk or change of the
// list, so a search never sees a list being reloaded or extended. Cassette pointers
// handed out stay valid until the next Reload or the destruction; using them is the
// owner's affair (under its automation lock).
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/JobList.h"
#include "app/JobRecords.h"
#include "app/MachineRecords.h"

class Cassette;
class RegistryAccess;

class Magazine {
 public:
  // Type 0, no cassette, any-dock flag off, then ReadConfiguration, whose errors leave
  // the constructor. The first form reads and writes through a registry access of its
  // own, the second through registry, which must outlive the magazine.
  Magazine();
  explicit Magazine(RegistryAccess& registry);
  Magazine(const Magazine&) = delete;
  Magazine& operator=(const Magazine&) = delete;
  virtual ~Magazine();

  // "Type" (missing: the held type is written back, 702 INFO), then every cassette key
  // 0 to 9 that exists (for a type other than 0 only those with Stack1\ or Stack2\), each
  // created, read and appended. Throws 521 FATAL when a cassette cannot be allocated,
  // 522 FATAL when no cassette was found, and passes the cassettes' errors on; the
  // cassettes read before an error stay in the list.
  void ReadConfiguration();
  // Deletes every cassette.
  void ClearCassettes();
  // ClearCassettes, then ReadConfiguration. Cassette pointers handed out become invalid.
  void Reload();

  int32_t GetType();
  bool GetAnyDock();

  // Access by position; a position outside the list gives the default in brackets.
  int32_t GetCassetteCount();
  Cassette* GetCassette(int32_t position);                    // (null)
  bool GetMovedIn(int32_t position);                          // (false)
  bool GetEmpty(int32_t position, int32_t stack);             // (false)
  bool IsCassetteSelected(int32_t position);                  // (false)
  int32_t GetPlatesLowWarningLevel(int32_t position);         // (0)
  int32_t GetPlateCount(int32_t position, int32_t stack);     // (0)
  int32_t GetAutomationModule(int32_t position);              // (-1)
  int32_t GetAutoProgram(int32_t position, int32_t stack);    // (-1)
  std::string GetCassetteName(int32_t position);              // ("Unknown")
  std::string GetPlateLayout(int32_t position, int32_t stack);  // ("Unknown")
  void SetMovedIn(bool movedIn, int32_t position);            // (nothing)
  // From the GUI: the plate count of stack 0 of the cassette at a position, both given
  // as text. A text that is no whole decimal number, or a negative count, is reported
  // (523 WARNING) and changes nothing.
  void SetPlateCount(std::string_view countText, std::string_view positionText);
  // Type 0: the cassette at position number; otherwise the cassette with that number.
  Cassette* FindCassette(int32_t number);

  // Access by automation module: the first cassette in list order of that module.
  int32_t GetDockIndexOfModule(int32_t module);  // (0)
  bool GetNoPaper(int32_t module);               // (false)
  void SetSelectedByModule(bool selected, int32_t module);
  void SetEmptyByModule(bool empty, int32_t module);  // stack 0
  void SetActiveByModule(int32_t module);

  // A moved-in cassette with the job's auto program (stack 0) and the job's dock (or any
  // dock when the flag is set). Without one, reports 2029 INFO and gives false.
  bool HasUsableCassette(const EXPOSUREJOBSTRUCT& job);
  // The automation module of the first cassette matching the job as above, moved in or
  // not; 2 when none matches.
  int32_t GetAutomationModuleForJob(const EXPOSUREJOBSTRUCT& job);
  // The dock of the moved-in cassette of that auto program with the most plates (the
  // first of equals); -1 when there is none.
  int32_t FindDockOfFullestCassette(int32_t autoProgram);
  // False as soon as one cassette reports stack 0 empty.
  bool AreAllCassettesFilled();
  // One plate of the job taken: type 0, every cassette of the job's auto program and
  // dock (any dock with the flag); other types, each stack of the job's plate-stack type
  // of the cassette with the job's cassette number.
  void DecrementPlateCount(const EXPOSUREJOBSTRUCT& job);
  void DecrementPlateCounts(const JobList& jobs);

  // Cassettes with an active moved-in sensor: moved in when their id equals code, else
  // moved out. Cassettes without an active sensor are not touched.
  void SetMovedInBySensor(int32_t code);
  // Cassettes with an active sensor whose id equals code are moved out.
  void SetMovedOutBySensor(int32_t code);
  // Type other than 0: the cassette with that number becomes the selected one.
  void SelectCassette(int32_t number);

  // The stack's plate count of the cassette at the position record.cassetteIndex.
  void FillPlateStack(int32_t stack, PLATESTACK_STRUCT record);
  // The GUI's cassette configuration (type other than 0). A cassette at position: each
  // record of type -1 deletes its stack, any other creates or changes it; both -1 delete
  // the cassette key (the object stays until Reload); else name and type are written and
  // the cassette read again. No cassette there: a new one with the lowest free number of
  // 1 to 9 is set up, read and appended. A name longer than Cassette::kMaxText is
  // refused with a report before anything is written.
  void ConfigurePlateStacks(std::string_view name, int32_t position, int32_t type, PLATESTACK_STRUCT first,
                            PLATESTACK_STRUCT second);

 protected:
  // The 564 magazine matches cassettes by auto program alone.
  void SetAnyDock(bool anyDock);

 private:
  // REQUIRES: lock_ held.
  Cassette* At(int32_t position);
  Cassette* OfModule(int32_t module);
  bool MatchesJob(Cassette& cassette, const EXPOSUREJOBSTRUCT& job);
  void DecrementPlateCountLocked(const EXPOSUREJOBSTRUCT& job);

  std::unique_ptr<RegistryAccess> ownRegistry_;  // when none was given
  RegistryAccess& registry_;
  int32_t type_ = 0;
  std::recursive_mutex lock_;
  std::vector<std::unique_ptr<Cassette>> cassettes_;  // never holds null
  bool anyDock_ = false;
};
