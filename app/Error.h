// Error: the one report and exception object of the whole program.
//
// Constructing an Error with a code reports it at once: when its level shares a bit
// with the log mask it is appended as one line to the daily error log ".\logs\err.log"
// (logs/errDD.log below the working directory, DD the day of the month) and, when it
// also shares a bit with the GUI mask, copied into the ErrorList that the log window
// shows and the GUI polls. Where a fault ends an operation the same object is thrown
// by value; catchers copy it, store it or report a new one:
//
//   throw Error(702, "Heads\\FirstHead\\ExposureTime[ms]", Error::FATAL);
//   Error(Error::INFO, 212, -1, "Installed %s on node %d", name, node);  // report only
//
// An Error is a plain value (ErrorData); copying copies it whole and reports nothing.
// Any thread may construct, report and throw errors. The texts of a report are made on
// the reporting thread; one process-wide re-entrant lock (the error-log lock) then covers
// only the line write and the list entry, so lines never interleave. The daily log stays
// open between reports and is opened again when the day changes. The ErrorList takes its
// own lock inside (order: error-log lock, list lock).
// Reporting never throws (except platform::ThreadExit, which always passes through).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "app/JobIDContainer.h"

// An info text argument: a C string (null gives an empty info), a std::string or a view.
class InfoText {
 public:
  InfoText(const char* text) : text_(text != nullptr ? std::string_view(text) : std::string_view()) {}
  InfoText(const std::string& text) : text_(text) {}
  InfoText(std::string_view text) : text_(text) {}
  std::string_view View() const { return text_; }

 private:
  std::string_view text_;
};

// The body of every Error, copied whole into list entries and caught copies.
struct ErrorData {
  int32_t code = 0;       // message code and number of its language text; 0: no error
  int32_t jobID = -1;     // job concerned, -1 for none
  JobIDs jobIDs;          // the jobs of a head pair, 0 for none
  int64_t time = 0;       // seconds since 1970-01-01 UTC at construction
  std::string info;       // at most kMaxInfo characters
  uint32_t level = 0;     // level bits
  uint32_t systemError = 0;  // last-error value belonging to the report, 0 for none
};

class Error {
 public:
  // Level bits; a report may carry several. The names are the texts written to the log.
  static constexpr uint32_t INFO = 0x1;
  static constexpr uint32_t WARNING = 0x2;
  static constexpr uint32_t FATAL = 0x4;
  static constexpr uint32_t DEBUG = 0x8;
  static constexpr uint32_t SOCKET = 0x10;
  static constexpr uint32_t POS = 0x20;
  static constexpr uint32_t SO_PERI = 0x40;
  static constexpr uint32_t AUTOMATION = 0x80;
  static constexpr uint32_t HEADPC = 0x100;
  static constexpr uint32_t FILE = 0x200;
  static constexpr uint32_t JOB = 0x400;
  static constexpr uint32_t MESSAGE = 0x1000;

  static constexpr size_t kMaxInfo = 2047;           // longer info is cut
  static constexpr size_t kMaxFormattedInfo = 1023;  // the printf form's bound
  static constexpr size_t kMaxSystemErrorText = 1023;

  // No report: code 0, level FATAL.
  Error();
  // The reporting forms. Each takes the current time (platform::GetClock), applies
  // SetLevel and reports (to the file and the list, as the masks say).
  Error(int32_t code, InfoText info, uint32_t level, uint32_t systemError = 0);
  Error(int32_t code, int32_t jobID, InfoText info, uint32_t level, uint32_t systemError = 0);
  Error(int32_t code, JobIDs jobIDs, InfoText info, uint32_t level, uint32_t systemError = 0);
  // FATAL when fatal, else WARNING; written to the file only when fatal. The log files
  // use it so that a log that cannot be opened is not reported into a file.
  Error(int32_t code, bool fatal, InfoText info);
  // printf-style info, cut at kMaxFormattedInfo characters.
  Error(uint32_t level, int32_t code, int32_t jobID, const char* format, ...)
      __attribute__((format(printf, 5, 6)));

  Error(const Error&) = default;
  Error& operator=(const Error&) = default;
  // A moved-from Error keeps its code and level and has an empty info.
  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;

  // Sets the level; then, for a code other than 0, a DWORD "Level" under the existing key
  // "Software\Corvane\Halvane\Error\<code>\" replaces it when it shares a bit with the
  // log mask. The key is only tested, never created; the value comes from the calling
  // thread's copy while no process has written it since (see RegistryStore::GetValue).
  void SetLevel(uint32_t level);
  // Writes the line (when toFile) and adds to the ErrorList, as the masks say.
  void Report(bool toFile);

  // The language text of the code (empty when there is none), at most 299 characters.
  std::string GetText() const;
  const std::string& GetInfo() const { return data_.info; }
  // "  %5i": two blanks and the code right-aligned in five places.
  std::string GetCodeText() const;
  // Local date and time of the report: "DD.MM.YYYY hh:mm:ss".
  std::string GetTimeText() const;
  // "System Error Code: %5i <text>" or empty. When no system error is stored, the
  // calling thread's platform last error (set only by our wrappers on a real failure)
  // is taken and stored first.
  std::string GetSystemErrorText();
  // The level column: names in a fixed order, ":" and padding (at least 15 characters).
  std::string GetLevelText() const;
  // The log window's line: level, time, code, language text, "  Info: ", info.
  std::string GetLine() const;
  // The err.log line without its line break; control characters escaped.
  std::string GetLogLine();

  int32_t GetCode() const { return data_.code; }
  int32_t GetJobID() const { return data_.jobID; }
  JobIDs GetJobIDs() const { return data_.jobIDs; }
  int64_t GetTime() const { return data_.time; }
  uint32_t GetLevel() const { return data_.level; }
  uint32_t GetSystemError() const { return data_.systemError; }
  const ErrorData& Data() const { return data_; }

  // The level text of any level value (see GetLevelText).
  static std::string LevelText(uint32_t level);

  // The two process-wide masks; both start at 0xF (INFO, WARNING, FATAL, DEBUG).
  static uint32_t GetLogMask();
  static uint32_t GetGuiMask();
  static void SetLogMask(uint32_t mask);
  static void SetGuiMask(uint32_t mask);
  // What the machine does with "LogFilter" and "GUIFilter": log mask = LogFilter | 0x17BF,
  // GUI mask = GUIFilter | 0x1006, then the log mask also takes every GUI bit.
  static void SetMasksFromFilters(uint32_t logFilter, uint32_t guiFilter);

  // Headless runs also write every err.log line to standard output.
  static void SetEchoToStdout(bool echo);

 private:
  void Init(int32_t code, int32_t jobID, JobIDs jobIDs, std::string_view info, uint32_t systemError);

  ErrorData data_;
};

// Inside a catch handler, the code of the exception being handled: an Error's own code;
// none for anything else (a std::exception or an unknown object, which handlers report
// as a system error). platform::ThreadExit is rethrown first, so a thread's end passes
// every "catch everything and report" handler. Outside a handler: none.
//
//   } catch (...) {
//     const int32_t code = CaughtErrorCode().value_or(10001);
//     Error(4500, "...", Error::FATAL);
//     SetError(code);
//   }
std::optional<int32_t> CaughtErrorCode();
