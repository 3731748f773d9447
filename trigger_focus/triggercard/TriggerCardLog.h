// TriggerCardLog: the activity log of one card's uploads, "logs\Triggerkarte<h><DD>.log"
// (h the head index 0 or 1, DD the day of the month), opened in append mode for each
// upload call that logs; the local time is taken once at opening. Full lines are
// "hh:mm:ss >> text", short lines "0 >> text".
//
// What each card writes per slot, until the first empty slot:
// - TR8 card: the full text when "LogAllTrigger" is set, else the short text.
// - FPGA card and TR card: always the full text, and runs of position lines are cut:
//   after 100 position lines in a row (0x3FFFFFFF with "LogAllTrigger") the block
//   "25 blanks / "  ... Skipped logging ..." / 25 blanks" is written and later position
//   lines are held back, only the latest kept; the next other line writes the held one
//   before itself and starts a new run. The run counter of a card kind is shared by
//   both heads and kept across calls (an atomic); the held line belongs to the head's
//   command object.
//
// One object per upload call, used by the uploading thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "app/LogFile.h"
#include "platform/Clock.h"
#include "trigger_focus/triggercard/TriggerCardFormats.h"

class TriggerCardLog {
 public:
  static constexpr uint32_t kRunLimit = 100;
  static constexpr uint32_t kRunLimitAll = 0x3FFFFFFF;  // with "LogAllTrigger"
  static constexpr const char* kSkippedLine = "  ... Skipped logging ...";

  // The position line a cut run holds back (one per head's command object).
  struct HeldLine {
    bool held = false;
    std::string text;
  };
  // The run counters, one per card kind, shared by both heads.
  static std::atomic<uint32_t>& TrRunCount();
  static std::atomic<uint32_t>& FpgaRunCount();

  // The file's name in the program's form: "logs\Triggerkarte%d%02d.log".
  static std::string FileName(int32_t headIndex, int dayOfMonth);

  // Opens the head's file for today (by the process clock's local time).
  explicit TriggerCardLog(int32_t headIndex);
  TriggerCardLog(const TriggerCardLog&) = delete;
  TriggerCardLog& operator=(const TriggerCardLog&) = delete;

  // The slots of one upload call, by card.
  void LogTr8(const triggercard::Tr8Instruction* slots, uint32_t count, bool logAllTrigger);
  void LogFpga(const triggercard::Tr8Instruction* slots, uint32_t count, bool logAllTrigger, HeldLine& held);
  void LogTr(const triggercard::TrInstruction* slots, uint32_t count, bool logAllTrigger, HeldLine& held);

  // The texts of one slot.
  static std::string Tr8FullText(const triggercard::Tr8Instruction& slot);
  static std::string Tr8ShortText(const triggercard::Tr8Instruction& slot);
  static std::string TrFullText(const triggercard::TrInstruction& slot);

 private:
  void FullLine(const std::string& text);
  void ShortLine(const std::string& text);
  // A full line within the cut runs of position lines.
  void RunLine(const std::string& text, bool position, std::atomic<uint32_t>& count, uint32_t limit,
               HeldLine& held);

  platform::WallTime time_;
  LogFile file_;
};
