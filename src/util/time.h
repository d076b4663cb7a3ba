// Wall-clock time in Unix milliseconds, the unit of every time in records, files and answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

namespace qlm::util {

int64_t nowMs();

inline int64_t to_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

inline std::chrono::system_clock::time_point from_ms(int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

// The calendar fields of a moment in the system's time zone.
std::tm local_tm(std::time_t t);
// The moment of calendar fields read as UTC (the fields are not normalised).
std::time_t utc_time(const std::tm& tm);

}  // namespace qlm::util
