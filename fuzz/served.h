// A control server over a manager in the sandbox's data folder, as the server targets fuzz it:
// the manager starts no transfers, the window, quit and shutdown hooks do nothing, the server
// listens on a port of the given range (away from the program's usual ones) and serves on a
// thread of its own, and no connection leaves that port.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "api/server.h"
#include "core/manager.h"
#include "fuzz/check.h"
#include "fuzz/netguard.h"
#include "fuzz/sandbox.h"

namespace qlm::fuzz {

struct Served {
  std::shared_ptr<core::Manager> m;
  std::shared_ptr<api::Server> srv;
  std::jthread serving;

  // `tune` sets the target's own limits and delays before the server starts.
  Served(int firstPort, const std::function<void(api::Options&)>& tune) {
    using namespace std::chrono_literals;
    core::Options o;
    o.dataDir = sandbox() + "/data";
    o.noAutoResume = true;
    auto m0 = core::Manager::NewManager(std::move(o));
    check(m0.has_value(), "the manager did not open", m0 ? "" : m0.error().msg);
    m = *m0;
    m->setRunnerFactory(
        [](core::Manager&,
           const std::shared_ptr<core::Item>&) -> util::Result<std::shared_ptr<core::Runner>> {
          return std::unexpected(util::plain("no transfers while fuzzing"));
        });
    api::Options so;
    so.manager = m;
    so.noWindows = true;
    so.openWindow = [](const std::string&, int, int) -> util::Result<> { return {}; };
    so.quit = [] {};
    so.shutdown = [](int64_t) -> util::Result<> { return {}; };
    so.abort = []() -> util::Result<> { return {}; };
    so.limits.closeWait = 100ms;
    so.exchangeDelay = 1ms;
    so.quitDelay = 1ms;
    for (int p = firstPort; p < firstPort + 200; ++p) so.ports.push_back(p);
    so.port = 0;
    tune(so);
    auto s = api::Server::New(so);
    check(s.has_value(), "the server did not start", s ? "" : s.error().msg);
    srv = *s;
    allowPort(srv->Port());
    serving = std::jthread([s = srv] { (void)s->Serve(); });
  }
  ~Served() {
    srv->Close();
    if (serving.joinable()) serving.join();
    m->Close();
  }
};

}  // namespace qlm::fuzz
