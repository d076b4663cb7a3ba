// The process's limit of open descriptors: raised at start, read by the control server to size
// its connection cap.
#pragma once

#include <cstdint>

namespace qlm::plat {

// Raises the process's soft limit of open descriptors towards its hard limit, so that many
// connections and files can be open at once; returns the soft limit in force afterwards.
int64_t RaiseOpenFileLimit();
// The soft limit of open descriptors in force now.
int64_t OpenFileLimit();

}  // namespace qlm::plat
