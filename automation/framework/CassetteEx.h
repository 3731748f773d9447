// CassetteEx: the cassette of every magazine whose type is not 0 (the VLF machines'):
// up to two plate stacks side by side, stack n (0 or 1) in the key Stack<n+1>\ below the
// cassette key, each held as a PLATESTACK_STRUCT. The GUI creates, changes and deletes
// stacks; the automation counts plates per stack; every change is written at once.
//
// Of the cassette key it reads only "Name", "Plates low warning level", "Moved In",
// "Type" and "ActiveStartTime"; dock index and auto program stay -1, the moved-in sensor
// stays off with id 0, the automation module 0, no paper false. There is no "Key-1"
// mirror. Stacks appear and disappear in memory only at the next ReadConfiguration.
//
// Guarded operations take a stack index of 0 or 1 and throw 512 FATAL "Invalid stack
// index in function 'CassetteEx::<operation>'" for any other (negative ones included).
// Threads: as every cassette, used under its owner's lock.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "app/MachineRecords.h"
#include "automation/framework/Cassette.h"

class CassetteEx : public Cassette {
 public:
  // Reads nothing; the creator calls ReadConfiguration next.
  CassetteEx(std::string key, std::string backupKey, int32_t index, RegistryAccess& registry);

  // When the flag changes, both stacks' empty reports are cleared first (writing
  // "PlatesEmpty[bool]" into both stack keys, creating a missing one); then "Moved In" is
  // written, a failure throwing 524 FATAL "Moved In".
  void SetMovedIn(bool movedIn) override;
  bool GetEmpty(int32_t stack) override;
  // Writes "PlatesEmpty[bool]" into the stack key; a failure throws 524 FATAL.
  void SetEmpty(bool empty, int32_t stack) override;
  int32_t GetAutoProgram(int32_t stack) override;
  // Writes the text as the stack's "AutoProgram", takes its number and reads the whole
  // cassette again. A text longer than kMaxText would not read back: it is refused with
  // a 523 WARNING and nothing changes.
  void SetAutoProgram(std::string_view text, int32_t stack) override;
  std::string GetPlateLayout(int32_t stack) override;
  int32_t GetPlateCount(int32_t stack) override;  // guarded
  // A stack index other than 0 or 1 does nothing. The count goes down by one, never
  // below 0; it is written only when the stack key exists (524 FATAL on failure), else
  // it changes in memory only.
  void DecrementPlateCount(int32_t stack) override;
  // Guarded; writes "Plate Count" into the stack key; a failure throws 524 FATAL.
  void SetPlateCount(int32_t count, int32_t stack) override;
  // The stack's count takes the record's; every other field stays; then SavePlateStack.
  void FillPlateStack(int32_t stack, PLATESTACK_STRUCT record) override;
  void Refresh() override;  // the same as ReadConfiguration
  ~CassetteEx() override;
  // Stacks first (a stack key without "AutoProgram" is absent, with 523 INFO; a missing
  // "Plate Count" throws 523 FATAL), then the cassette key ("Name", "Plates low warning
  // level", "Moved In" required; "Type" 0 when missing, written back).
  void ReadConfiguration() override;

  int32_t GetStackCount() const { return stackCount_; }
  int32_t GetPlateEdgeX(int32_t stack);
  int32_t GetStackType(int32_t stack);
  void GetPlateStack(PLATESTACK_STRUCT& out, int32_t stack);
  int32_t GetCassetteType() const { return cassetteType_; }
  // An existing stack keeps its plate count, empty report and cassette index and takes
  // every other field from the record; a new stack takes the whole record. Then
  // SavePlateStack. The stack exists in memory after the next reading.
  void CreatePlateStack(int32_t stack, PLATESTACK_STRUCT record);
  // Deletes the stack key with everything below it; the held stack stays until the next
  // reading. The record is not used.
  void DeletePlateStack(int32_t stack, PLATESTACK_STRUCT record);
  bool GetStackExists(int32_t stack);
  // Writes "Name" (the member takes it) and "Type" (the member follows at the next
  // reading); failures are reported as 523 INFO with the key path and the value name.
  // A name longer than kMaxText is refused with a 523 WARNING before anything is written.
  void SetCassetteData(std::string_view name, int32_t type);
  // Sets up a new cassette's key: "Name", "Plates low warning level" "30", "Moved In" 1,
  // "Type", and "ActiveStartTime" one year back. A name longer than kMaxText is refused
  // with a 523 WARNING before anything is written.
  void CreateCassetteData(std::string_view name, int32_t type);
  // Deletes the cassette key with all its values and stacks; true on success. The object
  // stays until the magazine drops it.
  bool DeleteCassette();

  // Writes the held stack into its stack key (created when missing), value by value.
  void SavePlateStack(int32_t stack);

  // False (with a 523 WARNING naming the value) for a text the registry could not read back.
  static bool TextFits(std::string_view text, const std::string& what);

 private:
  // Throws 512 FATAL for a stack index other than 0 or 1.
  static void CheckStack(int32_t stack, const char* operation);
  void ReadStack(int32_t stack);

  int32_t stackCount_ = 0;
  std::string stackKeys_[2];
  int32_t cassetteType_ = -1;
  PLATESTACK_STRUCT stacks_[2];
};
