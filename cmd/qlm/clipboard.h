// The clipboard watch: a download address the user copies is offered as a new download, when the
// control server finds it worth offering.
#pragma once

#include <chrono>

#include "api/server.h"
#include "util/context.h"

namespace qlm::shell {

// Looks at the clipboard at each tick until done is closed; text already there at the start is
// never offered. every is the tick (a test seam).
void watchClipboard(api::Server& server, const util::Done& done,
                    std::chrono::milliseconds every = std::chrono::milliseconds(700));

}  // namespace qlm::shell
