#include "app/Error.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>

#include "app/ErrorList.h"
#include "app/LanguageDll.h"
#include "app/LogFile.h"
#include "app/RegistryAccess.h"
#include "platform/Clock.h"
#include "platform/LastError.h"
#include "platform/Path.h"
#include "platform/StringFormat.h"
#include "platform/Thread.h"

namespace {

std::atomic<uint32_t> g_logMask{0xF};
std::atomic<uint32_t> g_guiMask{0xF};
std::atomic<bool> g_echo{false};

constexpr int64_t kDayMs = 24LL * 60 * 60 * 1000;

// Serialises the line write and the list entry of a report, and guards the open daily
// log. Re-entrant, because a report can raise another one (the log file that cannot be
// opened reports 2030 from inside).
std::recursive_mutex& ErrorLogLock() {
  static std::recursive_mutex lock;
  return lock;
}

// The daily error log, kept open between reports. It is opened again when the day
// changes, or when the path no longer names the file opened (deleted, moved, or another
// working directory), so a line never goes to a file nobody can read.
// REQUIRES: ErrorLogLock held.
class DailyErrorLog {
 public:
  void WriteLine(const std::string& line, int64_t nowMs) {
    const int64_t day = nowMs / kDayMs;
    if (file_ && (day != day_ || !file_->good() || platform::FileIdOf(file_->Path()) != id_))
      file_.reset();
    if (!file_) {
      auto file = std::make_unique<LogFile>(".\\logs\\err.log", kRegistryRootKey);
      if (!file->is_open()) return;  // reported by LogFile; tried again on the next line
      id_ = platform::FileIdOf(file->Path());
      day_ = day;
      file_ = std::move(file);
    }
    *file_ << line << '\n';
    file_->flush();  // the line is handed to the file system before the report returns
  }

 private:
  std::unique_ptr<LogFile> file_;
  int64_t day_ = -1;
  platform::FileId id_;
};

DailyErrorLog& ErrorLog() {
  static DailyErrorLog log;
  return log;
}

// The per-code "Level" value of "Error\<code>\". Every report reads it, also one that the
// masks then drop, so it comes from the reading thread's own copy of the value, which the
// store keeps while its change table shows no write of it (by this process or another
// one, orvix-regedit for instance): no transaction and no lock shared between reporters.
std::optional<uint32_t> LevelOverride(int32_t code) {
  std::string key = kRegistryRootKey;
  key += "Error\\";
  key += std::to_string(code);
  key += '\\';
  uint32_t stored = 0;
  if (!RegistryAccess().ReadDword(key, "Level", stored, false)) return std::nullopt;
  return stored;
}

struct LevelName {
  uint32_t bit;
  const char* name;
};
// The order of the names in the level column.
constexpr LevelName kLevelNames[] = {
    {Error::HEADPC, "HEADPC"},   {Error::FILE, "FILE"},       {Error::JOB, "JOB"},
    {Error::SOCKET, "SOCKET"},   {Error::AUTOMATION, "AUTOMATION"}, {Error::POS, "POS"},
    {Error::SO_PERI, "SO_PERI"}, {Error::FATAL, "FATAL"},     {Error::WARNING, "WARNING"},
    {Error::INFO, "INFO"},       {Error::MESSAGE, "MESSAGE"}, {Error::DEBUG, "DEBUG"},
};

}  // namespace

Error::Error() { data_.level = FATAL; data_.time = platform::GetClock().WallMs() / 1000; }

Error::Error(int32_t code, InfoText info, uint32_t level, uint32_t systemError) {
  Init(code, -1, JobIDs{}, info.View(), systemError);
  SetLevel(level);
  Report(true);
}

Error::Error(int32_t code, int32_t jobID, InfoText info, uint32_t level, uint32_t systemError) {
  Init(code, jobID, JobIDs{}, info.View(), systemError);
  SetLevel(level);
  Report(true);
}

Error::Error(int32_t code, JobIDs jobIDs, InfoText info, uint32_t level, uint32_t systemError) {
  Init(code, -1, jobIDs, info.View(), systemError);
  SetLevel(level);
  Report(true);
}

Error::Error(int32_t code, bool fatal, InfoText info) {
  Init(code, -1, JobIDs{}, info.View(), 0);
  SetLevel(fatal ? FATAL : WARNING);
  Report(fatal);
}

Error::Error(uint32_t level, int32_t code, int32_t jobID, const char* format, ...) {
  std::string text;
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    text = platform::StringVPrintf(format, args);
    va_end(args);
  }
  // The info ends at a formatted NUL, as a C text would, and is cut at the form's bound.
  Init(code, jobID, JobIDs{}, std::string_view(text.c_str()).substr(0, kMaxFormattedInfo), 0);
  SetLevel(level);
  Report(true);
}

void Error::Init(int32_t code, int32_t jobID, JobIDs jobIDs, std::string_view info,
                 uint32_t systemError) {
  data_.code = code;
  data_.jobID = jobID;
  data_.jobIDs = jobIDs;
  data_.time = platform::GetClock().WallMs() / 1000;
  data_.info.assign(info.substr(0, kMaxInfo));
  data_.systemError = systemError;
}

void Error::SetLevel(uint32_t level) {
  data_.level = level;
  if (data_.code == 0) return;
  const std::optional<uint32_t> stored = LevelOverride(data_.code);
  if (stored && (*stored & GetLogMask()) != 0) data_.level = *stored;
}

void Error::Report(bool toFile) {
  if ((data_.level & GetLogMask()) == 0) return;
  try {
    // The texts are made before the lock, so that reporters wait only for the write.
    std::string line;
    if (toFile) line = GetLogLine();
    std::lock_guard lock(ErrorLogLock());
    if (toFile) {
      ErrorLog().WriteLine(line, platform::GetClock().WallMs());
      if (g_echo.load()) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
      }
    }
    if ((data_.level & GetGuiMask()) != 0) ErrorList::Instance().Add(*this);
  } catch (...) {
    // A report that fails is lost; the reporter goes on. ThreadExit passes through.
    platform::RethrowIfThreadExit();
  }
}

std::string Error::GetText() const {
  return LanguageDll::Instance().LoadText(data_.code);
}

std::string Error::GetCodeText() const {
  char text[32];
  std::snprintf(text, sizeof text, "  %5i", static_cast<int>(data_.code));
  return text;
}

std::string Error::GetTimeText() const {
  const platform::WallTime t = platform::ToLocal(data_.time * 1000);
  char text[64];
  std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d", t.day, t.month, t.year,
                t.hour, t.minute, t.second);
  return text;
}

std::string Error::GetSystemErrorText() {
  if (data_.systemError == 0) data_.systemError = platform::GetLastError();
  if (data_.systemError == 0) return {};
  std::string text = "System Error Code: ";
  char code[16];
  std::snprintf(code, sizeof code, "%5i", static_cast<int>(data_.systemError));
  text += code;
  text += ' ';
  text += platform::SystemErrorText(data_.systemError);
  if (text.size() > kMaxSystemErrorText) text.resize(kMaxSystemErrorText);
  return text;
}

std::string Error::LevelText(uint32_t level) {
  std::string text;
  for (const LevelName& entry : kLevelNames) {
    if ((level & entry.bit) == 0) continue;
    if (!text.empty()) text += ' ';
    text += entry.name;
  }
  if (text.empty()) text = "UNKNOWN";
  text += ':';
  text.append(3 - text.size() % 4, ' ');
  if (text.size() < 14) text.append(14 - text.size(), ' ');
  text += ' ';
  return text;
}

std::string Error::GetLevelText() const { return LevelText(data_.level); }

std::string Error::GetLine() const {
  return GetLevelText() + GetTimeText() + GetCodeText() + GetText() + "  Info: " + data_.info;
}

std::string Error::GetLogLine() {
  const std::string systemError = GetSystemErrorText();
  return LogFile::EscapeControls(GetLevelText() + GetTimeText() + GetCodeText() + ": " +
                                 GetText() + "  Info: " + data_.info + systemError);
}

uint32_t Error::GetLogMask() { return g_logMask.load(); }
uint32_t Error::GetGuiMask() { return g_guiMask.load(); }
void Error::SetLogMask(uint32_t mask) { g_logMask.store(mask); }
void Error::SetGuiMask(uint32_t mask) { g_guiMask.store(mask); }

void Error::SetMasksFromFilters(uint32_t logFilter, uint32_t guiFilter) {
  const uint32_t gui = guiFilter | 0x1006;
  g_guiMask.store(gui);
  g_logMask.store(logFilter | 0x17BF | gui);
}

void Error::SetEchoToStdout(bool echo) { g_echo.store(echo); }

std::optional<int32_t> CaughtErrorCode() {
  if (!std::current_exception()) return std::nullopt;
  try {
    throw;
  } catch (const Error& error) {
    return error.GetCode();
  } catch (...) {
    platform::RethrowIfThreadExit();
    return std::nullopt;
  }
}
