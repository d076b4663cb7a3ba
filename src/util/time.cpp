/*
 * Reads the system clock and converts calendar fields through each platform's own calls.
 */
#include "util/time.h"

namespace qlm::util {

int64_t nowMs() { return to_ms(std::chrono::system_clock::now()); }

std::tm local_tm(std::time_t t) {
  std::tm tm{};
#if defined(_WIN32)
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return tm;
}

std::time_t utc_time(const std::tm& tm) {
  // Works on a copy because the conversion may rewrite the fields it is given.
  std::tm copy = tm;
#if defined(_WIN32)
  return _mkgmtime(&copy);
#else
  return timegm(&copy);
#endif
}

}  // namespace qlm::util
