// The extension routes over real TCP as browsers call them: who may call which route, the
// capture settings and the record of outdated extensions, link batches, video dialogs, media and
// video additions, the stream variants of media addresses (nginx and the fault server), and the
// program's own extension ID derived from the manifest's key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <thread>

#include "api/ext.h"
#include "support/ext_fixture.h"
#include "support/fault_server.h"
#include "support/media.h"
#include "support/peers.h"
#include "support/program.h"
#include "util/encoding.h"

namespace qlm::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace bj = boost::json;

// A resource with its content type and no faults.
Resource resource(Body body, std::string type) {
  Resource r;
  // Both parameters are taken by value and moved on, so a temporary such as Body::bytes(...) ends
  // up in the resource without another copy of its contents.
  r.body = std::move(body);
  r.content_type = std::move(type);
  return r;
}

// ---- Pure operations -----------------------------------------------------------------------

TEST(ExtVersions, OlderVersion) {
  struct Case {
    std::string a, b;
    bool older;
  };
  // The rows pin a comparison part by part, as numbers: "1.0.2" is older than "1.0.10", although
  // as text it would sort after it. A missing part counts as zero, so "1.0" equals "1.0.0" but is
  // older than "1.0.3". A part that is not a number counts as zero too: "1.x.9" reads as 1.0.9,
  // and "1.0.3-beta" as 1.0.0, which makes it older than 1.0.3. Blanks around a part do not
  // matter.
  const Case cases[] = {
      {"1.0.3", "1.0.3", false},
      {"1.0", "1.0.3", true},
      {"1.0.3.0", "1.0.3", false},
      {"1.0", "1.0.0", false},
      {"1.0.2", "1.0.10", true},
      {"1.0.10", "1.0.2", false},
      {"", "0.1", true},
      {"0.1", "", false},
      {"", "", false},
      {" 1 . 0 . 4", "1.0.3", false},
      {"1.x.9", "1.0.3", false},
      {"1.x.2", "1.0.3", true},
      {"2", "1.9.9", false},
      {"1.0.3-beta", "1.0.3", true},
  };
  for (const auto& c : cases) {
    // The quotes in the message keep empty versions and leading blanks visible when a row fails.
    EXPECT_EQ(api::olderVersion(c.a, c.b), c.older) << '"' << c.a << "\" vs \"" << c.b << '"';
  }
}

TEST(ExtVersions, ExtensionIDAndPageTypes) {
  EXPECT_EQ(api::extensionID("chrome-extension://abc/"), "abc");
  EXPECT_EQ(api::extensionID("moz-extension:///x-y//"), "x-y");
  EXPECT_EQ(api::extensionID("no scheme"), "");
  EXPECT_EQ(api::extensionID("a://b://c"), "b://c");
  // The page type is matched without regard to case, and parameters such as the charset are
  // ignored.
  for (const char* t : {"text/html", "TEXT/HTML; charset=utf-8", "application/xhtml+xml"}) {
    EXPECT_TRUE(api::isHTML(t)) << t;
  }
  // An empty content type is not a web page, so a server that sends none is not mistaken for a
  // login page.
  for (const char* t : {"", "application/zip", "text/plain", "application/json"}) {
    EXPECT_FALSE(api::isHTML(t)) << t;
  }
}

// The browsers derive an extension's ID from its public key: the first 32 hex digits of the
// key's SHA-256, each written as a letter from a to p.
TEST(ExtVersions, TrustedIDIsTheManifestKeys) {
  // The manifest is read from the source tree, so a new key there fails this test until the
  // program's list of IDs follows.
  std::string text = read_file(std::string(QLM_SOURCE_DIR) + "/extension/files/manifest.json");
  auto manifest = bj::parse(text).as_object();
  ASSERT_TRUE(manifest.contains("key"));
  // The hash is taken over the decoded key bytes; hashing the base64 text would give another ID.
  auto der = util::base64_decode(std::string(manifest.at("key").as_string()));
  ASSERT_TRUE(der);
  // The buffer fits the longest digest OpenSSL produces. For SHA-256 n becomes 32, which gives 64
  // hex digits, and the ID uses the first half of them.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  ASSERT_EQ(EVP_Digest(der->data(), der->size(), digest, &n, EVP_sha256(), nullptr), 1);
  std::string hex = util::hex_encode(std::string(reinterpret_cast<char*>(digest), n));
  std::string id;
  for (char c : hex.substr(0, 32)) {
    // Digits map to a to j and the hex letters to k to p: '0' gives 'a', '9' gives 'j', 'a' gives
    // 'k' and 'f' gives 'p'. The arithmetic needs lowercase hex; an uppercase digit would land
    // outside that range.
    id += static_cast<char>('a' + (c <= '9' ? c - '0' : c - 'a' + 10));
  }
  // ElementsAre with one value also demands that the list holds nothing else. The fixture's
  // constant is checked against the same ID, because the pairing test below relies on it being the
  // program's own.
  EXPECT_THAT(api::trustedExtensionIDs(), ::testing::ElementsAre(id));
  EXPECT_EQ(kOwnExt, "chrome-extension://" + id);
}

// ---- Routes ----------------------------------------------------------------------------------

class ApiExtTest : public ExtFixture {
 protected:
  // A class derived from this one that overrides adjust() replaces this hook unless it calls it,
  // and then oldTold stays at zero. The callback holds this, so the fixture must outlive whatever
  // calls it.
  void adjust(api::Options& o) override {
    o.oldExtension = [this] { oldTold++; };
  }
  // Atomic because the test polls the count while the callback may run on a server thread.
  std::atomic<int> oldTold{0};

  // The change is applied to the current settings, so fields the callback leaves alone keep their
  // values, including those set by an earlier call. A failed ASSERT here returns from this helper
  // but not from the test that called it.
  void settings(const std::function<void(core::Settings&)>& change) {
    core::Settings s = m->PublicSettings();
    change(s);
    auto r = m->SetSettings(s);
    ASSERT_TRUE(r) << r.error().msg;
  }
  // The mere presence of the member is the signal; its value is not looked at.
  bool extOld() { return state().contains("extOld"); }
};

// The rows run in order against one server, and the checks after the loop cover them together: a
// row that leaves a download, a pairing request or an extra window behind fails there and not
// under its own name.
TEST_F(ApiExtTest, WhoMayCallWhat) {
  // The token a row sends: none leaves the header out, ui is the manager's own, own belongs to the
  // row's origin, other belongs to kOtherExt whatever the origin, and bogus is 64 letters that
  // were never issued.
  enum class Tok { none, ui, own, other, bogus };
  struct Case {
    std::string name, method, path, origin;
    Tok token;
    std::optional<std::string> body;
    long status;
    std::string answer;  // the exact body, or its beginning when it ends in "*"
  };
  std::string own = ownOrigin();
  // The lengths are chosen to exceed what the routes accept: 81 characters for a name or browser,
  // and 4120 for a page address (20 for the prefix and 4100 more).
  std::string longName(81, 'n');
  std::string longPage = "https://example.com/" + std::string(4100, 'p');
  // The origin is judged before the token: a web page holding the valid UI token gets 403, while
  // an extension without a token gets 401. Bodies with a script address use the R"j(...)j" form,
  // because the )" inside them would end a plain raw string early.
  const Case cases[] = {
      {"hello from a web page", "POST", "/api/ext/hello", kWebPage, Tok::none, "{}", 403,
       R"({"error":"origin not allowed"})"},
      {"hello from the program's own pages", "POST", "/api/ext/hello", own, Tok::none, "{}", 403,
       R"({"error":"only browser extensions can pair"})"},
      {"hello without an origin", "POST", "/api/ext/hello", "", Tok::none, "{}", 403,
       R"({"error":"only browser extensions can pair"})"},
      {"hello with a long name", "POST", "/api/ext/hello", kMozExt, Tok::none,
       R"({"name":")" + longName + R"(","browser":"Firefox"})", 400,
       R"({"error":"invalid request"})"},
      {"hello with a long browser", "POST", "/api/ext/hello", kMozExt, Tok::none,
       R"({"name":"x","browser":")" + longName + R"("})", 400, R"({"error":"invalid request"})"},
      {"hello that is not JSON", "POST", "/api/ext/hello", kMozExt, Tok::none, "{", 400,
       R"({"error":"invalid request: *)"},
      {"hello with a number for a name", "POST", "/api/ext/hello", kMozExt, Tok::none,
       R"({"name":5})", 400, R"({"error":"invalid request: *)"},
      {"config without a token", "GET", "/api/ext/config?v=1.0.3", kChromeExt, Tok::none,
       std::nullopt, 401, R"({"error":"unauthorized"})"},
      {"config with a made-up token", "GET", "/api/ext/config?v=1.0.3", kChromeExt, Tok::bogus,
       std::nullopt, 401, R"({"error":"unauthorized"})"},
      {"config with another extension's token", "GET", "/api/ext/config?v=1.0.3", kChromeExt,
       Tok::other, std::nullopt, 401, R"({"error":"unauthorized"})"},
      {"config with the token and no origin", "GET", "/api/ext/config?v=1.0.3", "", Tok::own,
       std::nullopt, 200, R"({"version":"1.0.3",*)"},
      {"config with the UI token", "GET", "/api/ext/config", kChromeExt, Tok::ui, std::nullopt, 200,
       R"({"version":"1.0.3",*)"},
      {"config from a web page with the UI token", "GET", "/api/ext/config", kWebPage, Tok::ui,
       std::nullopt, 403, R"({"error":"origin not allowed"})"},
      {"a decision from an extension", "POST", "/api/pairing", kChromeExt, Tok::ui,
       R"({"origin":")" + kMozExt + R"(","allow":true})", 403, R"({"error":"origin not allowed"})"},
      {"a revocation from an extension", "POST", "/api/pairing/revoke", kChromeExt, Tok::own,
       R"({"origin":")" + kChromeExt + R"("})", 403, R"({"error":"origin not allowed"})"},
      {"a decision with an extension token", "POST", "/api/pairing", "", Tok::own,
       R"({"origin":")" + kMozExt + R"(","allow":true})", 401, R"({"error":"unauthorized"})"},
      {"a decision nobody asked for", "POST", "/api/pairing", "", Tok::ui,
       R"({"origin":")" + kMozExt + R"(","allow":true})", 404, R"({"error":"no such request"})"},
      {"a decision with a text for allow", "POST", "/api/pairing", "", Tok::ui,
       R"({"origin":"x","allow":"yes"})", 400, R"({"error":"invalid request: *)"},
      {"capture as plain text", "POST", "/api/ext/capture", kChromeExt, Tok::own, "{}", 415,
       R"({"error":"JSON expected"})"},
      {"capture with a text for the size", "POST", "/api/ext/capture", kChromeExt, Tok::own,
       R"({"url":"http://127.0.0.1:9/a.zip","size":"big"})", 400,
       R"({"error":"invalid request: *)"},
      {"add that is not JSON", "POST", "/api/ext/add", kChromeExt, Tok::own, "[1,", 400,
       R"({"error":"invalid request: *)"},
      {"add of an address that is none", "POST", "/api/ext/add", kChromeExt, Tok::own,
       R"({"url":"not an address"})", 400, R"({"error":"the address is not valid"})"},
      {"links with a number for the list", "POST", "/api/ext/links", kChromeExt, Tok::own,
       R"({"urls":5})", 400, R"({"error":"invalid request: *)"},
      {"links with nothing to download", "POST", "/api/ext/links", kChromeExt, Tok::own,
       R"j({"urls":["mailto:a@b.c","javascript:void(0)","  ","data:text/plain,x"]})j", 400,
       R"({"error":"no downloadable links on this page"})"},
      {"media with a text for the items", "POST", "/api/ext/media", kChromeExt, Tok::own,
       R"({"items":"x"})", 400, R"({"error":"invalid request: *)"},
      {"video of a script address", "POST", "/api/ext/video", kChromeExt, Tok::own,
       R"j({"pageUrl":"javascript:alert(1)"})j", 400,
       R"({"error":"this page has no web address"})"},
      {"video of a long address", "POST", "/api/ext/video", kChromeExt, Tok::own,
       R"({"pageUrl":")" + longPage + R"("})", 400, R"({"error":"this page has no web address"})"},
      {"video without a body", "POST", "/api/ext/video", kChromeExt, Tok::own, std::nullopt, 400,
       R"({"error":"this page has no web address"})"},
      {"show from a paired extension", "POST", "/api/ext/show", kMozExt, Tok::own, std::nullopt,
       200, R"({"ok":true})"},
      {"show with the token of another origin", "POST", "/api/ext/show", kMozExt, Tok::other,
       std::nullopt, 401, R"({"error":"unauthorized"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string token;
    switch (c.token) {
      case Tok::none:
        break;
      case Tok::ui:
        token = m->UIToken();
        break;
      case Tok::own:
        // A row without an origin still needs somebody's token, and kChromeExt lends it. This is
        // how the config row shows that a valid token is enough when no origin is sent.
        token = tokenOf(c.origin.empty() ? kChromeExt : c.origin);
        break;
      case Tok::other:
        token = tokenOf(kOtherExt);
        break;
      case Tok::bogus:
        token = std::string(64, 'f');
        break;
    }
    std::optional<std::string> body = c.body;
    std::vector<std::string> hs;
    // An absent origin or token means no header at all, which is a different request from one with
    // an empty header.
    if (!c.origin.empty()) hs.push_back("Origin: " + c.origin);
    if (!token.empty()) hs.push_back("X-QLM-Token: " + token);
    if (body) {
      // The content type hangs on the row's name, so renaming that row would send JSON and lose
      // its 415.
      hs.push_back(c.name == "capture as plain text" ? "Content-Type: text/plain"
                                                     : "Content-Type: application/json");
    }
    auto a = http_request(c.method, url(c.path), hs, body);
    EXPECT_EQ(a.status, c.status) << a.body;
    // Answers end in a newline, as the tests that compare whole bodies show. One is cut off here
    // so that the rows can hold the bare JSON.
    std::string got = a.body.ends_with("\n") ? a.body.substr(0, a.body.size() - 1) : a.body;
    // A trailing star turns the comparison into one of beginnings, for answers that go on with a
    // parser's message or with settings the row does not pin. The star itself is dropped first.
    if (c.answer.ends_with("*")) {
      EXPECT_THAT(got, StartsWith(c.answer.substr(0, c.answer.size() - 1)));
    } else {
      EXPECT_EQ(got, c.answer);
    }
    // Browsers hide a cross-origin answer from the calling script unless this header names its
    // origin. It is therefore expected on errors such as 400, 401 and 415 too, or the extension
    // could not tell them apart.
    if (api::isExtensionOrigin(c.origin) && a.status != 403) {
      EXPECT_EQ(a.header("access-control-allow-origin"), c.origin);
    }
  }
  // None of them added a download or left a pairing request, and the one window is the show's.
  auto s = state();
  EXPECT_TRUE(s.at("items").as_array().empty()) << bj::serialize(s);
  EXPECT_FALSE(s.contains("pairing"));
  auto w = windows();
  // Two rows call the show route, but the one with another origin's token is answered with 401 and
  // must not open a window.
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(routeOf(w[0].address), "main");
  EXPECT_EQ(w[0].width, 1180);
}

TEST_F(ApiExtTest, ConfigIsTheCaptureSettings) {
  settings([](core::Settings& s) {
    s.language = "en";
    s.capture.enabled = false;
    // Sent as zip, iso and expected back as iso, zip: the saved list comes out sorted.
    s.capture.exts = std::vector<std::string>{"zip", "iso"};
    s.capture.minKB = 300;
    s.capture.media = false;
    s.capture.dialog = true;
    // An empty list reaches the extension as null and not as [], so whoever reads the
    // configuration must accept both null and an array.
    s.capture.skipHosts = {};
  });
  auto a = as(kChromeExt, "GET", "/api/ext/config?v=1.0.3");
  ASSERT_EQ(a.status, 200) << a.body;
  // The whole body is compared, which fixes the order of the keys and the final newline as well as
  // the values.
  EXPECT_EQ(a.body, R"({"version":"1.0.3","enabled":false,"exts":["iso","zip"],"minKB":300,)"
                    R"("media":false,"dialog":true,"skipHosts":null,"language":"en"})"
                    "\n");
  settings([](core::Settings& s) {
    s.language = "vi";
    s.capture.skipHosts = {"example.com"};
  });
  auto v = bj::parse(as(kChromeExt, "GET", "/api/ext/config?v=1.0.3").body).as_object();
  EXPECT_EQ(v.at("language").as_string(), "vi");
  EXPECT_EQ(bj::serialize(v.at("skipHosts")), R"(["example.com"])");
}

// The steps build on each other through the record the server keeps and the time moved by
// advance(), so adding or reordering a call shifts the ages worked out below.
TEST_F(ApiExtTest, OutdatedExtensions) {
  auto config = [&](const std::string& origin, const std::string& query) {
    auto a = as(origin, "GET", "/api/ext/config" + query);
    EXPECT_EQ(a.status, 200) << a.body;
  };
  // Without a version the extension cannot update itself: it counts at once.
  config(kChromeExt, "");
  EXPECT_TRUE(extOld());
  // It reports the current version after an update: gone at once.
  config(kChromeExt, "?v=1.0.3&was=1.0.2");
  // The previous version in "was" is what reports a finished update and clears the record. Further
  // down, the current version without it changes nothing.
  EXPECT_FALSE(extOld());

  // An older one that updates itself is given two minutes.
  config(kMozExt, "?v=1.0.2");
  EXPECT_FALSE(extOld());
  // The grace period runs from the first sighting: at 100 s the extension reports again and is
  // still tolerated, and at 100 + 21 = 121 s it counts. Had the second report restarted the two
  // minutes, it would not count yet.
  advance(100s);
  config(kMozExt, "?v=1.0.2");
  EXPECT_FALSE(extOld());
  advance(21s);
  EXPECT_TRUE(extOld());
  // The current version without a previous one leaves the record alone.
  config(kMozExt, "?v=1.0.3");
  EXPECT_TRUE(extOld());
  // Silent for more than 150 s since its last report: forgotten.
  advance(151s);
  EXPECT_FALSE(extOld());
  // A new sighting after that starts a new grace period.
  config(kMozExt, "?v=1.0");
  EXPECT_FALSE(extOld());

  // Versions over 32 bytes and calls with the UI token are not recorded.
  config(kOtherExt, "?v=" + std::string(33, '1'));
  // Without a version this call would count at once if it were recorded, as the first step showed,
  // so the UI token alone must keep it out. The record of kMozExt is still within its grace and
  // cannot blur the result.
  auto a = ext("GET", "/api/ext/config", kOtherExt, m->UIToken(), std::nullopt);
  EXPECT_EQ(a.status, 200);
  EXPECT_FALSE(extOld());
}

TEST_F(ApiExtTest, OutdatedRecordsAreBounded) {
  // 32 self-updating records within their grace fill the table; a 33rd origin without any
  // version is not recorded, so nothing counts.
  for (int i = 0; i < 32; i++) {
    // Each round uses an origin of its own, because repeated reports from one origin would not
    // fill the table.
    auto a = as(fmt::format("moz-extension://ext-{}", i), "GET", "/api/ext/config?v=1.0");
    ASSERT_EQ(a.status, 200);
  }
  auto a = as(kChromeExt, "GET", "/api/ext/config");
  ASSERT_EQ(a.status, 200);
  // A recorded origin without a version would count immediately, so the absence here means it was
  // turned away and not that it is in a grace period.
  EXPECT_FALSE(extOld());
  // Once the others are forgotten there is room again.
  advance(151s);
  // After 151 s the 32 records are past the two minutes as well. They would all count if they were
  // still there, so this also shows that they were forgotten.
  EXPECT_FALSE(extOld());
  a = as(kChromeExt, "GET", "/api/ext/config");
  ASSERT_EQ(a.status, 200);
  // The same call that was turned away before is now recorded and counts at once, which proves the
  // room was really freed.
  EXPECT_TRUE(extOld());
}

TEST_F(ApiExtTest, OldExtensionIsToldAtMostOnceAMinute) {
  // Polls for up to two seconds, because the notice may arrive after the answer to the request. It
  // returns the count it saw, so a missing notice fails the comparison at the call instead of
  // hanging.
  auto told = [&](int want) {
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (oldTold.load() < want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    return oldTold.load();
  };
  ASSERT_EQ(as(kChromeExt, "GET", "/api/ext/config?v=0.9").status, 200);
  EXPECT_EQ(told(1), 1);
  // A different outdated extension within the minute brings no second notice: the limit is shared
  // between origins and not kept for each.
  ASSERT_EQ(as(kMozExt, "GET", "/api/ext/config").status, 200);
  advance(59s);
  ASSERT_EQ(as(kChromeExt, "GET", "/api/ext/config?v=0.9").status, 200);
  // Waiting for something not to happen cannot be polled, so a stray notice gets 50 ms of real
  // time to show up. The time moved by advance() does not help here.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(oldTold.load(), 1);
  // This makes 59 + 2 = 61 s since the notice. The withheld call two seconds ago must not have
  // restarted the minute, or the last check would fail.
  advance(2s);
  // The current version tells nobody.
  ASSERT_EQ(as(kOtherExt, "GET", "/api/ext/config?v=1.0.3").status, 200);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(oldTold.load(), 1);
  ASSERT_EQ(as(kChromeExt, "GET", "/api/ext/config?v=0.9").status, 200);
  EXPECT_EQ(told(2), 2);
}

TEST_F(ApiExtTest, LinksBecomeOneBatch) {
  bj::array urls;
  // Nine entries come before the numbered ones, and three of them survive: the repeated address
  // once, the HTTPS one and the FTP one. The copies, the mail and script links and the blank entry
  // are dropped.
  for (int i = 0; i < 3; i++) urls.push_back(bj::string("http://127.0.0.1:9/same.zip"));
  urls.push_back(bj::string("mailto:someone@example.com"));
  urls.push_back(bj::string("   "));
  urls.push_back(bj::string("javascript:void(0)"));
  // Blanks around an address are trimmed and the scheme is recognised in capitals, yet the address
  // is kept as written and not lowercased.
  urls.push_back(bj::string(" HTTPS://127.0.0.1:9/b.iso "));
  urls.push_back(bj::string("ftp://127.0.0.1:9/c.bin"));
  urls.push_back(bj::string("  http://127.0.0.1:9/same.zip"));
  for (int i = 0; i < 6000; i++)
    urls.push_back(bj::string(fmt::format("http://127.0.0.1:9/{}", i)));
  bj::object body{
      {"urls", urls},      {"referrer", "http://127.0.0.1:9/page"}, {"cookie", "sid=1"},
      {"userAgent", "UA"}, {"pageUrl", "http://127.0.0.1:9/page"},  {"pageTitle", "The page"}};
  auto a = as(kChromeExt, "POST", "/api/ext/links", bj::serialize(body));
  ASSERT_EQ(a.status, 200) << a.body;
  auto v = bj::parse(a.body).as_object();
  EXPECT_TRUE(v.at("ok").as_bool());
  std::string route = routeOf(std::string(v.at("dialogUrl").as_string()));
  ASSERT_THAT(route, StartsWith("dlg/batch/"));
  // Cutting the four characters of "dlg/" turns "dlg/batch/<id>" into the API path
  // "/api/batch/<id>" that the dialog's page reads.
  auto b = ok(ui("GET", "/api/" + route.substr(4), std::nullopt)).as_object();
  const auto& kept = b.at("urls").as_array();
  // The limit counts the links that are kept, not those sent. Three links precede the numbered
  // ones, so numbers 0 to 4996 fill the remaining 4997 places and the last one is 4996.
  ASSERT_EQ(kept.size(), 5000u);
  EXPECT_EQ(kept[0].as_string(), "http://127.0.0.1:9/same.zip");
  EXPECT_EQ(kept[1].as_string(), "HTTPS://127.0.0.1:9/b.iso");
  EXPECT_EQ(kept[2].as_string(), "ftp://127.0.0.1:9/c.bin");
  EXPECT_EQ(kept[3].as_string(), "http://127.0.0.1:9/0");
  EXPECT_EQ(kept[4999].as_string(), "http://127.0.0.1:9/4996");
  EXPECT_EQ(b.at("title").as_string(), "The page");
  EXPECT_EQ(b.at("referrer").as_string(), "http://127.0.0.1:9/page");
  EXPECT_EQ(b.at("pageUrl").as_string(), "http://127.0.0.1:9/page");
  // The cookie and user agent stay on the server.
  EXPECT_THAT(bj::serialize(b), ::testing::Not(HasSubstr("sid=1")));

  a = as(kChromeExt, "POST", "/api/ext/links",
         R"({"urls":["http://x.test/a","http://x.test/a"," http://x.test/a ","mailto:a@b.c"]})");
  route = routeOf(std::string(bj::parse(a.body).at("dialogUrl").as_string()));
  b = ok(ui("GET", "/api/" + route.substr(4), std::nullopt)).as_object();
  // Duplicates are found after trimming, so three spellings of one address leave a single entry.
  EXPECT_EQ(bj::serialize(b.at("urls")), R"(["http://x.test/a"])");
}

TEST_F(ApiExtTest, VideoDialogAddresses) {
  // The URL alphabet matters because the route separates its parts with slashes, and standard
  // base64 can contain a slash itself.
  auto b64 = [](const std::string& s) { return util::base64_encode(s, util::B64::RawUrl); };
  std::string page = "https://127.0.0.1:9/watch?v=abc&t=1";
  std::string alt = "https://127.0.0.1:9/embed/abc";
  struct Case {
    std::string name, body, route;
  };
  // A second address that is a script, too long or equal to the first after trimming is silently
  // left out and the request still succeeds. The page address is stricter: the same faults there
  // are answered with 400 in the table of calls above.
  const Case cases[] = {
      {"page only", R"({"pageUrl":"  )" + page + R"( "})", "dlg/video/" + b64(page)},
      {"a second address", R"({"pageUrl":")" + page + R"(","altUrl":")" + alt + R"("})",
       "dlg/video/" + b64(page) + "/" + b64(alt)},
      {"the same address twice", R"({"pageUrl":")" + page + R"(","altUrl":" )" + page + R"("})",
       "dlg/video/" + b64(page)},
      {"a script as the second", R"({"pageUrl":")" + page + R"j(","altUrl":"javascript:x()"})j",
       "dlg/video/" + b64(page)},
      {"a long second address",
       R"({"pageUrl":")" + page + R"(","altUrl":"http://a.test/)" + std::string(4100, 'a') +
           R"("})",
       "dlg/video/" + b64(page)},
      {"capital scheme", R"({"pageUrl":"HTTP://127.0.0.1:9/v"})",
       "dlg/video/" + b64("HTTP://127.0.0.1:9/v")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = as(kChromeExt, "POST", "/api/ext/video", c.body);
    ASSERT_EQ(a.status, 200) << a.body;
    auto v = bj::parse(a.body).as_object();
    EXPECT_TRUE(v.at("ok").as_bool());
    std::string address(v.at("dialogUrl").as_string());
    EXPECT_THAT(address, StartsWith(srv->BaseURL() + "/#c="));
    EXPECT_EQ(routeOf(address), c.route);
  }
  // The server hands the address back in dialogUrl and opens nothing itself, so the caller decides
  // where the dialog appears.
  EXPECT_TRUE(windows().empty());
}

TEST_F(ApiExtTest, AddKeepsOnlyMediaKinds) {
  struct Case {
    std::string kindSent, kindGot;
    bool noDialog;
  };
  // The stream kinds hls and ytdlp pass through, while the other names, "video" and "ftp", become
  // plain http. This differs from capture, where even ytdlp is cleared.
  const Case cases[] = {
      {"video", core::kind::http, true},
      {"hls", core::kind::hls, true},
      {"ytdlp", core::kind::ytdlp, false},
      {"ftp", core::kind::http, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kindSent);
    bj::object body{{"url", "http://127.0.0.1:9/media/" + c.kindSent},
                    {"kind", c.kindSent},
                    {"pageUrl", "http://127.0.0.1:9/page"},
                    {"pageTitle", "Title"},
                    {"noDialog", c.noDialog}};
    auto a = as(kChromeExt, "POST", "/api/ext/add", bj::serialize(body));
    ASSERT_EQ(a.status, 200) << a.body;
    auto v = bj::parse(a.body).as_object();
    std::string id(v.at("id").as_string());
    EXPECT_TRUE(v.at("ok").as_bool());
    EXPECT_EQ(v.at("dialog").as_bool(), !c.noDialog);
    auto d = m->Get(id);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->kind, c.kindGot);
    EXPECT_EQ(d->pageURL, "http://127.0.0.1:9/page");
    // Confirmed at once without a dialog; waiting for the dialog otherwise.
    EXPECT_EQ(d->pending, !c.noDialog);
    // dialogUrl is present exactly when a dialog is wanted, so a caller must look at "dialog"
    // before reading it.
    if (!c.noDialog) {
      EXPECT_EQ(routeOf(std::string(v.at("dialogUrl").as_string())), "dlg/add/" + id);
    } else {
      EXPECT_FALSE(v.contains("dialogUrl"));
    }
  }
}

TEST_F(ApiExtTest, BrowsersListTheOwnExtension) {
  auto v = ok(ui("GET", "/api/browsers", std::nullopt)).as_object();
  // The ID is written out here, so a change of the extension's ID needs this line changed as well.
  EXPECT_EQ(bj::serialize(v.at("knownIds")), R"(["bmlhejdhagicmhmiahbabmfcdbkjkefj"])");
}

// The real program: its own extension pairs at once, the pairing outlives a restart, and a
// stranger's request waits without a window (the program runs without any).
class ExtProgramTest : public DataDirTest {};

TEST_F(ExtProgramTest, PairingOutlivesARestart) {
  // The program is a parameter because the test runs two of them, one after the other, on the same
  // data directory.
  auto hello = [](const Program& p, const std::string& origin) {
    return http_request("POST", p.base() + "/api/ext/hello",
                        {"Origin: " + origin, "Content-Type: application/json"},
                        R"({"name":"Quillmere","browser":"Chromium","version":"1.0.3"})");
  };
  ProgramSpec spec;
  spec.dataDir = data();
  std::string token;
  {
    // The inner block ends the first run before the second one opens the same directory. Only the
    // token is carried out of it, so the later call can succeed only if the program stored the
    // pairing.
    Program p;
    p.start(spec);
    auto a = hello(p, kOwnExt);
    ASSERT_EQ(a.status, 200) << a.body;
    auto v = bj::parse(a.body).as_object();
    EXPECT_EQ(v.at("status").as_string(), "ok");
    token = std::string(v.at("token").as_string());
    a = hello(p, kMozExt);
    // An unknown extension is not refused but told to wait, and its request shows up in the state
    // for the user to decide.
    EXPECT_EQ(bj::parse(a.body).at("status").as_string(), "pending");
    auto st = p.json("GET", "/api/state").as_object();
    ASSERT_TRUE(st.contains("pairing"));
    EXPECT_EQ(st.at("pairing").as_array()[0].at("origin").as_string(), kMozExt);
    EXPECT_EQ(p.stop(), 0);
  }
  Program p;
  p.start(spec);
  auto a = http_request("GET", p.base() + "/api/ext/config?v=1.0.3",
                        {"Origin: " + kOwnExt, "X-QLM-Token: " + token});
  EXPECT_EQ(a.status, 200) << a.body;
  // Waiting requests live in memory only.
  EXPECT_FALSE(p.json("GET", "/api/state").as_object().contains("pairing"));
  EXPECT_EQ(p.stop(), 0);
}

// ---- Media ---------------------------------------------------------------------------------

class ApiExtMediaTest : public ApiExtTest {
 protected:
  // Returns the items of the answer and, when asked, the whole object for tests that look at other
  // members. A status other than 200 is recorded as a failure and yields an empty array, so
  // callers check the size before they index.
  bj::array media(const bj::object& body, bj::object* whole = nullptr) {
    auto a = as(kChromeExt, "POST", "/api/ext/media", bj::serialize(body));
    EXPECT_EQ(a.status, 200) << a.body;
    if (a.status != 200) return {};
    auto v = bj::parse(a.body).as_object();
    if (whole) *whole = v;
    return v.at("items").as_array();
  }
};

TEST_F(ApiExtMediaTest, StreamVariantsFromNginx) {
  TempDir site;
  auto stream = make_hls(site.path() + "/s", HlsSpec{});
  auto nginx = start_nginx(NginxSite{site.path(), std::nullopt, ""});
  std::string base = fmt::format("http://127.0.0.1:{}/s/", nginx->port());

  bj::array items;
  items.push_back(bj::object{{"url", base + stream.entry}, {"type", "hls"}});
  // The made-up type "x" does not stop the probe: an item is probed because its type is hls,
  // whatever mime it carries.
  items.push_back(bj::object{{"url", base + "v1.m3u8"}, {"type", "hls"}, {"mime", "x"}});
  items.push_back(bj::object{{"url", base + "missing.m3u8"}, {"type", "hls"}});
  items.push_back(bj::object{{"url", base + "clip.mp4"},
                             {"type", "video"},
                             {"mime", "video/mp4"},
                             {"size", 1234},
                             {"variants", bj::array{bj::object{{"url", "u"}, {"label", "l"}}}}});
  // With the four items above this makes 41, one more than the 40 that are answered. The surplus
  // is cut from the end, so f36 is missing and index 39 holds f35 (39 - 4 = 35).
  for (int i = 0; i < 37; i++) {
    items.push_back(bj::object{{"url", fmt::format("{}f{}.mp4", base, i)}, {"type", "file"}});
  }
  ASSERT_EQ(items.size(), 41u);
  bj::object whole;
  auto got = media(bj::object{{"items", items}, {"referrer", base}}, &whole);
  ASSERT_EQ(got.size(), 40u);

  const auto& master = got[0].as_object();
  ASSERT_TRUE(master.contains("variants")) << bj::serialize(master);
  const auto& vs = master.at("variants").as_array();
  ASSERT_EQ(vs.size(), 2u);
  // The variants come with the tallest picture first, 180 before 90, so the first entry is the
  // best one.
  EXPECT_EQ(vs[0].at("height").as_int64(), 180);
  EXPECT_EQ(vs[1].at("height").as_int64(), 90);
  EXPECT_THAT(std::string(vs[0].at("audioUrl").as_string()), HasSubstr("v2.m3u8"));
  EXPECT_FALSE(master.contains("live"));
  EXPECT_FALSE(master.contains("error"));

  // A media playlist is one variant of its own; the key order of an item is fixed.
  const auto& single = got[1].as_object();
  ASSERT_EQ(single.at("variants").as_array().size(), 1u);
  EXPECT_EQ(single.at("variants").as_array()[0].at("label").as_string(), "stream");
  std::vector<std::string> keys;
  // The item was sent without a size, yet the answer carries the key between mime and variants.
  for (const auto& kv : single) keys.emplace_back(kv.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("url", "type", "mime", "size", "variants"));

  // A probe that fails marks its item only.
  EXPECT_THAT(std::string(got[2].at("error").as_string()), HasSubstr("404"));
  EXPECT_FALSE(got[2].as_object().contains("variants"));
  // Other types come back as they were sent.
  EXPECT_EQ(
      bj::serialize(got[3]),
      bj::serialize(bj::object{{"url", base + "clip.mp4"},
                               {"type", "video"},
                               {"mime", "video/mp4"},
                               {"size", 1234},
                               {"variants", bj::array{bj::object{{"url", "u"}, {"label", "l"}}}}}));
  EXPECT_EQ(got[39].at("url").as_string(), base + "f35.mp4");

  const auto& tools = whole.at("tools").as_array();
  ASSERT_EQ(tools.size(), m->Tools().size());
  EXPECT_EQ(tools[0].at("name").as_string(), m->Tools()[0].name);
}

// The tab's cookie goes to media addresses of the tab's own site only.
TEST_F(ApiExtMediaTest, CookieOnlyForTheTabsSite) {
  FaultServer fs;
  // The segment p0.ts is never added to the server, and the item must still come back without an
  // error: reading the playlist is enough for its variants.
  std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\np0.ts\n#EXT-X-ENDLIST\n";
  fs.add("/a.m3u8", resource(Body::bytes(playlist), "application/vnd.apple.mpegurl"));
  struct Case {
    std::string name, referrer;
    bool sent;
  };
  // The site is judged by host alone: the first referrer has another port than the media server
  // and still gets the cookie. A host that only ends in the same characters is another site, and
  // without a referrer there is nothing to match, so no cookie goes out.
  const Case cases[] = {
      {"same host", fmt::format("http://127.0.0.1:{}/page", fs.port() + 1), true},
      {"another site embeds the player", "https://example.com/watch", false},
      {"a host that merely ends the same", "http://evil127.0.0.1/", false},
      {"no referrer", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by the rows, so the count of one request below holds only if the
    // earlier rows are cleared first.
    fs.reset_counters();
    bj::object body{{"items", bj::array{bj::object{{"url", fs.url("/a.m3u8")}, {"type", "hls"}}}},
                    {"cookie", "session=secret"},
                    {"userAgent", "TestAgent/1"}};
    if (!c.referrer.empty()) body["referrer"] = c.referrer;
    auto got = media(body);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].as_object().contains("error")) << bj::serialize(got[0]);
    auto reqs = fs.requests("/a.m3u8");
    ASSERT_EQ(reqs.size(), 1u);
    // An empty value stands for a header that was not sent. The user agent goes along in every
    // row, since it does not depend on the site.
    EXPECT_EQ(reqs[0].header("Cookie"), c.sent ? "session=secret" : "");
    EXPECT_EQ(reqs[0].header("User-Agent"), "TestAgent/1");
  }
}

class ApiExtMediaLimitTest : public ApiExtMediaTest {
 protected:
  // Replaces the hook of ApiExtTest without calling it, so outdated extensions are not counted in
  // this fixture.
  void adjust(api::Options& o) override { o.ext.mediaWithin = 400ms; }
};

// One limit covers every probe of a request: two slow playlists do not take twice as long.
TEST_F(ApiExtMediaLimitTest, OneLimitForAllProbes) {
  FaultServer fs;
  Resource slow = resource(Body::bytes("#EXTM3U\n"), "application/vnd.apple.mpegurl");
  slow.faults.delay = 3s;
  fs.add("/slow1.m3u8", slow);
  fs.add("/slow2.m3u8", slow);
  bj::array items{bj::object{{"url", fs.url("/slow1.m3u8")}, {"type", "hls"}},
                  bj::object{{"url", fs.url("/slow2.m3u8")}, {"type", "hls"}}};
  auto began = std::chrono::steady_clock::now();
  auto got = media(bj::object{{"items", items}});
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].as_object().contains("error"));
  EXPECT_TRUE(got[1].as_object().contains("error"));
  // The bound lies under the 3 s a single playlist takes to answer, so waiting for even one of
  // them fails, while a busy machine still has about two seconds beyond the 400 ms limit.
  EXPECT_LT(took, 2500ms);
}

}  // namespace
}  // namespace qlm::testing
