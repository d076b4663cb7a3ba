/*
 * Formats the current local time to the second; the 19 characters fit the buffer.
 */
#include "util/log.h"

#include <ctime>

#include "util/time.h"

namespace qlm::util {

std::string log_timestamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm = local_tm(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace qlm::util
