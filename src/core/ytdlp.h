// Web-page videos through the outside tool yt-dlp: the probe of a page and the choices it
// offers, and the download run.
#pragma once

#include "core/hls.h"
#include "util/context.h"
#include "util/error.h"

namespace qlm::core {}  // namespace qlm::core
