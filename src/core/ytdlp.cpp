#include "core/ytdlp.h"

#include "core/manager.h"

namespace qlm::core {

util::Result<ProbeResult> Manager::probeVideo(const util::Context& ctx, const ProbeRequest& req) {
  (void)ctx, (void)req;
  return std::unexpected(util::plain("video probes are not available yet"));
}

}  // namespace qlm::core
