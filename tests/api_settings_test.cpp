// The options routes over real TCP: the settings round trip without passwords, the refusal of
// bodies that say nothing, the category folder, the speed limit, the queue controls, the
// statistics window and the browser page with stand-in browser programs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <thread>

#include "api/server.h"
#include "core/config.h"
#include "core/httpsrc.h"
#include "plat/plat.h"
#include "support/api_fixture.h"

namespace qlm::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace bj = boost::json;
namespace fs = std::filesystem;

// Adds nothing to ApiFixture itself. It gives these tests one suite name and gives ApiBrowsersTest
// a base whose SetUp it can extend.
class ApiSettingsTest : public ApiFixture {
 protected:
};

TEST_F(ApiSettingsTest, RoundTripKeepsEveryValueAndNeverSendsAPassword) {
  // Starting from the current settings keeps every field not named below at a valid value, since
  // SetSettings is handed a whole Settings object.
  core::Settings s = m->PublicSettings();
  s.theme = "dark";
  s.maxConns = 12;
  s.userAgent = "Tester/1";
  s.proxy.mode = "manual";
  s.proxy.url = "http://127.0.0.1:3128";
  s.proxy.user = "pu";
  s.proxy.pass = "proxy-secret-1";
  s.siteLogins = {core::SiteLogin{"127.0.0.1", "su", "site-secret-2", "", false}};
  ASSERT_TRUE(m->SetSettings(s));

  // The raw answer is kept, not just its parsed form, so the two secrets can be searched for in
  // the whole text, wherever they might be nested.
  auto got = ui("GET", "/api/settings", std::nullopt);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_THAT(got.body, Not(HasSubstr("proxy-secret-1")));
  EXPECT_THAT(got.body, Not(HasSubstr("site-secret-2")));
  auto v = bj::parse(got.body);
  EXPECT_EQ(v.at("defaultExts").as_array().size(), core::DefaultExts().size());
  EXPECT_EQ(v.at("defaultUA").as_string(), core::DefaultUserAgent);
  EXPECT_EQ(v.at("rev").to_number<uint64_t>(), m->SettingsRev());
  const auto& proxy = v.at("settings").at("proxy");
  // An empty pass with hasPass true is how a page learns that a password is stored without seeing
  // it.
  EXPECT_EQ(proxy.at("pass").as_string(), "");
  EXPECT_TRUE(proxy.at("hasPass").as_bool());
  EXPECT_TRUE(v.at("settings").at("siteLogins").as_array()[0].at("hasPass").as_bool());

  // The pages send back what they got, with one change: the hidden passwords stay stored.
  v.at("settings").as_object()["theme"] = "light";
  // Read before the PUT, because the answer must carry a revision strictly above this one and
  // equal to the manager's current one.
  uint64_t rev = m->SettingsRev();
  // Only the inner settings object goes back, without rev and the defaults around it. Its
  // passwords are still the empty strings the GET delivered.
  auto put = ui("PUT", "/api/settings", bj::serialize(v.at("settings")));
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_THAT(put.body, Not(HasSubstr("proxy-secret-1")));
  EXPECT_THAT(put.body, Not(HasSubstr("site-secret-2")));
  auto pv = bj::parse(put.body);
  EXPECT_GT(pv.at("rev").to_number<uint64_t>(), rev);
  EXPECT_EQ(pv.at("rev").to_number<uint64_t>(), m->SettingsRev());

  core::Settings want = s;
  want.theme = "light";
  // The passwords are checked on the manager's own settings, because the answer blanks them and
  // could not show whether they survived the PUT.
  core::Settings stored = *m->settings();
  EXPECT_EQ(stored.proxy.pass, "proxy-secret-1");
  ASSERT_EQ(stored.siteLogins.size(), 1u);
  EXPECT_EQ(stored.siteLogins[0].pass, "site-secret-2");
  EXPECT_EQ(stored.theme, "light");
  EXPECT_EQ(stored.maxConns, 12);
  EXPECT_EQ(stored.userAgent, "Tester/1");
  // Comparing both sides as serialized text covers every field at once, including those this test
  // never names.
  EXPECT_EQ(bj::serialize(pv.at("settings")), bj::serialize(bj::value_from(m->PublicSettings())));
  EXPECT_EQ(pv.at("settings").at("theme").as_string(), "light");
  EXPECT_FALSE(pv.as_object().contains("defaultExts"));
}

TEST_F(ApiSettingsTest, BodiesThatSayNothingChangeNothing) {
  // A copy, so the comparison at the end has the old values to hold against whatever is stored by
  // then.
  core::Settings before = *m->settings();
  uint64_t rev = m->SettingsRev();
  struct Case {
    const char* method;
    const char* path;
    // nullopt sends no body, while "" is a body of zero length. The settings route is tried with
    // both.
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"PUT", "/api/settings", std::nullopt},
      {"PUT", "/api/settings", ""},
      {"PUT", "/api/settings", "null"},
      {"PUT", "/api/settings", "{}"},
      {"POST", "/api/limit", std::nullopt},
      {"POST", "/api/limit", "{}"},
      {"POST", "/api/limit", "null"},
      {"POST", "/api/categories/dir", "{}"},
      {"POST", "/api/categories/dir", std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = ui(c.method, c.path, c.body);
    EXPECT_EQ(a.status, 400) << c.method << " " << c.path << " " << c.body.value_or("(none)");
    EXPECT_EQ(error(a), "invalid request: empty body") << c.path << " " << a.body;
  }
  // One check after the loop is enough: had any of the requests stored something, the revision or
  // the settings would differ here.
  EXPECT_EQ(m->SettingsRev(), rev);
  EXPECT_TRUE(*m->settings() == before);
}

TEST_F(ApiSettingsTest, SettingsValuesAreNormalisedAndWrongTypesRefused) {
  core::Settings before = *m->settings();
  // The theme is valid and only maxConns has the wrong type. The body must be refused as a whole,
  // so the comparison below also covers the theme.
  auto wrong = ui("PUT", "/api/settings", R"({"theme":"dark","maxConns":"many"})");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_THAT(error(wrong), StartsWith("invalid request: "));
  EXPECT_THAT(error(wrong), HasSubstr("maxConns"));
  EXPECT_TRUE(*m->settings() == before);

  // Out of range and a queue list without the main queue: mended, not refused.
  auto a = ui("PUT", "/api/settings",
              R"({"theme":"dark","maxConns":999,"queues":[{"id":"q2","name":"Two"}]})");
  auto v = ok(a);
  ASSERT_TRUE(v.is_object());
  // 999 comes back as 32: a number that is too large is pulled to the limit, whereas the string
  // "many" above was an error.
  EXPECT_EQ(v.at("settings").at("maxConns").as_int64(), 32);
  // The main queue is looked for by id, so the test does not depend on where in the list it is put
  // back.
  bool hasMain = false;
  for (const auto& q : v.at("settings").at("queues").as_array()) {
    if (q.at("id").as_string() == "main") hasMain = true;
  }
  EXPECT_TRUE(hasMain) << a.body;
}

TEST_F(ApiSettingsTest, AutostartValueOverridesTheSettingOnlyWhenRead) {
  // Autostart is switched on through the platform layer, past the manager, so the two disagree:
  // the stored setting stays false while the GET below must report true.
  ASSERT_TRUE(plat::SetAutostart(true, "/usr/bin/true", "--background"));
  EXPECT_FALSE(m->PublicSettings().autostart);
  auto got = ok(ui("GET", "/api/settings", std::nullopt));
  EXPECT_TRUE(got.at("settings").at("autostart").as_bool());

  // The answer to a PUT must show the false that was just sent, although the platform entry was on
  // before the call.
  auto put = ok(ui("PUT", "/api/settings", R"({"theme":"dark","autostart":false})"));
  ASSERT_TRUE(put.is_object());
  EXPECT_FALSE(put.at("settings").at("autostart").as_bool());
}

TEST_F(ApiSettingsTest, CategoryFolder) {
  auto rel = ui("POST", "/api/categories/dir", R"({"id":"video","dir":"relative/dir"})");
  EXPECT_EQ(rel.status, 400);
  EXPECT_EQ(error(rel), "the folder must be given with its full path");
  EXPECT_FALSE(bj::parse(rel.body).as_object().contains("code"));

  std::string dir = tmp_.file("videos");
  fs::create_directories(dir);
  // Taking the id of the first category ensures that element 0 of the answer, checked below, is
  // the one that was changed.
  auto cat = m->PublicSettings().categories.at(0).id;
  auto v =
      ok(ui("POST", "/api/categories/dir", bj::serialize(bj::object{{"id", cat}, {"dir", dir}})));
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.at("rev").to_number<uint64_t>(), m->SettingsRev());
  EXPECT_EQ(v.at("settings").at("categories").as_array()[0].at("dir").as_string(), dir);
}

TEST_F(ApiSettingsTest, SpeedLimitRange) {
  struct Case {
    int64_t kb;
    int status;
  };
  // Both sides of the upper edge are tried: 10,000,000 is accepted and 10,000,001 is refused. -1
  // covers the lower side.
  for (auto c : {Case{10'000'000, 200}, Case{512, 200}, Case{10'000'001, 400}, Case{-1, 400}}) {
    // Doubled braces are literal ones in a fmt string, so 512 gives {"on":true,"kb":512}.
    auto a = ui("POST", "/api/limit", fmt::format(R"({{"on":true,"kb":{}}})", c.kb));
    EXPECT_EQ(a.status, c.status) << c.kb << " " << a.body;
    if (c.status == 200) {
      EXPECT_EQ(a.body, "{\"ok\":true}\n");
      EXPECT_EQ(m->PublicSettings().speedLimitKB, c.kb);
    } else {
      EXPECT_EQ(error(a), "invalid limit");
    }
  }
}

TEST_F(ApiSettingsTest, QueueActions) {
  struct Case {
    const char* path;
    std::optional<std::string> body;
    int status;
    const char* error;
  };
  // Stopping an unknown queue and ordering unknown ids both succeed. An unknown action gives 404
  // whatever the queue is called.
  const Case cases[] = {
      {"/api/queues/main/start", std::nullopt, 200, ""},
      {"/api/queues/main/stop", std::nullopt, 200, ""},
      {"/api/queues/nosuch/stop", std::nullopt, 200, ""},
      {"/api/queues/main/order", R"({"ids":["x","y"]})", 200, ""},
      {"/api/queues/main/pause", std::nullopt, 404, "unknown action"},
      {"/api/queues/any/pause", std::nullopt, 404, "unknown action"},
  };
  for (const auto& c : cases) {
    auto a = ui("POST", c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.body;
    if (c.status != 200) {
      EXPECT_EQ(error(a), c.error) << c.path;
    }
  }
  // Unlike stop, start must fail for an unknown queue. It stands outside the table because only
  // the failure is required, not a particular status or message.
  auto unknown = ui("POST", "/api/queues/nosuch/start", std::nullopt);
  EXPECT_NE(unknown.status, 200) << unknown.body;
}

TEST_F(ApiSettingsTest, StatisticsWindow) {
  struct Case {
    const char* query;
    size_t days;
  };
  // A value outside 1 to 366 falls back to 30 instead of being pulled to the nearest edge: 367
  // gives 30 days, not 366. Text that is no number does the same.
  for (auto c :
       {Case{"", 30}, Case{"?days=0", 30}, Case{"?days=367", 30}, Case{"?days=x", 30},
        Case{"?days=-5", 30}, Case{"?days=366", 366}, Case{"?days=1", 1}, Case{"?days=7", 7}}) {
    auto v = ok(ui("GET", std::string("/api/stats") + c.query, std::nullopt));
    ASSERT_TRUE(v.is_object()) << c.query;
    EXPECT_EQ(v.at("days").as_array().size(), c.days) << c.query;
  }
}

// Stand-in browsers: scripts on a PATH of their own that record their arguments.
class ApiBrowsersTest : public ApiSettingsTest {
 protected:
  void SetUp() override {
    bin_ = tmp_.file("bin");
    fs::create_directories(bin_);
    for (const char* name : {"firefox", "chromium"}) {
      std::string script = bin_ + "/" + name;
      // echo is built into the shell and /bin/sh is an absolute path, so the script works although
      // PATH holds nothing but this folder. Arguments are joined by spaces and end in a newline;
      // with none, the file holds just the newline.
      write_file(script, fmt::format("#!/bin/sh\necho \"$@\" > '{}/{}.args'\n", bin_, name));
      ::chmod(script.c_str(), 0755);
    }
    // PATH is replaced, not extended, which keeps browsers installed on the test machine from
    // being found through it.
    env_.set("PATH", bin_);
    ApiSettingsTest::SetUp();
  }
  void adjust(api::Options& o) override { o.extDir = "/opt/qlm/extension"; }
  // Polls up to five seconds for the file the script writes, since the browser runs as a separate
  // process. The file is not removed afterwards, so a second call for the same name may return the
  // earlier run's arguments.
  std::string args(const std::string& name) {
    std::string file = bin_ + "/" + name + ".args";
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    // The shell creates the file for the redirection before echo writes into it, so the file can
    // exist while still empty. The short pause lets the text arrive.
    std::this_thread::sleep_for(20ms);
    return fs::exists(file) ? read_file(file) : "(not started)";
  }
  std::string bin_;
};

TEST_F(ApiBrowsersTest, ListsBrowsersAndPairedExtensionsWithoutTokens) {
  // The pairing has to exist before the GET, and the returned token is what the answer is searched
  // for.
  std::string token = m->ExtTokenFor("chrome-extension://abcdefghijklmnopabcdefghijklmnop", "QLM");
  ASSERT_FALSE(token.empty());
  auto a = ui("GET", "/api/browsers", std::nullopt);
  auto v = ok(a);
  ASSERT_TRUE(v.is_object());
  EXPECT_THAT(a.body, Not(HasSubstr(token)));
  EXPECT_EQ(v.at("extDir").as_string(), "/opt/qlm/extension");
  std::vector<std::string> ids;
  for (const auto& b : v.at("browsers").as_array()) ids.emplace_back(b.at("id").as_string());
  // The program named chromium is listed under the id "chrome". The order of the list is left
  // open.
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("chrome", "firefox"));
  const auto& paired = v.at("paired").as_array();
  ASSERT_EQ(paired.size(), 1u);
  EXPECT_EQ(paired[0].at("origin").as_string(),
            "chrome-extension://abcdefghijklmnopabcdefghijklmnop");
  EXPECT_EQ(paired[0].at("token").as_string(), "");
  EXPECT_TRUE(v.at("knownIds").is_array());
}

TEST_F(ApiBrowsersTest, OpensTheExtensionPage) {
  auto ff = ok(ui("POST", "/api/browsers/open", R"({"id":"firefox"})"));
  ASSERT_TRUE(ff.is_object());
  EXPECT_FALSE(ff.at("typed").as_bool());
  EXPECT_EQ(ff.at("page").as_string(), "about:debugging#/runtime/this-firefox");
  // The trailing newline comes from echo in the script, not from the argument.
  EXPECT_EQ(args("firefox"), "about:debugging#/runtime/this-firefox\n");

  auto ch = ok(ui("POST", "/api/browsers/open", R"({"id":"chrome"})"));
  ASSERT_TRUE(ch.is_object());
  EXPECT_TRUE(ch.at("typed").as_bool());
  EXPECT_EQ(ch.at("page").as_string(), "chrome://extensions");
  // A Chromium-based browser refuses the page on its command line: the user types it.
  EXPECT_EQ(args("chromium"), "\n");

  // No script called opera was put on PATH, so this id has no program to open.
  auto missing = ui("POST", "/api/browsers/open", R"({"id":"opera"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error(missing), "browser not found");
}

}  // namespace
}  // namespace qlm::testing
