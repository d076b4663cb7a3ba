// The control server over real TCP: the checks of the request wrapper at every access level, the
// preflight and the static fallback, the connection limits and refusals, the owner check of
// clients, and the window codes with their exchange.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "api/server.h"
#include "plat/limits.h"
#include "support/api_client.h"
#include "support/api_fixture.h"
#include "support/peers.h"
#include "support/plat_helpers.h"

namespace qlm::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives the server as its clients see it: with whole requests through http_request, or through
// RawConn where timing, malformed input or the closing of a connection matters. The base fixture
// registers extra routes with chosen access levels and durations, and derived fixtures change the
// options in adjust to lengthen delays, stretch limits or cap connections. What handlers share
// with the test is atomic or guarded by a mutex, because they run on other threads. Changes are
// awaited up to a deadline, and measured times leave a margin around the limit under test.
const char* kExt = "chrome-extension://aaaabbbbccccddddeeeeffffgggghhhh";
// A second extension origin, used to show that a token given to one extension does not work for
// another.
const char* kOtherExt = "chrome-extension://pppppppppppppppppppppppppppppppp";

class ApiServerTest : public ApiFixture {
 protected:
  // Set by the slow handler once it runs, so a test can act while that request is certainly in
  // progress.
  std::atomic<bool> slowEntered{false};
  // Adds one route at extension level, one at internal level and two open ones. A handler that
  // returns nullopt is answered with {"ok":true}.
  void registerExtra(api::Server& s) override {
    s.route("GET", "/api/test/ext", api::Level::extension,
            [](api::Response&, const api::Request&) -> api::Reply {
              return boost::json::value(boost::json::object{{"level", "ext"}});
            });
    s.route("POST", "/api/test/internal", api::Level::internal,
            [](api::Response&, const api::Request&) -> api::Reply { return std::nullopt; });
    s.route("GET", "/api/test/slow", api::Level::open,
            [this](api::Response&, const api::Request&) -> api::Reply {
              slowEntered = true;
              // Long enough for a test to call Close, or open other connections, before the answer
              // is ready.
              std::this_thread::sleep_for(300ms);
              return std::nullopt;
            });
    s.route("POST", "/api/test/echo", api::Level::open,
            [](api::Response&, const api::Request& req) -> api::Reply {
              struct Rec {
                std::string fileName;
              } rec;
              // The key list gives the spelling wanted: a body with "FILENAME" is found under
              // "fileName" below. An error is passed on and becomes the 400 answer, while a
              // request without a body gives an empty optional.
              auto v = api::decodeValue(req, {"fileName"});
              if (!v) return std::unexpected(v.error());
              if (*v && (*v)->is_object()) {
                if (auto* f = (*v)->as_object().if_contains("fileName")) {
                  rec.fileName = std::string(f->as_string());
                }
              }
              // Reports "absent" as well, so that a missing body can be told from one without a
              // file name.
              return boost::json::value(
                  boost::json::object{{"fileName", rec.fileName}, {"absent", !v->has_value()}});
            });
  }
};

// One request and what its answer must look like. With cors set, the answer must repeat the
// request's Origin and carry the preflight headers; otherwise it must allow no origin.
struct Case {
  std::string name;
  std::string method;
  std::string path;
  std::vector<std::string> headers;  // $UI, $EXT, $SECRET, $PORT replaced
  std::optional<std::string> body;
  long status;
  std::string json;  // the exact JSON answer; "" to skip; "text:..." for a plain-text answer
  bool cors = false;
};

TEST_F(ApiServerTest, WrapperChecksByLevel) {
  // The token belongs to kExt. The table uses it from that origin, from another extension, from
  // the server's own origin and with no origin; just the first and the last of these are let in.
  std::string extToken = m->ExtTokenFor(kExt, "Test extension");
  ASSERT_FALSE(extToken.empty());
  std::string own = "Origin: http://127.0.0.1:$PORT";
  // The expected codes also fix the order of the checks. A bad Host gives 403 even with a valid UI
  // token, and an extension origin on the internal route gives 403 even with the right secret. The
  // server's own origin passes the origin check there and then fails with 401.
  std::vector<Case> cases = {
      // Host check, before everything else.
      {"ping",
       "GET",
       "/api/ping",
       {},
       {},
       200,
       R"({"app":"qlm","name":"Quillmere","version":"1.0.3"})"},
      {"localhost any case", "GET", "/api/ping", {"Host: LocalHost:$PORT"}, {}, 200, ""},
      {"localhost without port",
       "GET",
       "/api/ping",
       {"Host: localhost"},
       {},
       403,
       R"({"error":"bad host"})"},
      {"other port", "GET", "/api/ping", {"Host: 127.0.0.1:1"}, {}, 403, R"({"error":"bad host"})"},
      {"rebinding name",
       "GET",
       "/api/state",
       {"Host: evil.example:$PORT", "X-QLM-Token: $UI"},
       {},
       403,
       R"({"error":"bad host"})"},
      {"any address",
       "GET",
       "/api/ping",
       {"Host: 0.0.0.0:$PORT"},
       {},
       403,
       R"({"error":"bad host"})"},
      {"bad host on a page", "GET", "/", {"Host: evil.example"}, {}, 403, "text:bad host\n"},
      // Origins.
      {"web origin on ping",
       "GET",
       "/api/ping",
       {"Origin: http://evil.example"},
       {},
       403,
       R"({"error":"origin not allowed"})"},
      {"extension origin on ping",
       "GET",
       "/api/ping",
       {std::string("Origin: ") + kExt},
       {},
       200,
       "",
       true},
      {"own origin on UI", "GET", "/api/about", {own, "X-QLM-Token: $UI"}, {}, 200, ""},
      {"own origin in capitals is foreign",
       "GET",
       "/api/about",
       {"Origin: http://LOCALHOST:$PORT", "X-QLM-Token: $UI"},
       {},
       403,
       R"({"error":"origin not allowed"})"},
      {"extension origin on UI",
       "GET",
       "/api/about",
       {std::string("Origin: ") + kExt, "X-QLM-Token: $UI"},
       {},
       403,
       R"({"error":"origin not allowed"})"},
      // UI credential.
      {"UI without token", "GET", "/api/about", {}, {}, 401, R"({"error":"unauthorized"})"},
      {"UI empty token",
       "GET",
       "/api/about",
       {"X-QLM-Token;"},
       {},
       401,
       R"({"error":"unauthorized"})"},
      {"UI wrong token",
       "GET",
       "/api/about",
       {"X-QLM-Token: 0000000000000000000000000000000000000000000000000000000000000000"},
       {},
       401,
       R"({"error":"unauthorized"})"},
      {"UI extension token",
       "GET",
       "/api/about",
       {"X-QLM-Token: $EXT"},
       {},
       401,
       R"({"error":"unauthorized"})"},
      // Extension credential.
      {"ext own token",
       "GET",
       "/api/test/ext",
       {std::string("Origin: ") + kExt, "X-QLM-Token: $EXT"},
       {},
       200,
       R"({"level":"ext"})",
       true},
      {"ext token of another origin",
       "GET",
       "/api/test/ext",
       {std::string("Origin: ") + kOtherExt, "X-QLM-Token: $EXT"},
       {},
       401,
       R"({"error":"unauthorized"})",
       true},
      {"ext token without origin",
       "GET",
       "/api/test/ext",
       {"X-QLM-Token: $EXT"},
       {},
       200,
       R"({"level":"ext"})"},
      {"ext with UI token",
       "GET",
       "/api/test/ext",
       {std::string("Origin: ") + kExt, "X-QLM-Token: $UI"},
       {},
       200,
       "",
       true},
      {"ext token from own origin",
       "GET",
       "/api/test/ext",
       {own, "X-QLM-Token: $EXT"},
       {},
       401,
       R"({"error":"unauthorized"})"},
      {"ext without token",
       "GET",
       "/api/test/ext",
       {std::string("Origin: ") + kExt},
       {},
       401,
       R"({"error":"unauthorized"})",
       true},
      {"ext from a web origin",
       "GET",
       "/api/test/ext",
       {"Origin: http://evil.example", "X-QLM-Token: $EXT"},
       {},
       403,
       R"({"error":"origin not allowed"})"},
      // Internal credential.
      {"internal",
       "POST",
       "/api/test/internal",
       {"X-QLM-Instance: $SECRET"},
       {},
       200,
       R"({"ok":true})"},
      {"internal with own origin",
       "POST",
       "/api/test/internal",
       {own, "X-QLM-Instance: $SECRET"},
       {},
       401,
       R"({"error":"unauthorized"})"},
      {"internal with extension origin",
       "POST",
       "/api/test/internal",
       {std::string("Origin: ") + kExt, "X-QLM-Instance: $SECRET"},
       {},
       403,
       R"({"error":"origin not allowed"})"},
      {"internal wrong secret",
       "POST",
       "/api/test/internal",
       {"X-QLM-Instance: 000000000000000000000000000000000000000000000000"},
       {},
       401,
       R"({"error":"unauthorized"})"},
      {"internal with the UI token",
       "POST",
       "/api/test/internal",
       {"X-QLM-Token: $UI"},
       {},
       401,
       R"({"error":"unauthorized"})"},
      // Bodies.
      {"text body",
       "POST",
       "/api/test/echo",
       {"Content-Type: text/plain"},
       "{}",
       415,
       R"({"error":"JSON expected"})"},
      {"no body no type",
       "POST",
       "/api/test/echo",
       {},
       {},
       200,
       R"({"fileName":"","absent":true})"},
      {"json with charset",
       "POST",
       "/api/test/echo",
       {"Content-Type: application/json; charset=utf-8"},
       R"({"FILENAME":"a<b>&c"})",
       200,
       R"({"fileName":"a\u003cb\u003e\u0026c","absent":false})"},
      {"exact key wins",
       "POST",
       "/api/test/echo",
       {"Content-Type: application/json"},
       R"({"filename":"x","fileName":"y"})",
       200,
       R"({"fileName":"y","absent":false})"},
      {"trailing data not read",
       "POST",
       "/api/test/echo",
       {"Content-Type: application/json"},
       R"({"fileName":"z"} garbage)",
       200,
       R"({"fileName":"z","absent":false})"},
      {"not json", "POST", "/api/test/echo", {"Content-Type: application/json"}, "{nope", 400, ""},
      {"text type on a UI route",
       "POST",
       "/api/stop-all",
       {"X-QLM-Token: $UI", "Content-Type: text/plain"},
       "x",
       415,
       R"({"error":"JSON expected"})"},
      // Unmatched requests.
      {"wrong method on an API path",
       "DELETE",
       "/api/state",
       {"X-QLM-Token: $UI"},
       {},
       405,
       "text:method not allowed\n"},
      {"unknown API path", "GET", "/api/nothing", {}, {}, 404, R"({"error":"not found"})"},
      {"unknown API path HEAD", "HEAD", "/api/nothing", {}, {}, 404, ""},
      {"POST of a GET route", "POST", "/api/ping", {}, {}, 405, "text:method not allowed\n"},
      {"page without a tree", "GET", "/", {}, {}, 404, "text:404 page not found\n"},
      {"HEAD of a GET route", "HEAD", "/api/ping", {}, {}, 200, ""},
      {"preflight ext",
       "OPTIONS",
       "/api/ext/capture",
       {std::string("Origin: ") + kExt},
       {},
       204,
       "text:",
       true},
      {"preflight ping",
       "OPTIONS",
       "/api/ping",
       {std::string("Origin: ") + kExt},
       {},
       204,
       "text:",
       true},
      {"preflight UI route",
       "OPTIONS",
       "/api/state",
       {std::string("Origin: ") + kExt},
       {},
       403,
       "text:"},
      {"preflight web origin",
       "OPTIONS",
       "/api/ext/capture",
       {"Origin: http://evil.example"},
       {},
       403,
       "text:"},
      {"preflight bad host",
       "OPTIONS",
       "/api/ext/capture",
       {std::string("Origin: ") + kExt, "Host: evil.example"},
       {},
       403,
       "text:"},
  };
  // Works on its own copy of the header, since the port, the tokens and the secret are known only
  // once the server runs.
  auto fill = [&](std::string s) {
    auto rep = [&](const std::string& from, const std::string& to) {
      // The search goes on behind the inserted text, so a replacement is not searched again.
      // "Host: LocalHost:$PORT" with port 8080 becomes "Host: LocalHost:8080".
      for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
        s.replace(p, from.size(), to);
      }
    };
    rep("$UI", m->UIToken());
    rep("$EXT", extToken);
    rep("$SECRET", srv->Secret());
    rep("$PORT", std::to_string(srv->Port()));
    return s;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> hs;
    for (const auto& h : c.headers) hs.push_back(fill(h));
    auto a = http_request(c.method, url(c.path), hs, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    // Cutting the five characters of "text:" leaves the exact body, so a bare "text:" demands an
    // empty one. An empty expectation skips the check, as the HEAD cases need.
    if (c.json.starts_with("text:")) {
      EXPECT_EQ(a.body, c.json.substr(5));
    } else if (!c.json.empty()) {
      // JSON answers end in a line feed, which the table leaves out.
      EXPECT_EQ(a.body, c.json + "\n");
      EXPECT_EQ(a.header("content-type"), "application/json; charset=utf-8");
      EXPECT_EQ(a.header("cache-control"), "no-store");
    }
    // Just the start is compared, because the rest of the message depends on the parser.
    if (c.status == 400 && c.json.empty()) {
      EXPECT_THAT(a.body, StartsWith(R"({"error":"invalid request: )"));
    }
    // Every answer carries the security headers.
    EXPECT_EQ(a.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(a.header("referrer-policy"), "no-referrer");
    EXPECT_EQ(a.header("x-frame-options"), "DENY");
    EXPECT_EQ(a.header("cross-origin-resource-policy"), "same-origin");
    EXPECT_EQ(a.header("cross-origin-opener-policy"), "same-origin");
    if (c.cors) {
      for (const auto& h : c.headers) {
        if (h.starts_with("Origin: ")) {
          // "Origin: " has eight characters, so what follows is the origin as it was sent. It must
          // come back exactly, not as a wildcard.
          EXPECT_EQ(a.header("access-control-allow-origin"), h.substr(8));
        }
      }
      EXPECT_EQ(a.header("access-control-allow-headers"), "Content-Type, X-QLM-Token");
      EXPECT_EQ(a.header("access-control-allow-methods"), "GET, POST, OPTIONS");
      EXPECT_EQ(a.header("access-control-max-age"), "600");
      // The answer differs by origin, so a cache must not reuse it for another one.
      EXPECT_THAT(a.header("vary"), HasSubstr("Origin"));
    } else {
      EXPECT_EQ(a.header("access-control-allow-origin"), "");
    }
  }
}

TEST_F(ApiServerTest, OversizedBodyIsRefused) {
  // 9 << 20 is 9,437,184 letters, or 9 MiB. The JSON is well formed, so the refusal can come from
  // its size alone.
  std::string big = R"({"fileName":")" + std::string(9 << 20, 'a') + R"("})";
  auto a = http_request("POST", url("/api/test/echo"), {"Content-Type: application/json"}, big);
  EXPECT_EQ(a.status, 400);
  EXPECT_THAT(a.body, StartsWith(R"({"error":"invalid request: )"));
  // Also when the client waits to be told to go on, and when the length is not declared.
  a = http_request("POST", url("/api/test/echo"),
                   {"Content-Type: application/json", "Expect: 100-continue"}, big);
  EXPECT_EQ(a.status, 400);
  // With chunks no total is announced, so the server has to notice the excess while it reads.
  a = http_request("POST", url("/api/test/echo"),
                   {"Content-Type: application/json", "Transfer-Encoding: chunked"}, big);
  EXPECT_EQ(a.status, 400);
  EXPECT_THAT(a.body, StartsWith(R"({"error":"invalid request: )"));
  // The server still answers.
  EXPECT_EQ(http_request("GET", url("/api/ping")).status, 200);
}

TEST_F(ApiServerTest, OversizedHeadersGet431AndClose) {
  RawConn c(srv->Port());
  ASSERT_TRUE(c.connected());
  // The one header value is 70 x 1024 = 71,680 bytes long, while the rest of the request is valid.
  std::string req = fmt::format("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Big: {}\r\n\r\n",
                                srv->Port(), std::string(70 * 1024, 'b'));
  // The result is not checked, since the server may answer and close before the whole header has
  // been sent.
  c.send(req);
  std::string got = c.read_until_close(5s);
  EXPECT_THAT(got, StartsWith("HTTP/1.1 431"));
  EXPECT_TRUE(c.closed());
}

TEST_F(ApiServerTest, MalformedRequestsGet400) {
  // A request line that is no HTTP, a path with a broken percent escape, and a header line without
  // a colon.
  for (std::string raw : {"NOT HTTP AT ALL\r\n\r\n", "GET /api/%zz HTTP/1.1\r\nHost: x\r\n\r\n",
                          "GET /api/ping HTTP/1.1\r\nBad Header\r\n\r\n"}) {
    SCOPED_TRACE(raw);
    RawConn c(srv->Port());
    c.send(raw);
    std::string got = c.read_until_close(5s);
    EXPECT_THAT(got, StartsWith("HTTP/1.1 400"));
    // The refusal of a malformed request must not tell which program is listening.
    EXPECT_THAT(got, Not(HasSubstr("qlm")));
    EXPECT_TRUE(c.closed());
  }
}

TEST_F(ApiServerTest, TrickledHeadersAreCutAtTheHeaderLimit) {
  // The header limit of the fixture is 1 s.
  RawConn c(srv->Port());
  std::string req =
      fmt::format("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Slow: ", srv->Port());
  auto start = std::chrono::steady_clock::now();
  bool peerClosed = false;
  // Sends one byte per round and never the blank line that ends the headers. Once the prepared
  // text is used up, it goes on with the letter x inside the last header.
  for (size_t i = 0; i < 60 && !peerClosed; i++) {
    if (!c.send(std::string(1, i < req.size() ? req[i] : 'x'))) peerClosed = true;
    // Serves as the pause between bytes and also notices a close. Sixty rounds of 50 ms would take
    // 3 s, so the loop outlasts the limit.
    c.read_until("HTTP/", 50ms);
    if (c.closed()) peerClosed = true;
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(peerClosed);
  // Under 2.5 s shows that the limit covers the headers as a whole. If each byte renewed it, the
  // connection would still be open after sixty rounds.
  EXPECT_LT(took, 2500ms);
  // The connection is cut without any answer, not even an error status.
  EXPECT_EQ(c.read_until_close(10ms).find("HTTP/"), std::string::npos);
}

TEST_F(ApiServerTest, ManyIdleConnectionsAndIdleLimit) {
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 150; i++) idle.push_back(std::make_unique<RawConn>(srv->Port()));
  // A new request is answered while they all hang.
  EXPECT_EQ(http_request("GET", url("/api/ping")).status, 200);

  // A kept-alive connection is closed after the idle limit (1 s here).
  RawConn kept(srv->Port());
  kept.send(fmt::format("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", srv->Port()));
  std::string got = kept.read_until("1.0.3\"}\n", 3s);
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200"));
  // The connection must survive its answer first. Otherwise the close seen next would prove
  // nothing about the idle limit.
  EXPECT_FALSE(kept.closed());
  kept.read_until_close(4s);
  EXPECT_TRUE(kept.closed());
  // The hanging ones were cut at the header limit.
  for (auto& c : idle) {
    c->read_until_close(3s);
    EXPECT_TRUE(c->closed());
  }
  auto deadline = std::chrono::steady_clock::now() + 3s;
  // The server may notice an ended connection a little later than the client does, so the count is
  // polled until it drops to zero.
  while (srv->connectionCount() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(srv->connectionCount(), 0u);
}

TEST_F(ApiServerTest, KeepAliveServesSeveralRequests) {
  RawConn c(srv->Port());
  std::string one =
      fmt::format("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", srv->Port());
  c.send(one + one);  // pipelined
  std::string got = c.read_until("1.0.3\"}\n", 3s);
  got = c.read_until("1.0.3\"}\nHTTP", 100ms);
  // Waits for a second answer in the text. "zzz" does not occur in an answer, so each read just
  // gathers for up to 100 ms, and twenty rounds bound the wait at about 2 s.
  for (int i = 0; i < 20 && got.find("1.0.3\"}\n", got.find("1.0.3\"}\n") + 1) == std::string::npos;
       i++) {
    got = c.read_until("zzz", 100ms);
  }
  size_t first = got.find("HTTP/1.1 200");
  ASSERT_NE(first, std::string::npos);
  // Two status lines are needed: the second request arrived together with the first and must not
  // be lost.
  EXPECT_NE(got.find("HTTP/1.1 200", first + 1), std::string::npos);
}

TEST_F(ApiServerTest, AnotherUsersProcessIsNotServed) {
  std::string curl = require_program("curl", "curl");
  std::string setpriv = require_program("setpriv", "util-linux");
  // Changing to another user id needs root. The test fails here instead of passing without having
  // tried a foreign client.
  ASSERT_EQ(geteuid(), 0u) << "the test runs a client as another user and needs root";
  std::string ping = url("/api/ping");
  // Runs the same curl command as this user or as user 65534. For the latter, setpriv is the
  // program and curl its first argument after the options, so setpriv changes the ids and then
  // becomes curl.
  auto run = [&](bool asNobody) {
    plat::Command cmd;
    if (asNobody) {
      cmd.program = setpriv;
      cmd.args = {"--reuid=65534", "--regid=65534", "--clear-groups", curl};
    } else {
      cmd.program = curl;
    }
    // A proxy from the environment is bypassed, because the server would then see the proxy's
    // process instead of curl. The whole run is limited to 5 s.
    for (const char* a : {"-s", "-S", "--noproxy", "*", "-m", "5"}) cmd.args.push_back(a);
    cmd.args.push_back(ping);
    util::Context ctx;
    auto out = plat::Run(ctx, cmd);
    EXPECT_TRUE(out) << (out ? "" : out.error().msg);
    return out ? *out : plat::Output{};
  };
  // The run as the same user comes first. It shows that curl and the address work, so the failure
  // of the other run is due to the user.
  auto own = run(false);
  EXPECT_TRUE(own.status.success()) << own.err;
  EXPECT_EQ(own.out, R"({"app":"qlm","name":"Quillmere","version":"1.0.3"})"
                     "\n");
  auto other = run(true);
  EXPECT_FALSE(other.status.success());
  EXPECT_EQ(other.out, "");
  // curl: 52 "empty reply" or 56 "connection reset"
  EXPECT_THAT(other.status.code, ::testing::AnyOf(52, 56)) << other.err;
  EXPECT_THAT(logged(), ::testing::Contains(HasSubstr("another user")));
}

TEST_F(ApiServerTest, NoFreePort) {
  // The fixture's own server holds the port.
  api::Options o;
  o.manager = m;
  // Both entries are the port already taken, so no choice is left and creation must fail with an
  // error that names the cause.
  o.ports = {srv->Port(), srv->Port()};
  auto s = api::Server::New(o);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().msg, StartsWith("no free port for the local server: "));
  EXPECT_THAT(s.error().msg, HasSubstr("in use"));
  o.ports = {};
  // A single fixed port that is taken is an error too; the server does not move to another one.
  o.port = srv->Port();
  EXPECT_FALSE(api::Server::New(o));
}

TEST_F(ApiServerTest, CloseLetsARequestInProgressFinish) {
  HttpAnswer slow;
  // Declared after slow, so the thread is joined before the answer it writes to is destroyed, even
  // when an assertion leaves the test early.
  std::jthread client([&] { slow = http_request("GET", url("/api/test/slow")); });
  RawConn idle(srv->Port());
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (!slowEntered && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // Close is called only once the handler runs. A request still on its way could be refused, and
  // the test would then show nothing about requests in progress.
  ASSERT_TRUE(slowEntered);
  auto start = std::chrono::steady_clock::now();
  srv->Close();
  // The handler needs 300 ms, so Close may wait for it but not for the idle connection to reach
  // its own limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  // The thread fills in slow, so it has to end before the result is read.
  client.join();
  EXPECT_EQ(slow.status, 200) << slow.error;
  EXPECT_EQ(slow.body, R"({"ok":true})"
                       "\n");
  EXPECT_EQ(slow.header("connection"), "close");
  // The idle connection was closed, and nothing new is accepted.
  idle.read_until_close(1s);
  EXPECT_TRUE(idle.closed());
  // Status 0 means that no HTTP answer came at all.
  EXPECT_EQ(http_request("GET", url("/api/ping"), {}, std::nullopt, 1s).status, 0);
}

// ---- Window codes ------------------------------------------------------------------------

TEST_F(ApiServerTest, WindowAddressAndCodeExchange) {
  // The code and the route stand behind the "#", a part of the address that browsers do not send
  // to the server.
  std::string addr = srv->WindowURL("dlg/add/3fa9");
  std::smatch mt;
  ASSERT_TRUE(std::regex_match(addr, mt,
                               std::regex("http://127\\.0\\.0\\.1:" + std::to_string(srv->Port()) +
                                          "/#c=([0-9a-f]{32})&r=dlg%2Fadd%2F3fa9")))
      << addr;
  std::string code = mt[1];
  // A space becomes "+", a slash becomes "%2F", and the tilde stays as it is.
  EXPECT_EQ(api::escapeRoute("a b/c~d"), "a+b%2Fc~d");

  // Doubled braces are literal ones to fmt, so a code of "ab" gives {"code":"ab"}.
  auto body = fmt::format(R"({{"code":"{}"}})", code);
  std::vector<std::string> json = {"Content-Type: application/json"};
  auto a = http_request("POST", url("/api/auth/exchange"), json, body);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, fmt::format(R"({{"token":"{}"}})", m->UIToken()) + "\n");
  // Once only, refused after the delay.
  auto start = std::chrono::steady_clock::now();
  a = http_request("POST", url("/api/auth/exchange"), json, body);
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, R"({"error":"the code is not valid any more"})"
                    "\n");
  // A refused code is answered late on purpose, which slows down guessing. The wait must be at
  // least the delay set in the fixture's options.
  EXPECT_GE(std::chrono::steady_clock::now() - start, opts.exchangeDelay);

  // From the own origin it works; from an extension origin it is refused.
  code = srv->NewCode();
  a = http_request("POST", url("/api/auth/exchange"),
                   {"Content-Type: application/json", std::string("Origin: ") + kExt},
                   fmt::format(R"({{"code":"{}"}})", code));
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, R"({"error":"origin not allowed"})"
                    "\n");
  // That attempt was refused before the code was looked at, so it still works.
  a = http_request(
      "POST", url("/api/auth/exchange"),
      {"Content-Type: application/json", fmt::format("Origin: http://127.0.0.1:{}", srv->Port())},
      fmt::format(R"({{"code":"{}"}})", code));
  EXPECT_EQ(a.status, 200);

  a = http_request("POST", url("/api/auth/exchange"), json, "[1,");
  EXPECT_EQ(a.status, 400);
  EXPECT_THAT(a.body, StartsWith(R"({"error":"invalid request: )"));
  a = http_request("POST", url("/api/auth/exchange"), json, R"({"code":""})");
  // An empty code is well-formed JSON, so it counts as a wrong code with 401 and not as an invalid
  // request with 400.
  EXPECT_EQ(a.status, 401);
}

TEST_F(ApiServerTest, CodesExpireAfter120Seconds) {
  // Two codes of the same age are needed, because an exchange uses a code up. One is spent at 119
  // s, within the 120 s limit, and the other is tried at 121 s, just past it.
  std::string fresh = srv->NewCode();
  std::string old = srv->NewCode();
  std::vector<std::string> json = {"Content-Type: application/json"};
  advance(119s);
  EXPECT_EQ(http_request("POST", url("/api/auth/exchange"), json,
                         fmt::format(R"({{"code":"{}"}})", fresh))
                .status,
            200);
  advance(2s);
  EXPECT_EQ(
      http_request("POST", url("/api/auth/exchange"), json, fmt::format(R"({{"code":"{}"}})", old))
          .status,
      401);
  // Gone afterwards even when the clock went back.
  advance(-121s);
  EXPECT_EQ(
      http_request("POST", url("/api/auth/exchange"), json, fmt::format(R"({{"code":"{}"}})", old))
          .status,
      401);
}

TEST_F(ApiServerTest, WindowAndQuitRoutes) {
  // An empty route stands for the main view. The answer carries the address, and no window is
  // opened by the server, whatever size was sent.
  auto a = ui("POST", "/api/app/window", R"({"route":"","w":100,"h":100})");
  EXPECT_EQ(a.status, 200);
  auto v = boost::json::parse(a.body);
  std::string address(v.at("url").as_string());
  EXPECT_THAT(address, StartsWith(srv->BaseURL() + "/#c="));
  EXPECT_THAT(address, ::testing::EndsWith("&r=main"));
  EXPECT_TRUE(windows().empty());

  a = ui("POST", "/api/app/quit", std::nullopt);
  EXPECT_EQ(a.body, R"({"ok":true})"
                    "\n");
  auto deadline = std::chrono::steady_clock::now() + 3s;
  // The quit follows its answer, so the counter is polled rather than read once.
  while (quits == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(quits, 1);
}

TEST_F(ApiServerTest, TwoHostHeadersGet400AndClose) {
  struct HostCase {
    std::string name;
    std::vector<std::string> hosts;
  };
  // Each case holds at least one host that would be accepted alone. A server that looked at just
  // the first or just the last Host header would serve some of these requests.
  std::string own = fmt::format("127.0.0.1:{}", srv->Port());
  std::vector<HostCase> cases = {
      {"own then foreign", {own, "evil.example"}},
      {"foreign then own", {"evil.example", own}},
      {"own twice", {own, own}},
      {"own and localhost", {own, fmt::format("localhost:{}", srv->Port())}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(srv->Port());
    ASSERT_TRUE(c.connected());
    std::string req = "GET /api/ping HTTP/1.1\r\n";
    for (const auto& h : tc.hosts) req += "Host: " + h + "\r\n";
    // The extra line break is the blank line that ends the headers.
    c.send(req + "\r\n");
    std::string got = c.read_until_close(5s);
    EXPECT_THAT(got, StartsWith("HTTP/1.1 400"));
    EXPECT_THAT(got, Not(HasSubstr("qlm")));
    EXPECT_TRUE(c.closed());
  }
  // One Host header is served as before.
  EXPECT_EQ(http_request("GET", url("/api/ping")).status, 200);
}

TEST_F(ApiServerTest, BodyThatDoesNotArriveGets408AndClose) {
  // The header limit of the fixture is 1 s; the body has as long after the headers.
  struct BodyCase {
    std::string name;
    std::string request;  // $PORT replaced; sent whole, the body then never completes
  };
  // In each case the headers are complete and the body falls short. The first announces 40 bytes
  // and sends 12; the chunk size 20 is hexadecimal, so 32 bytes are due and 6 arrive. The last two
  // show that the 408 also comes when the handler takes no body or the route does not accept the
  // method.
  std::vector<BodyCase> cases = {
      {"handler reads a short body",
       "POST /api/test/echo HTTP/1.1\r\nHost: 127.0.0.1:$PORT\r\nContent-Type: "
       "application/json\r\nContent-Length: 40\r\n\r\n{\"fileName\":"},
      {"handler reads a body that never starts",
       "POST /api/test/echo HTTP/1.1\r\nHost: 127.0.0.1:$PORT\r\nContent-Type: "
       "application/json\r\nContent-Length: 40\r\n\r\n"},
      {"chunked body cut in a chunk",
       "POST /api/test/echo HTTP/1.1\r\nHost: 127.0.0.1:$PORT\r\nContent-Type: "
       "application/json\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n{\"file"},
      {"client waits to be told to go on, then sends nothing",
       "POST /api/test/echo HTTP/1.1\r\nHost: 127.0.0.1:$PORT\r\nContent-Type: "
       "application/json\r\nExpect: 100-continue\r\nContent-Length: 40\r\n\r\n"},
      {"body nobody reads",
       "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:$PORT\r\nContent-Length: 40\r\n\r\nabc"},
      {"body refused unread",
       "POST /api/state HTTP/1.1\r\nHost: 127.0.0.1:$PORT\r\nContent-Length: 40\r\n\r\nabc"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(srv->Port());
    ASSERT_TRUE(c.connected());
    // The dollar sign is escaped because it marks the end of the text in a regular expression.
    c.send(std::regex_replace(tc.request, std::regex("\\$PORT"), std::to_string(srv->Port())));
    auto start = std::chrono::steady_clock::now();
    std::string got = c.read_until_close(6s);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(c.closed());
    EXPECT_LT(took, 4s);
    // The server has to wait for the body before it gives up. The bound is a little below the 1 s
    // limit because the clock starts after the request was sent.
    EXPECT_GE(took, 800ms);
    // An interim 100 may come first; the answer is 408.
    EXPECT_THAT(got, HasSubstr("HTTP/1.1 408"));
    EXPECT_THAT(got, HasSubstr("Connection: close"));
  }
  // A body that arrives in time is served as before, also in pieces.
  RawConn c(srv->Port());
  std::string body = R"({"fileName":"a.bin"})";
  c.send(
      fmt::format("POST /api/test/echo HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: "
                  "application/json\r\nContent-Length: {}\r\n\r\n{}",
                  srv->Port(), body.size(), body.substr(0, 5)));
  // Five bytes go out first and the rest 300 ms later, well inside the limit, so a pause within a
  // body is no error.
  std::this_thread::sleep_for(300ms);
  c.send(body.substr(5));
  std::string got = c.read_until("}\n", 3s);
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(got, HasSubstr(R"("fileName":"a.bin")"));
}

// ---- Many connections ----------------------------------------------------------------------

// The threads of this process now.
int threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // "Threads:" has eight characters, and stoi skips the blank space that follows: "Threads:\t12"
    // gives 12.
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Handlers that wait: refused code exchanges that wait on purpose, and a route of the test that
// is held until the test lets it go.
class ApiServerWaitTest : public ApiServerTest {
 protected:
  std::mutex heldMu;
  std::condition_variable heldCv;
  // Counts the handlers that have entered the held route. It is not lowered when they leave.
  int held = 0;           // guarded by heldMu
  bool released = false;  // guarded by heldMu

  // Makes a refused exchange wait long enough for the test to finish its pings meanwhile.
  void adjust(api::Options& o) override { o.exchangeDelay = 3s; }
  void registerExtra(api::Server& s) override {
    // The base class's routes are registered here as well; without this call they would be missing
    // in this fixture.
    ApiServerTest::registerExtra(s);
    s.route("GET", "/api/test/held", api::Level::open,
            [this](api::Response&, const api::Request&) -> api::Reply {
              std::unique_lock lock(heldMu);
              held++;
              heldCv.notify_all();
              // The mutex is given up during the wait, so several handlers can be held at once.
              // The 10 s bound lets them go even if nobody calls release().
              heldCv.wait_for(lock, 10s, [&] { return released; });
              return std::nullopt;
            });
  }
  void TearDown() override {
    // Comes before the base's clean-up, so that a test which ended early does not leave handlers
    // waiting out their 10 s. A second release() does no harm.
    release();
    ApiServerTest::TearDown();
  }
  void release() {
    // The flag changes under the lock. A handler that has just found it false cannot then miss the
    // wake-up before it starts to wait.
    std::lock_guard lock(heldMu);
    released = true;
    heldCv.notify_all();
  }
};

TEST_F(ApiServerWaitTest, HandlersThatWaitHoldNoOtherConnectionUp) {
  const int port = srv->Port();
  const std::string ping =
      fmt::format("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
  const std::string pong = "1.0.3\"}\n";
  // Kept-alive connections, served once before anything waits.
  std::vector<std::unique_ptr<RawConn>> kept;
  for (int i = 0; i < 4; i++) {
    kept.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(kept.back()->send(ping));
    ASSERT_THAT(kept.back()->read_until(pong, 3s), StartsWith("HTTP/1.1 200"));
  }
  // Several waiting requests at once, each on a connection of its own.
  const std::string body = R"({"code":"not-a-code"})";
  const std::string exchange = fmt::format(
      "POST /api/auth/exchange HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: "
      "application/json\r\nContent-Length: {}\r\n\r\n{}",
      port, body.size(), body);
  const std::string hold =
      fmt::format("GET /api/test/held HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
  // Taken before the first exchange is sent, so that less than 3 s on this clock means no exchange
  // delay can have run out yet.
  auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<RawConn>> exchanges, holds;
  for (int i = 0; i < 3; i++) {
    exchanges.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(exchanges.back()->send(exchange));
    holds.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(holds.back()->send(hold));
  }
  // All three must be inside their handler together. If handlers ran one after the other, the
  // count would stay at one until the first was let go.
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(heldMu);
        return held == 3;
      },
      5s));
  // Meanwhile pings are answered at once, on the kept connections and on new ones.
  for (int i = 0; i < 4; i++) {
    auto t0 = std::chrono::steady_clock::now();
    // A kept connection and a new one are both tried in each round, since either could be stuck
    // behind a waiting handler in its own way.
    ASSERT_TRUE(kept[i]->send(ping));
    EXPECT_THAT(kept[i]->read_until(pong, 2s), StartsWith("HTTP/1.1 200")) << i;
    RawConn fresh(port);
    ASSERT_TRUE(fresh.send(ping));
    EXPECT_THAT(fresh.read_until(pong, 2s), StartsWith("HTTP/1.1 200")) << i;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms) << i;
  }
  // The waiting ones were still waiting, and each ends with its own answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  for (auto& c : exchanges) {
    EXPECT_THAT(c->read_until("}\n", 8s),
                HasSubstr(R"({"error":"the code is not valid any more"})"));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
  // The held requests are let go only after the exchanges have been answered, so those answers did
  // not depend on them.
  release();
  for (auto& c : holds) {
    EXPECT_THAT(c->read_until("}\n", 5s), HasSubstr(R"({"ok":true})"));
  }
}

// Limits long enough that idle connections stay while a test looks at them.
class ApiServerManyTest : public ApiServerTest {
 protected:
  // The server and its clients live in this process, so each connection takes two descriptors. The
  // limit is raised for that, and the 30 s limits keep the server from closing idle connections
  // during the test.
  void adjust(api::Options& o) override {
    plat::RaiseOpenFileLimit();
    o.limits.headerRead = 30s;
    o.limits.idle = 30s;
    o.limits.connections = connections;
  }
  size_t connections = 0;  // none: from the descriptor limit
};

TEST_F(ApiServerManyTest, HundredsOfIdleConnectionsTakeNoThreadsAndAPingIsAnswered) {
  ASSERT_GE(plat::OpenFileLimit(), 2048) << "the test needs room for 2 x 400 descriptors";
  // Blocking handlers do not hold the connections of others either.
  std::vector<std::jthread> slow;
  for (int i = 0; i < 4; i++) {
    slow.emplace_back([this] { http_request("GET", url("/api/test/slow")); });
  }
  // Taken after the four client threads were started, so they are part of the base. Should they
  // end before the second count, the difference only gets smaller.
  int before = threadCount();
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 400; i++) {
    idle.push_back(std::make_unique<RawConn>(srv->Port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  // Waits until the server has accepted the connections. The client side can count as connected
  // while they are still queued in the system.
  EXPECT_TRUE(wait_until([&] { return srv->connectionCount() >= 400; }, 10s))
      << srv->connectionCount();
  auto a = http_request("GET", url("/api/ping"), {}, std::nullopt, 5s);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"app":"qlm","name":"Quillmere","version":"1.0.3"})"
                    "\n");
  // A thread per connection would show as hundreds.
  EXPECT_LT(threadCount() - before, 40) << before;
  // Every idle one is still open.
  for (size_t i = 0; i < idle.size(); i += 50) {
    idle[i]->read_until_close(10ms);
    EXPECT_FALSE(idle[i]->closed()) << i;
  }
  // And each can still be served.
  idle[7]->send(fmt::format("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", srv->Port()));
  EXPECT_THAT(idle[7]->read_until("1.0.3\"}\n", 3s), StartsWith("HTTP/1.1 200"));
}

class ApiServerCapTest : public ApiServerManyTest {
 protected:
  void SetUp() override {
    // Has to be set before the base's SetUp, because adjust copies it into the options of the
    // server.
    connections = 8;
    ApiServerManyTest::SetUp();
  }
};

TEST_F(ApiServerCapTest, AtTheCapTheConnectionIdleLongestMakesRoom) {
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 8; i++) {
    idle.push_back(std::make_unique<RawConn>(srv->Port()));
    // One at a time, so that the order of their arrival is known.
    ASSERT_TRUE(wait_until([&] { return srv->connectionCount() == idle.size(); }, 5s));
  }
  // A connection that served a request has been idle for less time than one that never sent one.
  idle[0]->send(fmt::format("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", srv->Port()));
  EXPECT_THAT(idle[0]->read_until("1.0.3\"}\n", 3s), StartsWith("HTTP/1.1 200"));

  // This request arrives as the ninth connection. It is served at once, and idle[1] has to give up
  // its place.
  EXPECT_EQ(http_request("GET", url("/api/ping"), {}, std::nullopt, 5s).status, 200);
  idle[1]->read_until_close(3s);
  EXPECT_TRUE(idle[1]->closed());
  // The first was saved by its request; the third and the last had not been idle as long as the
  // one that was closed.
  for (size_t i : {0u, 2u, 7u}) {
    idle[i]->read_until_close(20ms);
    EXPECT_FALSE(idle[i]->closed()) << i;
  }
  // More new clients each make room in turn; the log tells of it once.
  for (int i = 0; i < 5; i++) {
    idle.push_back(std::make_unique<RawConn>(srv->Port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  // A newcomer and the connection that makes room for it may be counted together for a moment, so
  // the count is awaited.
  EXPECT_TRUE(wait_until([&] { return srv->connectionCount() <= 8; }, 5s))
      << srv->connectionCount();
  EXPECT_EQ(http_request("GET", url("/api/ping"), {}, std::nullopt, 5s).status, 200);
  idle[2]->read_until_close(3s);
  EXPECT_TRUE(idle[2]->closed());
  idle.back()->read_until_close(20ms);
  EXPECT_FALSE(idle.back()->closed());
  size_t told = 0;
  for (const auto& line : logged()) {
    if (line.find("idle longest") != std::string::npos) told++;
  }
  // Several connections were closed for room, yet there is one line, so a flood of clients does
  // not flood the log.
  EXPECT_EQ(told, 1u);
}

}  // namespace
}  // namespace qlm::testing
