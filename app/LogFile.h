// LogFile: the output stream through which every log and data file of the program is
// written (the daily error log, status and trace logs, the 1-Wire CSV files). Paths are
// given in the program's Windows form (".\logs\err.log") and live below the working
// directory (logs/err.log); see platform::ToLinuxPath.
//
// Two forms:
// - Daily (path, registry root key): the two digits of today's day of the month (UTC)
//   go into the file name before its extension (".\logs\err.log" -> logs/err07.log);
//   the file is appended to. Before that, on the first open of the day (UTC) of this
//   folder and name in the process, files of the same name pattern (two digits in that
//   place) in the same folder whose last write lies more than "LogFileAge[days]" whole
//   days back are deleted (default 10, at most 100). A file name without a "."
//   gets the digits in front of it.
// - Plain (path, mode): 'b' binary and emptied, 't' text and emptied, any other letter
//   appends text.
// Both create the missing folder of the path. When the file cannot be opened they
// report 2030 (WARNING, to the error list only) and the stream ignores writes.
//
// Writes are the stream's own; "\n" ends a line. Text that comes from outside (the GUI,
// peers, files) should pass through EscapeControls before it is written, so that it
// cannot forge lines. A LogFile is used by one thread at a time; the destructor flushes
// and closes, swallowing failures.
#pragma once
#include <fstream>
#include <string>
#include <string_view>

class LogFile : public std::ofstream {
 public:
  static constexpr uint32_t kDefaultAgeDays = 10;
  static constexpr uint32_t kMaxAgeDays = 100;

  // Daily form.
  LogFile(const std::string& path, const std::string& rootKey);
  // Plain form.
  LogFile(const std::string& path, char mode);
  ~LogFile() override;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // True when opening created the file.
  bool IsNewFile() const { return newFile_; }
  bool IsBinary() const { return binary_; }
  // The Linux path opened (with the day inserted for the daily form).
  const std::string& Path() const { return path_; }

  // The Linux path of the daily file for a Windows-style path and a day of the month.
  static std::string DailyPath(const std::string& windowsPath, int dayOfMonth);
  // Replaces control characters (below 0x20 and 0x7F) by "\n", "\r", "\t" or "\xHH";
  // other bytes, also those of ISO-8859-1 text, stay as they are.
  static std::string EscapeControls(std::string_view text);

 private:
  void OpenReporting(std::ios::openmode mode);

  std::string path_;
  bool newFile_ = false;
  bool binary_ = false;
};
