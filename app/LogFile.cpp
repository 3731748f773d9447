#include "app/LogFile.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "platform/Clock.h"
#include "platform/Path.h"

namespace {

constexpr int64_t kDayMs = 24LL * 60 * 60 * 1000;

// A Linux path split into folder, the file name's part before its first "." (not
// counting a leading one) and the rest. Only the file name decides where the day goes:
// dots in folder names ("..", "Head.1") never count.
struct NameParts {
  std::string dir;   // empty: the working directory
  std::string stem;
  std::string ext;   // from the "." on; the whole name when it has none (stem empty)
};

NameParts SplitName(const std::string& path) {
  NameParts parts;
  std::string file = path;
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    parts.dir = slash == 0 ? std::string("/") : path.substr(0, slash);
    file = path.substr(slash + 1);
  }
  const size_t dot = file.find('.', 1);
  if (dot == std::string::npos) {
    parts.ext = file;
  } else {
    parts.stem = file.substr(0, dot);
    parts.ext = file.substr(dot);
  }
  return parts;
}

std::string JoinPath(const std::string& dir, const std::string& file) {
  if (dir.empty()) return file;
  if (dir.back() == '/') return dir + file;
  return dir + "/" + file;
}

bool IsDailyName(const std::string& name, const NameParts& parts) {
  if (name.size() != parts.stem.size() + 2 + parts.ext.size()) return false;
  if (name.compare(0, parts.stem.size(), parts.stem) != 0) return false;
  if (name.compare(parts.stem.size() + 2, parts.ext.size(), parts.ext) != 0) return false;
  return std::isdigit(static_cast<unsigned char>(name[parts.stem.size()])) &&
         std::isdigit(static_cast<unsigned char>(name[parts.stem.size() + 1]));
}

void CreateFolderOf(const std::string& dir) {
  if (!dir.empty() && !platform::FileExists(dir)) platform::MakeDirectories(dir);
}

// Deletes the daily files whose last write lies more than ageDays whole days before
// now. The first file that cannot be deleted ends the clean-up; other names are never
// touched. Last write, not creation: a file reused a month later counts from its last line.
void DeleteOldFiles(const NameParts& parts, uint32_t ageDays, int64_t nowMs) {
  std::error_code ec;
  const std::filesystem::path folder = parts.dir.empty() ? std::filesystem::path(".")
                                                         : std::filesystem::path(parts.dir);
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (!IsDailyName(name, parts)) continue;
    const std::string full = JoinPath(parts.dir, name);
    const int64_t written = platform::FileWriteTimeMs(full);
    if (written < 0 || written > nowMs) continue;
    const int64_t days = (nowMs - written) / kDayMs;
    if (days <= static_cast<int64_t>(ageDays)) continue;
    if (!std::filesystem::remove(full, ec) || ec) return;
  }
}

// True the first time a daily file of this folder and name is opened on a day (days
// counted from 1970 in UTC), so the age setting is read and the folder scanned once a
// day, not for every line.
bool FirstOpenOfTheDay(const NameParts& parts, int64_t nowMs) {
  std::error_code ec;
  std::string key = std::filesystem::absolute(parts.dir.empty() ? "." : parts.dir, ec).string();
  key += '/';
  key += parts.stem;
  key += "??";
  key += parts.ext;
  const int64_t day = nowMs / kDayMs;
  static std::mutex mutex;
  static std::map<std::string, int64_t> lastDay;
  std::lock_guard lock(mutex);
  const auto [it, added] = lastDay.try_emplace(key, day);
  if (!added && it->second == day) return false;
  it->second = day;
  return true;
}

}  // namespace

std::string LogFile::DailyPath(const std::string& windowsPath, int dayOfMonth) {
  const NameParts parts = SplitName(platform::ToLinuxPath(windowsPath));
  char day[8];
  std::snprintf(day, sizeof day, "%02d", std::clamp(dayOfMonth, 0, 99));
  return JoinPath(parts.dir, parts.stem + day + parts.ext);
}

LogFile::LogFile(const std::string& path, const std::string& rootKey) {
  const NameParts parts = SplitName(platform::ToLinuxPath(path));
  CreateFolderOf(parts.dir);

  const int64_t nowMs = platform::GetClock().WallMs();
  if (FirstOpenOfTheDay(parts, nowMs)) {
    uint32_t ageDays = kDefaultAgeDays;
    uint32_t stored = 0;
    if (RegistryAccess().ReadDword(rootKey, "LogFileAge[days]", stored, true))
      ageDays = std::min(stored, kMaxAgeDays);
    DeleteOldFiles(parts, ageDays, nowMs);
  }

  const time_t seconds = static_cast<time_t>(nowMs / 1000);
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  path_ = DailyPath(path, utc.tm_mday);
  OpenReporting(std::ios::out | std::ios::app);
}

LogFile::LogFile(const std::string& path, char mode) {
  path_ = platform::ToLinuxPath(path);
  CreateFolderOf(SplitName(path_).dir);
  std::ios::openmode openMode = std::ios::out | std::ios::app;
  if (mode == 'b') {
    binary_ = true;
    openMode = std::ios::out | std::ios::binary | std::ios::trunc;
  } else if (mode == 't') {
    openMode = std::ios::out | std::ios::trunc;
  }
  OpenReporting(openMode);
}

void LogFile::OpenReporting(std::ios::openmode mode) {
  const bool existed = platform::FileExists(path_);
  open(path_, mode);
  if (!is_open()) {
    setstate(std::ios::failbit);
    Error(2030, false, "Log: Can't open file: " + path_);
    return;
  }
  newFile_ = !existed;
}

LogFile::~LogFile() {
  exceptions(std::ios::goodbit);  // flush and close must not throw out of here
  if (is_open()) {
    flush();
    close();
  }
}

std::string LogFile::EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7F) {
      out += c;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static const char kHex[] = "0123456789ABCDEF";
        out += "\\x";
        out += kHex[u >> 4];
        out += kHex[u & 0xF];
      }
    }
  }
  return out;
}
