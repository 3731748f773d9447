// PortLog: the daily log of one serial channel, ".\logs\Port<name>.log" (the day of the
// month goes before the extension, old files are deleted by "LogFileAge[days]"; see
// LogFile). Each entry is the local time of day "hh:mm:ss", a tab and the text, flushed
// at once, so a log read after a crash holds every entry written.
//
// Port names come from settings that the GUI can edit, so only letters, digits, '-' and
// '_' of a name reach the file name; every other byte (separators, dots, blanks,
// control characters) becomes '_'. Data bytes from a device go through DataText before
// they are written, so that a peer cannot forge lines.
//
// Thread-safe: reader and sender threads of a port write to the same log.
#pragma once
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

class LogFile;

class PortLog {
 public:
  PortLog();
  ~PortLog();
  PortLog(const PortLog&) = delete;
  PortLog& operator=(const PortLog&) = delete;

  // Opens (or reopens) the log of a port. A file that cannot be opened is reported by
  // LogFile (2030) and the log then ignores entries.
  void Open(std::string_view portName);
  void Close();
  bool IsOpen() const;
  // One entry; nothing when closed.
  void Write(std::string_view text);
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The Linux path of the file being written; empty when closed.
  std::string Path() const;

  // The Windows-style path of a port's log: ".\logs\Port" + CleanName(name) + ".log".
  static std::string PathFor(std::string_view portName);
  static std::string CleanName(std::string_view portName);
  // Exactly size bytes as log text, control characters escaped ("\r", "\x01").
  static std::string DataText(const char* data, size_t size);

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<LogFile> file_;
};
