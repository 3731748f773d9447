// Local calendar time to wall time: the inverse of ToLocal (Clock.h), by the system's time
// zone (TZ) and its daylight-saving rule. Any thread may call it.
#pragma once
#include <cstdint>
#include <optional>

namespace platform {

// Seconds since 1970-01-01 UTC of a local date and time; whether daylight saving applies
// is decided by the system, as for a time a person reads off a wall clock. nullopt when a
// field is out of range (year before 1900, month outside 1..12, day outside 1..31, hour
// above 23, minute or second above 59), when the day does not exist in its month (the
// 31st of April), or when the system cannot convert the time.
std::optional<int64_t> LocalTimeToWall(int year, int month, int day, int hour, int minute, int second);

}  // namespace platform
