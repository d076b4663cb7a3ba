/*
 * Checks the network layer from its small rules up to whole downloads. Table tests cover host
 * patterns, loopback names, site logins and the choice of proxy, which a NetState makes from
 * published settings, the system's proxy and the environment. The transport tests fetch from a
 * local test server through clients of one NetState and read the body by plain reads, buffer
 * exchange or an attached sink. The last group repeats downloads against nginx and two real
 * proxies, and a failed name lookup runs in a network namespace of its own. Settings must be
 * published before the request that depends on them.
 */
#include "core/net.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/httpsrc.h"
#include "support/fault_server.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace qlm::core {
namespace {

using namespace std::chrono_literals;
using qlm::testing::Body;
using qlm::testing::Faults;
using qlm::testing::FaultServer;
using qlm::testing::Resource;

// ---- Host patterns -----------------------------------------------------------------------------

TEST(HostPatternTest, MatchHostPattern) {
  struct Case {
    const char* pattern;
    const char* host;
    bool match;
  };
  // A plain name covers itself and its sub-domains, cut at a dot, so "badexample.com" stays out. A
  // leading dot or "*." covers sub-domains but not the domain itself, and "<local>" stands for
  // names without a dot. Scheme, port, brackets, outer spaces and case do not count. An empty
  // pattern matches nothing.
  const Case cases[] = {
      {"", "example.com", false},
      {"  ", "example.com", false},
      {"<local>", "intranet", true},
      {"<local>", "intranet.corp", false},
      {"example.com", "example.com", true},
      {"example.com", "dl.example.com", true},
      {"example.com", "badexample.com", false},
      {".example.com", "example.com", false},
      {".example.com", "dl.example.com", true},
      {"*.cdn.test", "a.b.cdn.test", true},
      {"*.cdn.test", "cdn.test", false},
      {"10.0.*", "10.0.3.4", true},
      {"*", "anything.at.all", true},
      {"http://example.com:8080", "example.com", true},
      {"https://files.example.com", "example.com", false},
      {"  EXAMPLE.com ", "Dl.Example.COM", true},
      {"[::1]:80", "::1", true},
      {"example.com:443", "example.com", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchHostPattern(c.pattern, c.host), c.match) << c.pattern << " vs " << c.host;
  }
}

TEST(HostPatternTest, WildcardMatch) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A star takes any run of characters, also an empty one, and the pattern must cover the whole
  // text. "a*a" fails on "a" because each letter needs a character of its own, even when the star
  // takes none.
  const Case cases[] = {
      {"abc", "abc", true},     {"abc", "abd", false},     {"*", "", true},
      {"a*", "abc", true},      {"a*", "bac", false},      {"*c", "abc", true},
      {"a*b*c", "aXbYc", true}, {"a*b*c", "aXcYb", false}, {"a*a", "a", false},
      {"*.x*", "y.xz", true},   {"a**b", "ab", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wildcardMatch(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

TEST(HostPatternTest, SplitListTakesEverySeparator) {
  // Separators in a row leave no empty entries: "e  ;, " ends the list at "e".
  EXPECT_EQ(splitList(" a, b;c\td\ne  ;, "), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_TRUE(splitList(" ,; \t\n").empty());
}

TEST(HostPatternTest, LoopbackHosts) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},     {"LOCALHOST.", true},
      {"app.localhost", true}, {"127.0.0.1", true},
      {"127.254.3.9", true},   {"::1", true},
      {"[::1]", true},         {"::ffff:127.0.0.1", true},
      {"128.0.0.1", false},    {"localhost.example", false},
      {"mylocalhost", false},  {"0.0.0.0", false},
      {"example.com", false},  {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;
}

TEST(HostPatternTest, SameSite) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"example.com", "example.com", true},
      {"dl.example.com", "example.com", true},
      {"example.com", "dl.example.com", true},
      {"Example.COM", "example.com", true},
      {"a.example.com", "b.example.com", false},
      {"badexample.com", "example.com", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "localhost", false},
      {"1.2.3.4", "2.3.4", false},
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameSite(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(SiteLoginTest, FirstMatchingLoginWithAUserWins) {
  Settings s;
  // The order matters. files.example.com fits the first entry, but that has no user, so the search
  // goes on to "first". The fourth pattern covers a.cdn.test but not cdn.test.
  s.siteLogins = {
      {"files.example.com", "", "no-user", "", false},
      {"example.com", "first", "p1", "", false},
      {"example.com", "second", "p2", "", false},
      {"*.cdn.test", "cdn", "p3", "", false},
  };
  struct Case {
    const char* host;
    std::optional<std::string> user;
  };
  const Case cases[] = {
      {"files.example.com", "first"}, {"EXAMPLE.com", "first"},     {"a.cdn.test", "cdn"},
      {"cdn.test", std::nullopt},     {"other.test", std::nullopt},
  };
  for (const auto& c : cases) {
    auto l = loginFor(s, c.host);
    if (!c.user) {
      EXPECT_FALSE(l) << c.host;
      continue;
    }
    ASSERT_TRUE(l) << c.host;
    EXPECT_EQ(l->user, *c.user) << c.host;
  }
  // Both example.com entries match; the password shows that the earlier one was taken as a whole.
  EXPECT_EQ(loginFor(s, "example.com")->pass, "p1");
}

// ---- Proxy choice
// --------------------------------------------------------------------------------

// The settings a NetState reads, changeable while it runs.
class Published {
 public:
  // Publishing default settings at once means that a reader never gets a null pointer.
  Published() { set(Settings{}); }
  // Replaces the pointer, not the object behind it. A reader that already holds the old settings
  // keeps an unchanging copy until it lets go.
  void set(Settings s) {
    std::scoped_lock lock(mu_);
    s_ = std::make_shared<const Settings>(std::move(s));
  }
  NetState::SettingsFn fn() {
    // The function captures this, so a Published has to outlive the NetState that calls it. The
    // tests declare it first for that reason.
    return [this] {
      std::scoped_lock lock(mu_);
      return s_;
    };
  }

 private:
  // Guards the pointer s_. The settings it points to are const and need no lock.
  std::mutex mu_;
  std::shared_ptr<const Settings> s_;
};

Settings withProxy(std::string mode, std::string url = "", std::string bypass = "",
                   std::string user = "", std::string pass = "") {
  Settings s;
  // Long enough to stay out of the way here. The test of the idle time-out sets its own second
  // through Options, which takes precedence.
  s.idleTimeoutSec = 45;
  s.proxy.mode = std::move(mode);
  s.proxy.url = std::move(url);
  s.proxy.bypass = std::move(bypass);
  s.proxy.user = std::move(user);
  s.proxy.pass = std::move(pass);
  return s;
}

class ProxyForTest : public ::testing::Test {
 protected:
  // Clears both spellings of the proxy variables, or a proxy set on the machine running the tests
  // would decide the "system" cases.
  void SetUp() override {
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                          "no_proxy", "ALL_PROXY", "all_proxy"}) {
      env_.unset(v);
    }
  }
  qlm::testing::ScopedEnv env_;
};

TEST_F(ProxyForTest, ChoosesPerModeHostAndScheme) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  // Each case names a source for the proxy and one address. sys is what the system would report,
  // env what is added to the cleared environment.
  struct Case {
    const char* name;
    Settings settings;
    plat::ProxyInfo sys;
    bool proxyLoopback;
    Env env;
    const char* url;
    std::optional<ProxyChoice> want;  // none: direct
  };
  plat::ProxyInfo off;
  // The fields are: switched on, then the addresses for http, https and SOCKS, then the bypass
  // patterns.
  plat::ProxyInfo both{true, "hp.test:8080", "sp.test:8443", "", {}};
  plat::ProxyInfo socksOnly{true, "", "", "sk.test:1080", {}};
  plat::ProxyInfo bypassing{true, "hp.test:8080", "", "", {"*.example.com", "<local>"}};
  // Switched on but without any address, which has to end in a direct connection rather than an
  // error.
  plat::ProxyInfo named{true, "", "", "", {}};
  const ProxyChoice manual{"http://127.0.0.1:3128", "", ""};
  // A login inside the address is moved out and percent-decoded: "a%40b:pw@" gives user "a@b" and
  // password "pw". Loopback hosts go direct unless proxyLoopback is set. The environment is
  // consulted where the system names no proxy, by the scheme of the request, but not when
  // proxyLoopback is set, as the last case shows. NO_PROXY differs from the other lists in also
  // taking address ranges.
  const Case cases[] = {
      {"none", withProxy("none"), both, false, {}, "http://example.com/f", std::nullopt},
      {"manual without scheme",
       withProxy("manual", " 127.0.0.1:3128 "),
       off,
       false,
       {},
       "http://example.com/f",
       manual},
      {"manual socks with login",
       withProxy("manual", "socks5://px.test:1080", "", "u", "p"),
       off,
       false,
       {},
       "https://example.com/f",
       ProxyChoice{"socks5://px.test:1080", "u", "p"}},
      {"manual login in the address",
       withProxy("manual", "http://a%40b:pw@px.test:1"),
       off,
       false,
       {},
       "http://example.com/f",
       ProxyChoice{"http://px.test:1", "a@b", "pw"}},
      {"manual empty",
       withProxy("manual", "  "),
       off,
       false,
       {},
       "http://example.com/",
       std::nullopt},
      {"bypass local name",
       withProxy("manual", "127.0.0.1:3128", "<local>; *.in.test, .corp.test"),
       off,
       false,
       {},
       "http://intranet/",
       std::nullopt},
      {"bypass wildcard",
       withProxy("manual", "127.0.0.1:3128", "<local>; *.in.test, .corp.test"),
       off,
       false,
       {},
       "http://a.in.test/",
       std::nullopt},
      {"bypass sub-domain",
       withProxy("manual", "127.0.0.1:3128", "<local> *.in.test .corp.test"),
       off,
       false,
       {},
       "http://x.corp.test/",
       std::nullopt},
      {"bypass not the domain itself",
       withProxy("manual", "127.0.0.1:3128", "<local>,*.in.test,.corp.test"),
       off,
       false,
       {},
       "http://corp.test/",
       manual},
      {"loopback direct",
       withProxy("manual", "127.0.0.1:3128"),
       off,
       false,
       {},
       "http://localhost:8080/",
       std::nullopt},
      {"loopback sub-domain direct",
       withProxy("manual", "127.0.0.1:3128"),
       off,
       false,
       {},
       "http://app.localhost/",
       std::nullopt},
      {"loopback address direct",
       withProxy("manual", "127.0.0.1:3128"),
       off,
       false,
       {},
       "http://127.0.0.1/",
       std::nullopt},
      {"loopback v6 direct",
       withProxy("manual", "127.0.0.1:3128"),
       off,
       false,
       {},
       "http://[::1]:81/",
       std::nullopt},
      {"loopback through the proxy when asked",
       withProxy("manual", "127.0.0.1:3128"),
       off,
       true,
       {},
       "http://127.0.0.1/",
       manual},
      {"system https",
       withProxy("system"),
       both,
       false,
       {},
       "https://example.com/",
       ProxyChoice{"http://sp.test:8443", "", ""}},
      {"system http",
       withProxy("system"),
       both,
       false,
       {},
       "http://example.com/",
       ProxyChoice{"http://hp.test:8080", "", ""}},
      {"system socks only",
       withProxy("system"),
       socksOnly,
       false,
       {},
       "https://example.com/",
       ProxyChoice{"socks5://sk.test:1080", "", ""}},
      {"system bypass",
       withProxy("system"),
       bypassing,
       false,
       {},
       "http://a.example.com/",
       std::nullopt},
      {"system bypass local",
       withProxy("system"),
       bypassing,
       false,
       {},
       "http://printer/",
       std::nullopt},
      {"system names nothing",
       withProxy("system"),
       named,
       false,
       {},
       "http://example.com/",
       std::nullopt},
      {"environment https",
       withProxy("system"),
       off,
       false,
       {{"HTTPS_PROXY", "envpx.test:3128"}},
       "https://example.com/",
       ProxyChoice{"http://envpx.test:3128", "", ""}},
      {"environment lower case",
       withProxy("system"),
       off,
       false,
       {{"https_proxy", "http://lower.test:1"}},
       "https://example.com/",
       ProxyChoice{"http://lower.test:1", "", ""}},
      {"environment http only for http",
       withProxy("system"),
       off,
       false,
       {{"HTTP_PROXY", "envpx.test:3128"}},
       "https://example.com/",
       std::nullopt},
      {"environment http",
       withProxy("system"),
       off,
       false,
       {{"HTTP_PROXY", "envpx.test:3128"}},
       "http://example.com/",
       ProxyChoice{"http://envpx.test:3128", "", ""}},
      {"environment no-proxy domain",
       withProxy("system"),
       off,
       false,
       {{"HTTPS_PROXY", "envpx.test:3128"}, {"NO_PROXY", "other.test, example.com"}},
       "https://dl.example.com/",
       std::nullopt},
      {"environment no-proxy sub-domains only",
       withProxy("system"),
       off,
       false,
       {{"HTTPS_PROXY", "envpx.test:3128"}, {"no_proxy", ".example.com"}},
       "https://example.com/",
       ProxyChoice{"http://envpx.test:3128", "", ""}},
      {"environment no-proxy range",
       withProxy("system"),
       off,
       false,
       {{"HTTP_PROXY", "envpx.test:3128"}, {"NO_PROXY", "10.0.0.0/8"}},
       "http://10.1.2.3/",
       std::nullopt},
      {"environment not with loopback proxying",
       withProxy("system"),
       off,
       true,
       {{"HTTPS_PROXY", "envpx.test:3128"}},
       "https://example.com/",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment object for each case keeps one case's variables from reaching the next.
    // The case with HTTP_PROXY alone depends on that: a left-over HTTPS_PROXY would give it a
    // proxy.
    qlm::testing::ScopedEnv env;
    for (const auto& [k, v] : c.env) env.set(k, v);
    Published pub;
    pub.set(c.settings);
    Options o;
    o.proxyLoopback = c.proxyLoopback;
    // The lambda below holds its own copy of this value, so it does not refer back to the table.
    plat::ProxyInfo sys = c.sys;
    NetState net(o, pub.fn(), [sys] { return sys; });
    // There are three outcomes: an error, a value holding no choice, which means direct, and a
    // value holding a proxy. The assertion rules out the first, so *got can be looked at.
    auto got = net.proxyFor(c.url);
    ASSERT_TRUE(got) << got.error().msg;
    if (!c.want) {
      EXPECT_FALSE(*got) << (*got)->url;
    } else {
      ASSERT_TRUE(*got);
      EXPECT_EQ(**got, *c.want);
    }
  }
}

TEST_F(ProxyForTest, UnreadableManualProxyFailsEveryRequest) {
  // In turn: no host, a scheme that is no proxy type, a space in the host, and a port above 65535.
  for (const char* url :
       {"http://", "ftp://px.test:21", "http://px .test:1", "http://px.test:99999"}) {
    SCOPED_TRACE(url);
    Published pub;
    pub.set(withProxy("manual", url));
    NetState net(Options{}, pub.fn(), [] { return plat::ProxyInfo{}; });
    auto got = net.proxyFor("http://example.com/");
    // The request must fail instead of quietly going direct, since the user asked for a proxy.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().msg, "invalid proxy address");
    // The failure counts as a connection problem that is not fatal, so correcting the setting can
    // still rescue the download.
    Error e = classifyNetErr(got.error());
    EXPECT_EQ(e.code, code::network);
    EXPECT_FALSE(e.fatal);
    EXPECT_EQ(e.msg, "connection problem: invalid proxy address");
  }
}

TEST_F(ProxyForTest, SystemProxyIsCachedUntilAReset) {
  std::atomic<int> reads{0};
  Published pub;
  pub.set(withProxy("system"));
  // The reader counts its calls, which is how the cache becomes visible.
  NetState net(Options{}, pub.fn(), [&] {
    ++reads;
    return plat::ProxyInfo{true, "hp.test:1", "", "", {}};
  });
  ASSERT_TRUE(net.proxyFor("http://example.com/"));
  ASSERT_TRUE(net.proxyFor("http://example.org/"));
  // Two different hosts share one reading, so the cached value is the system's proxy setting and
  // not the choice made for a host.
  EXPECT_EQ(reads.load(), 1);
  net.resetTransport();
  // The reset dropped the cached value, so this request reads the setting once more.
  ASSERT_TRUE(net.proxyFor("http://example.com/"));
  EXPECT_EQ(reads.load(), 2);
}

// ---- Transport over the test server -----------------------------------------------------------

Result<std::string> readAll(BodyStream& body, size_t chunk = 64 * 1024) {
  // Reads until a read gives 0, which marks the end of the body. On an error the bytes collected
  // so far are dropped and the error is returned instead.
  std::string out;
  std::string buf(chunk, '\0');
  for (;;) {
    auto n = body.read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// An answer with the given text as its body and no faults set.
Resource plain(std::string body) {
  Resource r;
  r.body = Body::bytes(std::move(body));
  return r;
}

class TransportTest : public ::testing::Test {
 protected:
  // Proxy mode "none" keeps the machine's own proxy settings out of the transport tests.
  TransportTest() { pub_.set(withProxy("none")); }
  std::unique_ptr<NetState> makeNet(Options o = {}) {
    return std::make_unique<NetState>(o, pub_.fn(), [] { return plat::ProxyInfo{}; });
  }
  // Returns the body whatever the status, so a 403 counts as a success here. Tests that care about
  // the status call get themselves.
  Result<std::string> fetch(HttpClient& c, const std::string& path, HeaderList headers = {}) {
    HttpRequest req;
    req.url = server_.url(path);
    req.headers = std::move(headers);
    auto r = c.get(ctx_, std::move(req));
    if (!r) return std::unexpected(r.error());
    return readAll(*r->body);
  }
  // The head of an answer with a generated body served at /big, through a transport of its own
  // (kept in net_), with the given receive buffer.
  Result<HttpResponse> getBig(const Body& body, size_t receiveBuffer) {
    Resource big;
    big.body = body;
    server_.add("/big", big);
    // Replaces the transport of an earlier call, so each call starts with a connection of its own.
    // The callers have let go of their previous answer by then.
    net_ = makeNet();
    HttpRequest req;
    req.url = server_.url("/big");
    req.receiveBuffer = receiveBuffer;
    // The client is a temporary and gone after this statement, while the body is still being read.
    // The answer must therefore not depend on the client that asked for it.
    return net_->newClient()->get(ctx_, req);
  }

  // Members are destroyed from the last to the first: net_ goes while the server and the published
  // settings that it uses still exist.
  Published pub_;
  FaultServer server_;
  util::Context ctx_;
  std::unique_ptr<NetState> net_;
};

TEST_F(TransportTest, ConnectionsAreReusedAcrossClientsOfOneTransport) {
  server_.add("/a", plain("alpha"));
  auto net = makeNet();
  auto one = net->newClient();
  auto two = net->newClient();
  // The same client twice, then another, then the first again. Each body is read to its end, which
  // is what frees the connection for the next request.
  for (auto* c : {one.get(), one.get(), two.get(), one.get()}) {
    auto body = fetch(*c, "/a");
    ASSERT_TRUE(body) << body.error().msg;
    EXPECT_EQ(*body, "alpha");
  }
  // Four requests over one connection: the pool belongs to the transport, not to a client.
  EXPECT_EQ(server_.accepted_connections(), 1u);
}

TEST_F(TransportTest, CookiesStayInTheClientThatReceivedThem) {
  Resource set = plain("set");
  set.headers = {{"Set-Cookie", "session=abc; Path=/"}};
  server_.add("/login", set);
  Resource guarded = plain("inside");
  // The server answers 403 unless this cookie comes along, so the status shows whether a client
  // sent it.
  guarded.faults.require_cookie = "session=abc";
  server_.add("/inside", guarded);

  auto net = makeNet();
  auto first = net->newClient();
  auto second = net->newClient();
  // Only first receives the cookie; second existed already and must not learn of it.
  ASSERT_TRUE(fetch(*first, "/login"));
  auto in = fetch(*first, "/inside");
  ASSERT_TRUE(in) << in.error().msg;
  EXPECT_EQ(*in, "inside");

  HttpRequest req;
  req.url = server_.url("/inside");
  auto other = second->get(ctx_, req);
  ASSERT_TRUE(other) << other.error().msg;
  EXPECT_EQ(other->status, 403);
  // A client made after the login starts without cookies as well.
  EXPECT_EQ(net->newClient()->get(ctx_, req)->status, 403);
  auto reqs = server_.requests("/inside");
  // The requests are in order of arrival: entry 0 is the first client's, 1 and 2 are from the
  // clients without the cookie.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].header("Cookie"), "");
  EXPECT_EQ(reqs[2].header("Cookie"), "");
}

TEST_F(TransportTest, RedirectLimit) {
  // /r0 .. /r10 are 11 redirects before the file; /s0 .. /s11 are 12.
  server_.add("/file", plain("end"));
  // /r0 leads on to /r10 and from there to the file, so the eleven redirects take twelve requests,
  // the last of which gets the file.
  for (int i = 0; i <= 10; ++i) {
    server_.add_redirect("/r" + std::to_string(i), 302,
                         i == 10 ? "/file" : "/r" + std::to_string(i + 1));
  }
  for (int i = 0; i <= 11; ++i) {
    server_.add_redirect("/s" + std::to_string(i), 301,
                         i == 11 ? "/file" : "/s" + std::to_string(i + 1));
  }
  // Points to itself. It ends by the count as well and gives the same error as the long chain.
  server_.add_redirect("/loop", 307, "/loop");
  auto net = makeNet();
  auto c = net->newClient();

  auto ok = fetch(*c, "/r0");
  ASSERT_TRUE(ok) << ok.error().msg;
  EXPECT_EQ(*ok, "end");

  for (const char* start : {"/s0", "/loop"}) {
    SCOPED_TRACE(start);
    // Clears the requests of the chains before, so that the count below belongs to this start
    // alone.
    server_.reset_counters();
    auto r = fetch(*c, start);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "stopped after 12 redirects");
    Error e = classifyNetErr(r.error());
    EXPECT_EQ(e.code, code::http);
    EXPECT_TRUE(e.fatal);
    EXPECT_EQ(e.msg, "too many redirects");
    // The twelfth answer is still a redirect, and there the client stops; a thirteenth request is
    // never sent.
    EXPECT_EQ(server_.requests().size(), 12u);
  }
}

TEST_F(TransportTest, RedirectToAnotherSchemeIsAnInvalidAddress) {
  server_.add_redirect("/ftp", 302, "ftp://127.0.0.1/file");
  auto net = makeNet();
  auto r = fetch(*net->newClient(), "/ftp");
  // The redirect is refused by its scheme, and the failure is fatal because asking again would
  // lead to the same address.
  ASSERT_FALSE(r);
  Error e = classifyNetErr(r.error());
  EXPECT_EQ(e.code, code::url);
  EXPECT_TRUE(e.fatal);
  EXPECT_EQ(e.msg, "invalid address: unsupported protocol scheme \"ftp\"");
}

TEST_F(TransportTest, ResetClosesIdleConnectionsAndOldClientsGoOn) {
  server_.add("/a", plain("alpha"));
  auto net = makeNet();
  auto before = net->newClient();
  ASSERT_TRUE(fetch(*before, "/a"));
  // The connection must be seen open and idle first; otherwise the wait for zero could succeed
  // without the reset having closed anything.
  ASSERT_TRUE(server_.wait_for_open_connections(1, 5s));
  net->resetTransport();
  EXPECT_TRUE(server_.wait_for_open_connections(0, 5s));

  // A client made before the reset opens a new connection and goes on working; it does not have to
  // be replaced.
  auto again = fetch(*before, "/a");
  ASSERT_TRUE(again) << again.error().msg;
  auto after = fetch(*net->newClient(), "/a");
  ASSERT_TRUE(after) << after.error().msg;
  EXPECT_EQ(*after, "alpha");
}

TEST_F(TransportTest, CancellingEndsAnOpenAndARead) {
  Resource slow = plain("late");
  // Much longer than the test should take, so only the cancelling or the time-out can end this
  // request.
  slow.faults.delay = 20s;
  server_.add("/slow", slow);
  Resource stall;
  stall.body = Body::generated(1 << 20, 7);
  // The server sends 1000 bytes of the body and then nothing more, with the connection left open.
  stall.faults.stall_after = 1000;
  server_.add("/stall", stall);
  auto net = makeNet();
  auto c = net->newClient();

  util::Context open;
  // Cancels from another thread after 100 ms, while get is blocked waiting for the answer.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    open.cancel();
  });
  HttpRequest req;
  req.url = server_.url("/slow");
  auto r = c->get(open, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, code::canceled);
  EXPECT_EQ(r.error().msg, "canceled");
  canceller.join();

  // The same wait ended by a deadline must give timeout, not canceled, so that the two can be told
  // apart.
  auto timed = c->get(util::Context().with_timeout(150ms), req);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().code, code::timeout);
  EXPECT_EQ(timed.error().msg, "the server did not answer in time");

  util::Context reading;
  req.url = server_.url("/stall");
  auto answer = c->get(reading, req);
  ASSERT_TRUE(answer) << answer.error().msg;
  std::string buf(4096, '\0');
  size_t got = 0;
  // Takes exactly what the server sends before it stalls. The next read then finds nothing waiting
  // and has to block, which is the state to be cancelled.
  while (got < 1000) {
    auto n = answer->body->read(buf.data(), buf.size());
    ASSERT_TRUE(n) << n.error().msg;
    ASSERT_GT(*n, 0u);
    got += *n;
  }
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    reading.cancel();
  });
  // Blocks until stopper cancels the context that was given to get; the body goes on obeying it
  // after the head has arrived.
  auto n = answer->body->read(buf.data(), buf.size());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().code, code::canceled);
}

TEST_F(TransportTest, SilentBodyEndsWithTheIdleTimeOut) {
  Resource stall;
  stall.body = Body::generated(1 << 20, 7);
  stall.faults.stall_after = 10;
  server_.add("/stall", stall);
  Options o;
  // One second from Options in place of the 45 in the settings; the number comes back in the
  // message.
  o.idleTimeout = 1s;
  auto net = makeNet(o);
  HttpRequest req;
  req.url = server_.url("/stall");
  auto answer = net->newClient()->get(ctx_, req);
  ASSERT_TRUE(answer) << answer.error().msg;
  // The first 10 bytes arrive, then the silence starts to count. The head was answered in time, so
  // the error has to come from reading the body.
  auto body = readAll(*answer->body);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().code, code::timeout);
  EXPECT_EQ(body.error().msg, "no data received for 1 seconds");
}

TEST_F(TransportTest, LargeBodyArrivesWholeThroughSmallReads) {
  // Far more than the transfer's buffer, read in pieces of odd sizes, so that the transfer is
  // paused and resumed many times; with a smaller receive buffer a delivery can be larger than
  // what the queue has room for, and reads larger than the queue take it at once.
  struct Case {
    size_t receiveBuffer;  // 0: the transport's own; below 16 KiB: 16 KiB
    size_t readSize;
    int64_t size;
  };
  // The sizes do not divide evenly into each other: 12345-byte reads never line up with a
  // 16384-byte buffer for long. The third case reads 200000 bytes at once, about three times its
  // 65536-byte buffer.
  for (const Case& c : {Case{0, 12345, 48 << 20}, Case{16384, 12345, 8 << 20},
                        Case{65536, 200000, 16 << 20}, Case{1000, 7000, 4 << 20}}) {
    SCOPED_TRACE(::testing::Message()
                 << "receive buffer " << c.receiveBuffer << ", reads of " << c.readSize);
    const Body body = Body::generated(c.size, 11);
    auto answer = getBig(body, c.receiveBuffer);
    ASSERT_TRUE(answer) << answer.error().msg;
    std::string buf(c.readSize, '\0');
    int64_t at = 0;
    for (;;) {
      auto n = answer->body->read(buf.data(), buf.size());
      ASSERT_TRUE(n) << n.error().msg;
      if (*n == 0) break;
      // Each piece is compared at its own offset, so a lost or repeated byte is reported near the
      // place where it happens.
      ASSERT_EQ(std::string_view(buf.data(), *n), body.slice(at, static_cast<int64_t>(*n)))
          << "at " << at;
      at += static_cast<int64_t>(*n);
    }
    EXPECT_EQ(at, c.size);
  }
}

TEST_F(TransportTest, ExchangeHandsTheQueueOverOnlyWhenItFitsTheCallersBuffer) {
  // A caller's buffer of the queue's own size changes hands with it; any other size, or a limit
  // under half of it, is copied into. Plain reads in between take what the queue holds first.
  struct Case {
    size_t receiveBuffer;  // 0: the transport's own 512 KiB
    size_t size;           // the caller's buffer
    size_t most;
    bool handsOver;
  };
  // The first two buffers equal the queue's size, 512 KiB or the 65536 asked for. The third is
  // half of it, and in the fourth the limit of 100000 is under half of 524288; these two must be
  // copied into.
  for (const Case& c : {Case{0, 512 << 10, 512 << 10, true}, Case{65536, 65536, 65536, true},
                        Case{0, 256 << 10, 256 << 10, false}, Case{0, 512 << 10, 100000, false}}) {
    SCOPED_TRACE(::testing::Message() << "receive buffer " << c.receiveBuffer << ", buffer "
                                      << c.size << ", at most " << c.most);
    const int64_t size = 24 << 20;
    const Body body = Body::generated(size, 5);
    auto answer = getBig(body, c.receiveBuffer);
    ASSERT_TRUE(answer) << answer.error().msg;
    // exchange takes the pointer itself by reference, because a handover replaces the array that
    // it owns.
    std::unique_ptr<char[]> buf(new char[c.size]);
    std::string small(7000, '\0');
    int64_t at = 0;
    int handed = 0;
    for (int round = 0;; ++round) {
      const char* before = buf.get();
      // Rounds 4, 9, 14 and so on use a plain read, to show that both ways of reading can be mixed
      // without losing the place in the body.
      Result<size_t> n = round % 5 == 4 ? answer->body->read(small.data(), small.size())
                                        : answer->body->exchange(buf, c.size, c.most);
      ASSERT_TRUE(n) << n.error().msg;
      if (*n == 0) break;
      const char* from = round % 5 == 4 ? small.data() : buf.get();
      // A changed address is the sign of a handover; after a copy the caller still has its own
      // array.
      if (buf.get() != before) ++handed;
      ASSERT_LE(*n, round % 5 == 4 ? small.size() : c.most);
      ASSERT_EQ(std::string_view(from, *n), body.slice(at, static_cast<int64_t>(*n)))
          << "at " << at;
      at += static_cast<int64_t>(*n);
    }
    EXPECT_EQ(at, size);
    if (c.handsOver) {
      // One handover is enough. How often the queue is ready to be swapped depends on the timing
      // of the network.
      EXPECT_GT(handed, 0);
    } else {
      EXPECT_EQ(handed, 0);
    }
  }
}

TEST_F(TransportTest, SinkTakesTheBodyInOrderBetweenReads) {
  // A body read partly through read, then handed to a sink as it arrives (what waited in the
  // queue first), then read again after detaching: every byte once, in order. A sink that
  // wants no more ends the transfer with a failure, and nothing reaches it after that.
  struct Recorder final : BodySink {
    // take runs on the transport's side while the test looks at got, so both hold this lock.
    std::mutex mu;
    std::string got;
    int64_t stopAt = -1;  // refuse what comes once this many bytes are in
    bool calledAfterStop = false;
    // Set at the first refusal; a take after that is what calledAfterStop records.
    bool stopped = false;
    // A slow first take (the queue handed over at attach, like a slow disk) keeps the
    // transport delivering meanwhile: those deliveries must come after it, not into the queue.
    std::chrono::milliseconds firstDelay{0};
    Take take(const char* data, size_t n) override {
      std::scoped_lock lock(mu);
      // exchange clears the delay as it reads it, so only the first take sleeps.
      if (firstDelay > 0ms) std::this_thread::sleep_for(std::exchange(firstDelay, 0ms));
      if (stopped) calledAfterStop = true;
      // The check comes before the append, so a refused piece is not in got. Pieces are taken
      // whole, so got can end up larger than stopAt.
      if (stopAt >= 0 && static_cast<int64_t>(got.size()) >= stopAt) {
        stopped = true;
        return Take::stop;
      }
      got.append(data, n);
      // Uses both answers that go on: wake when the total divides by three, more otherwise, so the
      // waiting side is woken at irregular moments.
      return got.size() % 3 == 0 ? Take::wake : Take::more;
    }
  };
  struct Case {
    int64_t readFirst;  // bytes read before attaching
    int64_t sinkTakes;  // bytes the sink takes before detaching (-1: to the end)
    bool stop;          // the sink refuses more instead of detaching
    std::chrono::milliseconds firstDelay{0};
  };
  const int64_t size = 24 << 20;
  const Body body = Body::generated(size, 9);
  // In turn: the sink takes everything; read, sink, then read again; read first and sink to the
  // end; and a sink that refuses after 2 MiB.
  std::vector<Case> cases = {Case{0, -1, false}, Case{300000, 5 << 20, false},
                             Case{70000, -1, false}, Case{100000, 2 << 20, true}};
  // The order of the handover at attach depends on timing, so this case is repeated twenty times.
  for (int i = 0; i < 20; ++i) cases.push_back(Case{10000, -1, false, 20ms});
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "read " << c.readFirst << ", sink " << c.sinkTakes
                                      << (c.stop ? ", then stop" : ""));
    auto answer = getBig(body, 65536);
    ASSERT_TRUE(answer) << answer.error().msg;
    std::string all;
    std::string buf(50000, '\0');
    while (static_cast<int64_t>(all.size()) < c.readFirst) {
      // Limits the last read so that exactly readFirst bytes are taken: for 70000 it is 50000 and
      // then 20000.
      size_t want = std::min(buf.size(), static_cast<size_t>(c.readFirst) - all.size());
      auto n = answer->body->read(buf.data(), want);
      ASSERT_TRUE(n) << n.error().msg;
      ASSERT_GT(*n, 0u);
      all.append(buf.data(), *n);
    }
    Recorder rec;
    if (c.stop) rec.stopAt = c.sinkTakes;
    rec.firstDelay = c.firstDelay;
    // From here until detach the transport holds a pointer to rec.
    ASSERT_TRUE(answer->body->attach(&rec));
    auto deadline = std::chrono::steady_clock::now() + 20s;
    Result<bool> ended = false;
    for (;;) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the body never ended";
      // An error means that the transfer failed, true that the body has ended. False means neither
      // so far, and the loop looks at the sink and waits again.
      ended = answer->body->await(std::chrono::steady_clock::now() + 100ms);
      if (!ended || *ended) break;
      std::scoped_lock lock(rec.mu);
      if (!c.stop && c.sinkTakes >= 0 && static_cast<int64_t>(rec.got.size()) >= c.sinkTakes) {
        break;
      }
    }
    // Needed before rec goes out of scope, and before got is taken as final: after it nothing more
    // reaches the sink.
    answer->body->detach();
    {
      std::scoped_lock lock(rec.mu);
      // The sink's bytes follow those read before the attach, so appending them here keeps the
      // order of the body.
      all += rec.got;
    }
    if (c.stop) {
      EXPECT_FALSE(ended) << "a refusing sink ends the transfer";
      std::scoped_lock lock(rec.mu);
      EXPECT_FALSE(rec.calledAfterStop);
      // What was taken before the refusal must still be an unbroken beginning of the body.
      EXPECT_EQ(std::string_view(all), body.slice(0, static_cast<int64_t>(all.size())));
      continue;
    }
    ASSERT_TRUE(ended) << ended.error().msg;
    // The sink was detached before the end, so the rest, including what arrived meanwhile, comes
    // through plain reads.
    if (!*ended) {
      for (;;) {
        auto n = answer->body->read(buf.data(), buf.size());
        ASSERT_TRUE(n) << n.error().msg;
        if (*n == 0) break;
        all.append(buf.data(), *n);
      }
    }
    ASSERT_EQ(static_cast<int64_t>(all.size()), size);
    // Compared as a bool, since printing two strings of 24 MiB on a mismatch would swamp the
    // output.
    EXPECT_TRUE(all == body.slice(0, size)) << "the bytes differ";
  }
}

// ---- Name lookups
// --------------------------------------------------------------------------------

std::string selfExe() {
  // readlink writes no terminating zero and returns the length, so the string is cut to that, or
  // to empty on failure.
  std::string path(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  path.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return path;
}

// The lookup runs inside a network namespace that has only a loopback interface, which is down,
// so it fails on this machine and sends nothing anywhere.
TEST(NameLookupTest, UnknownHostInANamespaceWithoutNetwork) {
  // This test plays two parts. Without the variable it starts this same program again inside the
  // namespace; with it, it is that inner run and does the lookup.
  if (std::getenv("QLM_NET_TEST_IN_NAMESPACE")) {
    Published pub;
    pub.set(withProxy("none"));
    NetState net(Options{}, pub.fn(), [] { return plat::ProxyInfo{}; });
    HttpSource src(net.newClient(), "http://quillmere-no-such-host.invalid/file", "", "", {}, "",
                   "");
    auto r = src.open(util::Context().with_timeout(30s), 0, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, code::dns);
    // A failed lookup is not fatal, since it may work once the connection is back.
    EXPECT_FALSE(r.error().fatal);
    EXPECT_EQ(r.error().msg,
              "cannot find the server \"quillmere-no-such-host.invalid\" (check the internet "
              "connection)");
    return;
  }
  std::string unshare = qlm::testing::require_program("unshare", "util-linux");
  // The filter limits the inner run to this one test, and the variable switches it to the lookup.
  auto r = qlm::testing::run_program(
      unshare,
      {"-n", selfExe(), "--gtest_filter=NameLookupTest.UnknownHostInANamespaceWithoutNetwork"},
      120s, {"QLM_NET_TEST_IN_NAMESPACE=1"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // A run whose filter matches no test exits with 0 as well, so the output must also say that one
  // test passed.
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

// ---- Real peers: nginx over HTTPS, tinyproxy, microsocks ----------------------------------------

// Fetches the file in four ranges open at once, as the segmented runner does.
std::string fetchInParts(Source& src, int64_t size) {
  // The four parts share one source and one time limit of 60 s.
  constexpr int kParts = 4;
  std::vector<std::string> pieces(kParts);
  std::vector<std::string> errors(kParts);
  util::Context ctx = util::Context().with_timeout(60s);
  {
    // Leaving this block joins the threads, so pieces and errors are complete before they are
    // read. Each thread writes to its own index alone and needs no lock.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kParts; ++i) {
      threads.emplace_back([&, i] {
        // The end is exclusive and equals the next part's start, so nothing is missed or fetched
        // twice. For 3145735 bytes the bounds are 0, 786433, 1572867, 2359301 and 3145735.
        int64_t from = size * i / kParts;
        int64_t end = size * (i + 1) / kParts;
        auto o = src.open(ctx, from, end);
        if (!o) {
          errors[i] = o.error().code + ": " + o.error().msg;
          return;
        }
        // A server that ignored the range would send the file from its start, and the joined parts
        // would be wrong.
        if (!o->meta.rangeOK || o->meta.total != size) errors[i] = "range not honoured";
        auto body = readAll(*o->body);
        if (!body) {
          errors[i] = body.error().msg;
          return;
        }
        pieces[i] = std::move(*body);
      });
    }
  }
  std::string all;
  for (int i = 0; i < kParts; ++i) {
    // A failed range does not end the loop, so all four are reported.
    EXPECT_EQ(errors[i], "") << "range " << i;
    all += pieces[i];
  }
  return all;
}

namespace fs = std::filesystem;

// One certificate authority, a server certificate for 127.0.0.1 and localhost, and a file to
// serve, made once for all tests of this program.
struct TlsFiles {
  // Declared first, because the constructor writes the certificates and the served file into it.
  qlm::testing::TempDir dir;
  qlm::testing::TestCerts certs;
  qlm::testing::TestCerts otherCA;  // another authority, which signed nothing we serve
  // Has its own authority, which a test can trust, but its certificate names other.test and not
  // the address used.
  qlm::testing::TestCerts wrongName;
  std::string root;
  // The odd 7 bytes make a size that does not divide by four, so the ranges differ in length.
  Body file = Body::generated(3 * 1024 * 1024 + 7, 42);

  TlsFiles() {
    // Each set of certificates gets a folder of its own, so that one cannot overwrite another.
    fs::create_directories(dir.file("a"));
    fs::create_directories(dir.file("b"));
    fs::create_directories(dir.file("c"));
    certs = qlm::testing::make_test_certs(dir.file("a"), {"IP:127.0.0.1", "DNS:localhost"});
    otherCA = qlm::testing::make_test_certs(dir.file("b"), {"DNS:localhost"});
    wrongName = qlm::testing::make_test_certs(dir.file("c"), {"DNS:other.test"});
    root = dir.file("www");
    fs::create_directories(root);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a server offers it.
    std::ofstream(root + "/file.bin", std::ios::binary) << file.all();
  }
};

TlsFiles& tlsFiles() {
  // Built at the first call and then shared, so a run without these tests makes no certificates.
  static TlsFiles files;
  return files;
}

class PeersTest : public TransportTest {
 protected:
  // Hides the base's version. Without roots the option stays unset and the system's own are used.
  std::unique_ptr<NetState> makeNet(const std::optional<std::string>& roots,
                                    bool proxyLoopback = false) {
    Options o;
    o.rootCAs = roots;
    o.proxyLoopback = proxyLoopback;
    return TransportTest::makeNet(o);
  }
  std::string httpsURL(const qlm::testing::Peer& nginx, const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(nginx.port()) + path;
  }
};

TEST_F(PeersTest, HttpsFromNginxTrustedThroughTheGivenRoots) {
  auto& f = tlsFiles();
  auto nginx = qlm::testing::start_nginx({f.root, f.certs, ""});
  auto net = makeNet(f.certs.ca_pem);
  HttpSource src(net->newClient(), httpsURL(*nginx, "/file.bin"), "", "", {}, "", "");
  // The ranges run over HTTPS at the same time, so this covers several trusted connections and not
  // just one.
  EXPECT_EQ(fetchInParts(src, f.file.size()), f.file.all());
}

TEST_F(PeersTest, HttpsWithoutTrustIsRefused) {
  auto& f = tlsFiles();
  auto nginx = qlm::testing::start_nginx({f.root, f.certs, ""});
  auto wrongName = qlm::testing::start_nginx({f.root, f.wrongName, ""});
  struct Case {
    const char* name;
    std::optional<std::string> roots;
    const qlm::testing::Peer* peer;
  };
  // Each case breaks one thing: an authority the system does not know, trust in a different
  // authority, and a trusted authority whose certificate is for another name.
  const Case cases[] = {
      {"system roots", std::nullopt, nginx.get()},
      {"another authority", f.otherCA.ca_pem, nginx.get()},
      {"name not in the certificate", f.wrongName.ca_pem, wrongName.get()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto net = makeNet(c.roots);
    HttpSource src(net->newClient(), httpsURL(*c.peer, "/file.bin"), "", "", {}, "", "");
    // An end of 0 sets no end and asks for the whole file.
    auto r = src.open(ctx_, 0, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, code::tls);
    EXPECT_TRUE(r.error().fatal);
    EXPECT_TRUE(r.error().msg.starts_with("the server's security certificate is not trusted: "))
        << r.error().msg;
  }
}

TEST_F(PeersTest, RedirectFromHttpsToHttpLeavesTheLoginBehind) {
  auto& f = tlsFiles();
  server_.add("/landing", plain("landed"));
  // nginx answers /down itself, sending the client from HTTPS to the test server over plain HTTP.
  std::string extra = "    location = /down { return 302 " + server_.url("/landing") + "; }";
  auto nginx = qlm::testing::start_nginx({f.root, f.certs, extra});
  auto net = makeNet(f.certs.ca_pem);
  HttpSource src(net->newClient(), httpsURL(*nginx, "/down"), "", "",
                 {{"Cookie", "captured=1"}, {"X-Kept", "yes"}}, "user", "secret");
  auto r = src.open(ctx_, 0, 0);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(readAll(*r->body).value_or(""), "landed");
  auto reqs = server_.requests("/landing");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].has("Authorization"));
  EXPECT_FALSE(reqs[0].has("Cookie"));
  EXPECT_EQ(reqs[0].header("X-Kept"), "yes");
}

// The same download direct and through each kind of proxy, over plain HTTP from the test server
// and over HTTPS from nginx.
TEST_F(PeersTest, SameDownloadDirectAndThroughEachProxy) {
  auto& f = tlsFiles();
  Resource file;
  file.body = f.file;
  server_.add("/file.bin", file);
  auto nginx = qlm::testing::start_nginx({f.root, f.certs, ""});
  qlm::testing::ProxyLogin login{"alice", "s3cret"};
  // Both proxies demand the same login, so a download through either also proves that it was sent.
  auto tiny = qlm::testing::start_tinyproxy(login);
  auto socks = qlm::testing::start_microsocks(login);

  struct Route {
    const char* name;
    std::string proxy;  // empty: direct
  };
  const Route routes[] = {
      {"direct", ""},
      {"tinyproxy", "127.0.0.1:" + std::to_string(tiny->port())},
      {"microsocks", "socks5://127.0.0.1:" + std::to_string(socks->port())},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    // Published before the transport is made, so that its requests see this route.
    pub_.set(route.proxy.empty() ? withProxy("none")
                                 : withProxy("manual", route.proxy, "", login.user, login.pass));
    // All servers here are on 127.0.0.1. Without the second argument each request would go direct
    // and the proxies would never be used.
    auto net = makeNet(f.certs.ca_pem, true);
    server_.reset_counters();
    for (const std::string& url : {server_.url("/file.bin"), httpsURL(*nginx, "/file.bin")}) {
      SCOPED_TRACE(url);
      HttpSource src(net->newClient(), url, "", "", {}, "", "");
      EXPECT_EQ(fetchInParts(src, f.file.size()), f.file.all());
    }
    auto reqs = server_.requests("/file.bin");
    // One request for each range of the plain HTTP download; the HTTPS one goes to nginx and is
    // not counted here.
    ASSERT_EQ(reqs.size(), 4u);
    // An HTTP proxy names itself in Via. A SOCKS proxy passes the bytes on and adds no header, so
    // that route looks like the direct one.
    bool viaTiny = reqs[0].header("Via").find("tinyproxy") != std::string::npos;
    EXPECT_EQ(viaTiny, std::string(route.name) == "tinyproxy");
  }
}

TEST_F(PeersTest, ProxyLoginsAreChecked) {
  auto& f = tlsFiles();
  server_.add("/a", plain("alpha"));
  qlm::testing::ProxyLogin login{"alice", "s3cret"};
  auto tiny = qlm::testing::start_tinyproxy(login);
  auto socks = qlm::testing::start_microsocks(login);
  std::string tinyAddr = "http://127.0.0.1:" + std::to_string(tiny->port());
  std::string socksAddr = "socks5://127.0.0.1:" + std::to_string(socks->port());

  struct Case {
    const char* name;
    std::string proxy;
    std::string pass;
    std::string code;  // empty: the download works
  };
  // A refused login gives auth from the HTTP proxy, but over SOCKS it shows up as a failed
  // connection and gives network.
  const Case cases[] = {
      {"http proxy, right login", tinyAddr, "s3cret", ""},
      {"http proxy, wrong login", tinyAddr, "wrong", code::auth},
      {"socks proxy, right login", socksAddr, "s3cret", ""},
      {"socks proxy, wrong login", socksAddr, "wrong", code::network},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pub_.set(withProxy("manual", c.proxy, "", login.user, c.pass));
    auto net = makeNet(f.certs.ca_pem, true);
    HttpSource src(net->newClient(), server_.url("/a"), "", "", {}, "", "");
    auto r = src.open(ctx_, 0, 0);
    if (c.code.empty()) {
      ASSERT_TRUE(r) << r.error().msg;
      EXPECT_EQ(readAll(*r->body).value_or(""), "alpha");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code) << r.error().msg;
    // The message may be shown or logged, so it must not repeat the password that was tried.
    EXPECT_EQ(r.error().msg.find(c.pass), std::string::npos) << r.error().msg;
  }
}

}  // namespace
}  // namespace qlm::core
