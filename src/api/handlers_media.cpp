// The probe of an address before it is added: what a stream playlist offers, or what the video
// tool finds on a page.
#include <chrono>
#include <thread>

#include "api/server.h"
#include "core/hls.h"

namespace qlm::api {

using namespace std::chrono_literals;

namespace {

// How often a running probe looks whether its client is still there.
constexpr auto kClientCheck = 100ms;

}  // namespace

void registerMediaRoutes(Server& s) {
  s.route("POST", "/api/probe", Level::ui, [&s](Response&, const Request& req) -> Reply {
    core::ProbeRequest pr;
    if (auto d = decode(req, pr, {"url", "kind", "referer", "userAgent", "cookie"}); !d) {
      return std::unexpected(d.error());
    }
    // The request's own context: a client that goes away (or a closing server) ends the probe,
    // and with it the tool it runs.
    util::Context ctx = util::Context().with_timeout(90s);
    std::jthread watch;
    if (req.gone) {
      watch = std::jthread([&req, ctx] {
        while (ctx.wait_for(kClientCheck)) {
          if (req.gone()) {
            ctx.cancel();
            return;
          }
        }
      });
    }
    auto r = s.manager().Probe(ctx, pr);
    ctx.cancel();
    if (watch.joinable()) watch.join();
    if (!r) return std::unexpected(fromManager(r.error()));
    return bj::value_from(*r);
  });
}

}  // namespace qlm::api
