#include "util/time.h"

namespace qlm::util {

int64_t nowMs() { return to_ms(std::chrono::system_clock::now()); }

}  // namespace qlm::util
