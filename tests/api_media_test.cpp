// The probe route and the request context it runs under: a client that goes away ends it, and
// a connection whose handler watched its client serves the next request as before.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "api/server.h"
#include "support/api_fixture.h"

namespace qlm {
namespace {

using namespace std::chrono_literals;

class ApiMediaTest : public testing::ApiFixture {
 protected:
  std::atomic<bool> entered{false};
  std::atomic<bool> ended{false};
  void registerExtra(api::Server& s) override {
    s.route("POST", "/api/test/watch", api::Level::open,
            [this](api::Response&, const api::Request& req) -> api::Reply {
              util::Context ctx = req.context();
              entered = true;
              ended = !ctx.wait_for(5s);
              return std::nullopt;
            });
    s.route("POST", "/api/test/quick", api::Level::open,
            [](api::Response&, const api::Request& req) -> api::Reply {
              util::Context ctx = req.context();
              auto body = req.readBody();
              return boost::json::value(
                  boost::json::object{{"stopped", ctx.stopped()}, {"body", body ? *body : ""}});
            });
  }
  std::string request(const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv->Port()) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }
};

TEST_F(ApiMediaTest, ContextEndsWhenTheClientGoesAway) {
  {
    testing::RawConn c(srv->Port());
    ASSERT_TRUE(c.send(request("/api/test/watch", "{}")));
    for (auto end = std::chrono::steady_clock::now() + 5s;
         !entered && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(entered);
  }  // closed here
  for (auto end = std::chrono::steady_clock::now() + 3s;
       !ended && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended);
}

TEST_F(ApiMediaTest, KeptConnectionServesTheNextRequest) {
  testing::RawConn c(srv->Port());
  // Two requests sent at once: the second waits in the socket while the first handler watches.
  ASSERT_TRUE(
      c.send(request("/api/test/quick", R"({"n":1})") + request("/api/test/quick", R"({"n":2})")));
  std::string got = c.read_until(R"("body":"{\"n\":2}")", 5s);
  EXPECT_NE(got.find(R"({"stopped":false,"body":"{\"n\":1}"})"), std::string::npos) << got;
  EXPECT_NE(got.find(R"({"stopped":false,"body":"{\"n\":2}"})"), std::string::npos) << got;
  ASSERT_TRUE(c.send(request("/api/test/quick", R"({"n":3})")));
  got = c.read_until(R"("body":"{\"n\":3}")", 5s);
  EXPECT_NE(got.find(R"({"stopped":false,"body":"{\"n\":3}"})"), std::string::npos) << got;
}

TEST_F(ApiMediaTest, ProbeRefusals) {
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {R"({"url":"http://127.0.0.1:9/x","kind":"torrent"})", "unknown kind"},
      {R"({"url":"ftp://127.0.0.1/x","kind":"video"})", "the address is not valid"},
      {R"({"url":"http://","kind":"hls"})", "the address is not valid"},
      {R"({"url":"  ","kind":"video"})", "the address is not valid"},
  };
  for (const auto& c : cases) {
    auto a = ui("POST", "/api/probe", std::string(c.body));
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(error(a), c.error) << c.body;
    EXPECT_EQ(a.body.find("\"code\""), std::string::npos) << a.body;
  }
  auto bad = ui("POST", "/api/probe", std::string("{not json"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(error(bad).starts_with("invalid request: ")) << bad.body;
}

}  // namespace
}  // namespace qlm
