// The probe of an address before it is added: what a stream playlist offers, or what the video
// tool finds on a page.
#include <chrono>

#include "api/server.h"
#include "core/hls.h"

namespace qlm::api {

using namespace std::chrono_literals;

void registerMediaRoutes(Server& s) {
  s.route("POST", "/api/probe", Level::ui, [&s](Response&, const Request& req) -> Reply {
    core::ProbeRequest pr;
    if (auto d = decode(req, pr, {"url", "kind", "referer", "userAgent", "cookie"}); !d) {
      return std::unexpected(d.error());
    }
    // A client that goes away ends the probe, and with it the tool it runs.
    util::Context base = req.context ? req.context() : util::Context();
    util::Context ctx = base.with_timeout(90s);
    auto r = s.manager().Probe(ctx, pr);
    ctx.cancel();
    if (!r) return std::unexpected(fromManager(r.error()));
    return bj::value_from(*r);
  });
}

}  // namespace qlm::api
