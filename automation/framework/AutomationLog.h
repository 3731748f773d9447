// AutomationLog: the daily automation log ".\logs\AutomationLogFile.txt" (logs/
// AutomationLogFileDD.txt below the working directory) into which the step programs write
// their timer and finish lines and the automation modules their state changes, and the
// automation-wide switch "LogAllStateTimes[bool]" that asks for those lines.
//
// Any thread may call it; each line opens, appends and closes the file (LogFile, daily form
// with the registry root for its age setting), so lines of several writers never mix
// within one line. Nothing here throws: a file that cannot be opened is reported by
// LogFile (2030) and the line is lost.
#pragma once
#include <string>
#include <string_view>

class AutomationLog {
 public:
  static constexpr const char kPath[] = ".\\logs\\AutomationLogFile.txt";
  // The key of the automation-wide settings.
  static constexpr const char kKey[] = "Software\\Corvane\\Halvane\\Automation\\";
  static constexpr const char kLogAllStateTimes[] = "LogAllStateTimes[bool]";

  // Appends "<date> <time>,<text>" and a line end. The date and time are the wall clock's,
  // printed as the error log prints them ("dd.mm.yyyy hh:mm:ss").
  static void WriteLine(std::string_view text);
  // The line WriteLine writes now, without its line end.
  static std::string Line(std::string_view text);

  // "LogAllStateTimes[bool]" under kKey. Missing: 702 INFO "Automation\LogAllStateTimes[bool]",
  // 0 written back, false. A value of another type is kept as it is (it may be mended by
  // hand) and reported 702 WARNING with the full key and name; false.
  static bool ReadLogAllStateTimes();
};
