// The pairing life of browser extensions over real TCP, driven by hellos and the user's
// decisions: not paired, waiting, paired; busy at the sixth origin; denied for 600 s; allowed;
// revoked; the program's own extension paired at once; waiting requests in the state answer and
// the main window opened so that the user sees them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <map>

#include "support/ext_fixture.h"

namespace qlm::testing {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

const std::string A = kChromeExt;
const std::string B = kMozExt;
const std::string C = "chrome-extension://cccccccccccccccccccccccccccccccc";
const std::string D = "chrome-extension://dddddddddddddddddddddddddddddddd";
const std::string E = "extension://eeee";
const std::string F = "safari-web-extension://F0F0-F0F0";
const std::string G = "chrome-extension://gggggggggggggggggggggggggggggggg";

class ApiPairingTest : public ExtFixture {
 protected:
  HttpAnswer hello(const std::string& origin, const std::string& name = "Ext",
                   const std::string& browser = "Chrome") {
    bj::object body{{"name", name}, {"browser", browser}, {"version", "1.0.3"}};
    return ext("POST", "/api/ext/hello", origin, "", bj::serialize(body));
  }
  HttpAnswer decide(const std::string& origin, bool allow) {
    bj::object body{{"origin", origin}, {"allow", allow}};
    return ui("POST", "/api/pairing", bj::serialize(body));
  }
  std::string waiting() {
    auto s = state();
    std::vector<std::string> origins;
    if (s.contains("pairing")) {
      for (const auto& r : s.at("pairing").as_array()) {
        origins.emplace_back(r.at("origin").as_string());
      }
    }
    std::sort(origins.begin(), origins.end());
    std::string out;
    for (const auto& o : origins) out += (out.empty() ? "" : " ") + o;
    return out;
  }
};

TEST_F(ApiPairingTest, PairingLife) {
  enum class Do { hello, allow, deny, revoke, config, mainPolls, wait, waiting };
  struct Step {
    Step(Do w, std::string o = "", std::string x = "", bool open = false,
         std::chrono::seconds d = 0s)
        : what(w), origin(std::move(o)), want(std::move(x)), opens(open), wait(d) {}
    Do what;
    std::string origin;
    std::string want;  // hello: the status; allow, deny, revoke, config: the HTTP status;
                       // waiting: the waiting origins, sorted
    bool opens;        // hello: a main window opens
    std::chrono::seconds wait;
  };
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    std::string out;
    for (const auto& o : v) out += (out.empty() ? "" : " ") + o;
    return out;
  };
  const Step steps[] = {
      {Do::hello, A, "pending", true},
      // A repeated hello reopens the main window while no main view is alive.
      {Do::hello, A, "pending", true},
      {Do::mainPolls},
      {Do::hello, A, "pending", false},
      {Do::hello, B, "pending"},
      {Do::hello, C, "pending"},
      {Do::hello, D, "pending"},
      {Do::hello, E, "pending"},
      {Do::hello, F, "busy"},
      {Do::waiting, "", sorted({A, B, C, D, E})},
      {Do::deny, B, "200"},
      {Do::hello, B, "denied"},
      {Do::hello, F, "pending"},
      {Do::waiting, "", sorted({A, C, D, E, F})},
      {Do::allow, A, "200"},
      {Do::hello, A, "ok"},
      {Do::config, A, "200"},
      {Do::waiting, "", sorted({C, D, E, F})},
      // Nothing waits for A any more; a denial of a paired origin blocks nothing.
      {Do::allow, A, "404"},
      {Do::deny, A, "404"},
      {Do::hello, A, "ok"},
      {Do::revoke, A, "200"},
      {Do::config, A, "401"},
      // The denial made while A was paired holds now that it is not.
      {Do::hello, A, "denied"},
      {Do::allow, D, "200"},
      {Do::wait, "", "", false, 599s},
      {Do::hello, B, "denied"},
      {Do::wait, "", "", false, 2s},
      // The denials have run out, and the main view has long stopped polling.
      {Do::hello, B, "pending", true},
      {Do::hello, A, "pending", true},
      {Do::waiting, "", sorted({A, B, C, E, F})},
      {Do::deny, G, "404"},
      {Do::hello, G, "denied"},
      // The program's own extension needs no decision, not even after a revocation.
      {Do::hello, kOwnExt, "ok"},
      {Do::revoke, kOwnExt, "200"},
      {Do::hello, kOwnExt, "ok"},
      // A revoked token stops working, and the next hello asks the user again.
      {Do::allow, C, "200"},
      {Do::hello, C, "ok"},
      {Do::config, C, "200"},
      {Do::revoke, C, "200"},
      {Do::config, C, "401"},
      {Do::hello, C, "pending", true},
      {Do::waiting, "", sorted({A, B, C, E, F})},
  };
  std::map<std::string, std::string> tokens, revoked;
  size_t opened = 0;
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(fmt::format("step {}: {}", ++n, s.origin));
    switch (s.what) {
      case Do::hello: {
        auto a = hello(s.origin);
        ASSERT_EQ(a.status, 200) << a.body;
        auto v = bj::parse(a.body).as_object();
        EXPECT_EQ(v.at("status").as_string(), s.want) << a.body;
        if (s.want == "ok") {
          std::string token(v.at("token").as_string());
          EXPECT_EQ(token.size(), 64u);
          EXPECT_EQ(v.at("version").as_string(), "1.0.3");
          if (tokens.contains(s.origin)) {
            EXPECT_EQ(token, tokens[s.origin]) << "a paired origin keeps its token";
          }
          tokens[s.origin] = token;
        } else {
          EXPECT_EQ(v.size(), 1u) << a.body;
        }
        auto w = windows();
        EXPECT_EQ(w.size(), opened + (s.opens ? 1 : 0));
        if (s.opens && !w.empty()) {
          EXPECT_EQ(routeOf(w.back().address), "main");
          EXPECT_EQ(w.back().width, 1180);
          EXPECT_EQ(w.back().height, 720);
        }
        opened = w.size();
        break;
      }
      case Do::allow:
      case Do::deny: {
        auto a = decide(s.origin, s.what == Do::allow);
        EXPECT_EQ(std::to_string(a.status), s.want) << a.body;
        if (a.status == 404) {
          EXPECT_EQ(error(a), "no such request");
        }
        break;
      }
      case Do::revoke: {
        bj::object body{{"origin", s.origin}};
        auto a = ui("POST", "/api/pairing/revoke", bj::serialize(body));
        EXPECT_EQ(std::to_string(a.status), s.want) << a.body;
        EXPECT_FALSE(m->ExtPaired(s.origin));
        if (tokens.contains(s.origin)) revoked[s.origin] = tokens[s.origin];
        tokens.erase(s.origin);
        break;
      }
      case Do::config: {
        std::string token = tokens.contains(s.origin) ? tokens[s.origin] : revoked[s.origin];
        auto a = ext("GET", "/api/ext/config?v=1.0.3", s.origin, token, std::nullopt);
        EXPECT_EQ(std::to_string(a.status), s.want) << a.body;
        break;
      }
      case Do::mainPolls: {
        auto a = ui("GET", "/api/state?cid=main-window&view=main", std::nullopt);
        ASSERT_EQ(a.status, 200);
        break;
      }
      case Do::wait:
        advance(s.wait);
        break;
      case Do::waiting:
        EXPECT_EQ(waiting(), s.want);
        break;
    }
  }
  // The allowed extensions are stored under their names, and survive in the manager's list.
  std::vector<std::string> paired;
  for (const auto& t : m->ExtList()) paired.push_back(t.origin + "=" + t.name);
  EXPECT_THAT(paired, ::testing::UnorderedElementsAre(D + "=Ext Chrome", kOwnExt + "=Ext Chrome"));
}

TEST_F(ApiPairingTest, WaitingRequestInState) {
  auto before = util::nowMs();
  auto a = hello(B, "  Quillmere helper", "Firefox ");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.header("access-control-allow-origin"), B);
  auto s = state();
  ASSERT_TRUE(s.contains("pairing"));
  const auto& list = s.at("pairing").as_array();
  ASSERT_EQ(list.size(), 1u);
  const auto& r = list[0].as_object();
  std::vector<std::string> keys;
  for (const auto& kv : r) keys.emplace_back(kv.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("origin", "name", "browser", "since"));
  EXPECT_EQ(r.at("origin").as_string(), B);
  EXPECT_EQ(r.at("name").as_string(), "  Quillmere helper");
  EXPECT_EQ(r.at("browser").as_string(), "Firefox ");
  int64_t since = r.at("since").as_int64();
  EXPECT_GE(since, before);
  EXPECT_LE(since, util::nowMs() + 1000);

  // A repeated hello renews neither the name nor the time.
  advance(10s);
  ASSERT_EQ(hello(B, "Other", "Other").status, 200);
  EXPECT_EQ(bj::serialize(state().at("pairing")), bj::serialize(s.at("pairing")));

  // Allowed: stored under the trimmed name, and the next hello gets the token.
  ASSERT_EQ(decide(B, true).status, 200);
  EXPECT_FALSE(state().contains("pairing"));
  auto list2 = m->ExtList();
  ASSERT_EQ(list2.size(), 1u);
  EXPECT_EQ(list2[0].name, "Quillmere helper Firefox");
  auto v = bj::parse(hello(B).body).as_object();
  EXPECT_EQ(v.at("status").as_string(), "ok");
  EXPECT_EQ(m->ExtTokenOrigin(std::string(v.at("token").as_string())), B);
}

// In the shell's no-UI mode a waiting request opens no window.
class ApiPairingNoWindowsTest : public ApiPairingTest {
 protected:
  void adjust(api::Options& o) override { o.noWindows = true; }
};

TEST_F(ApiPairingNoWindowsTest, NoWindowWithoutUI) {
  auto a = hello(C);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(bj::parse(a.body).at("status").as_string(), "pending");
  EXPECT_TRUE(windows().empty());
}

}  // namespace
}  // namespace qlm::testing
