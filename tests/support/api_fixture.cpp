// The control-server fixture: a served manager with short limits and recorders.
#include "support/api_fixture.h"

#include <gtest/gtest.h>

#include "support/peers.h"

namespace qlm::testing {

using namespace std::chrono_literals;

// The order matters: adjust() sees the finished defaults and can replace them before the server is
// built, and registerExtra() adds its routes before the serving thread starts. A failed ASSERT
// returns early, leaving srv empty, which TearDown allows for.
void ApiFixture::SetUp() {
  ManagerFixture::SetUp();
  m = openManager();
  ASSERT_TRUE(m);
  opts.manager = m;
  opts.port = free_port();
  opts.limits.headerRead = 1s;
  opts.limits.idle = 1s;
  opts.limits.closeWait = 500ms;
  opts.exchangeDelay = 50ms;
  opts.quitDelay = 10ms;
  opts.logf = util::Logf([this](std::string_view line) {
    std::lock_guard lock(log_mu_);
    log_.emplace_back(line);
  });
  // Real time plus the offset that advance() moves, so a test can jump ahead without sleeping.
  opts.clock = [this] {
    return std::chrono::system_clock::now() + std::chrono::milliseconds(offsetMs_.load());
  };
  // The server may call this from its own thread while a test reads windows(), hence the lock.
  opts.openWindow = [this](const std::string& address, int w, int h) -> util::Result<> {
    std::lock_guard lock(winMu_);
    windows_.push_back({address, w, h});
    return {};
  };
  opts.quit = [this] { quits++; };
  opts.shutdown = [this](int64_t sec) -> util::Result<> {
    // The request is recorded before the refusal, so a test can check the seconds even when
    // shutdownFails is set.
    shutdownAsked = sec;
    if (shutdownFails) return std::unexpected(util::plain("shutdown refused by test"));
    return {};
  };
  opts.abort = [this]() -> util::Result<> {
    aborts++;
    return {};
  };
  adjust(opts);
  auto s = api::Server::New(opts);
  ASSERT_TRUE(s) << s.error().msg;
  srv = *s;
  registerExtra(*srv);
  // The thread holds its own reference to the server, so the object outlives Serve() whatever
  // happens to srv.
  serving_ = std::jthread([s = srv] {
    auto r = s->Serve();
    EXPECT_TRUE(r) << (r ? "" : r.error().msg);
  });
}

// Close() comes first so that Serve() can return and the join can end. The server is let go before
// the base class takes down what lies beneath it.
void ApiFixture::TearDown() {
  if (srv) srv->Close();
  if (serving_.joinable()) serving_.join();
  srv.reset();
  ManagerFixture::TearDown();
}

std::string ApiFixture::url(const std::string& path) const { return srv->BaseURL() + path; }

HttpAnswer ApiFixture::ui(const std::string& method, const std::string& path,
                          const std::optional<std::string>& body) {
  std::vector<std::string> hs = {"X-QLM-Token: " + m->UIToken()};
  if (body) hs.push_back("Content-Type: application/json");
  return http_request(method, url(path), hs, body);
}

// Offsets add up: two calls with 500ms put the clock one second ahead.
void ApiFixture::advance(std::chrono::milliseconds d) { offsetMs_ += d.count(); }

std::vector<OpenedWindow> ApiFixture::windows() {
  std::lock_guard lock(winMu_);
  return windows_;
}

// EXPECT marks the test failed but lets it run on, so a null value is returned in place of parsing
// a body that may not be JSON.
boost::json::value ApiFixture::ok(const HttpAnswer& a) {
  EXPECT_EQ(a.status, 200) << a.body;
  return a.status == 200 ? boost::json::parse(a.body) : boost::json::value();
}

// Never fails the test: a body that is not JSON, not an object, or without a string "error" gives
// an empty string.
std::string ApiFixture::error(const HttpAnswer& a) {
  boost::system::error_code ec;
  auto v = boost::json::parse(a.body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("error")) return {};
  const auto& e = v.at("error");
  return e.is_string() ? std::string(e.as_string()) : std::string();
}

}  // namespace qlm::testing
