#include "platform/LocalTime.h"

#include <time.h>

namespace platform {

std::optional<int64_t> LocalTimeToWall(int year, int month, int day, int hour, int minute, int second) {
  if (year < 1900 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59)
    return std::nullopt;
  tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;  // the system decides
  // mktime returns -1 both for failure and for one second before 1970; tm_wday tells them
  // apart, since only a successful call overwrites it.
  local.tm_wday = -1;
  const time_t t = mktime(&local);
  if (t == static_cast<time_t>(-1) && local.tm_wday == -1) return std::nullopt;
  // mktime carries a day beyond the month's end into the next month; such a date does
  // not exist. (An hour moved by a daylight-saving gap keeps its day and stays valid.)
  if (local.tm_mday != day || local.tm_mon != month - 1 || local.tm_year != year - 1900) return std::nullopt;
  return static_cast<int64_t>(t);
}

}  // namespace platform
