// Capture of browser downloads over real TCP with the real manager and its engines against the
// fault-injecting server: the outcomes of the check that the manager receives the same file (a
// download that runs, a login page, another size, a missing file, a server too slow to answer),
// the download and its files removed on every failure, the extension giving up during the check,
// the user removing the download meanwhile, and capture switched off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "support/ext_fixture.h"
#include "support/fault_server.h"

namespace qlm::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
namespace bj = boost::json;

// A resource with its content type and no faults.
Resource resource(Body body, std::string type) {
  Resource r;
  r.body = std::move(body);
  r.content_type = std::move(type);
  return r;
}

namespace fs = std::filesystem;

class ApiCaptureTest : public ExtFixture {
 protected:
  std::shared_ptr<core::Manager> openManager() override { return open(); }
  void adjust(api::Options& o) override { o.ext.captureWithin = captureWithin(); }
  virtual std::chrono::milliseconds captureWithin() const { return 1500ms; }

  void SetUp() override {
    ExtFixture::SetUp();
    if (HasFatalFailure()) return;
    core::Settings s = m->PublicSettings();
    s.capture.enabled = true;
    s.capture.dialog = false;
    s.autoRetry = false;
    ASSERT_TRUE(m->SetSettings(s));
  }

  HttpAnswer capture(const bj::object& body) {
    return as(kChromeExt, "POST", "/api/ext/capture", bj::serialize(body));
  }
  // Every file under the Downloads folder.
  std::set<std::string> files() {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(downloads(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) out.insert(it->path().string());
    }
    return out;
  }
  std::vector<core::View> items() { return m->Snapshot(0).items; }
  // Waits (bounded) until the manager has a download.
  std::string waitForOne() {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto list = items();
      if (!list.empty()) return list[0].id;
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }

  FaultServer server;
};

TEST_F(ApiCaptureTest, Outcomes) {
  const int64_t size = 300 * 1024;
  server.add("/file.zip", resource(Body::generated(size, 7), "application/zip"));
  server.add("/login.zip",
             resource(Body::bytes("<html><form>login</form></html>"), "text/html; charset=utf-8"));
  server.add("/page.html", resource(Body::bytes("<html>a page</html>"), "text/html"));
  Resource missing;
  missing.faults.reply = Reply{404, {}, "not here"};
  server.add("/missing.zip", missing);
  Resource slow = resource(Body::generated(size, 8), "application/zip");
  slow.faults.delay = 6s;
  server.add("/slow.zip", slow);

  struct Case {
    std::string name, path, mime;
    int64_t announced;
    bool ok;
    std::string reason;  // a failure's reason, or its beginning when it ends in "*"
  };
  const Case cases[] = {
      {"an HTML login page for a zip link", "/login.zip", "application/zip", size, false,
       "the server answered with a web page (login needed?)"},
      {"another size than the browser announced", "/file.zip", "application/zip", size + 1, false,
       "the server offers a different file to QLM"},
      {"a file the server does not have", "/missing.zip", "application/zip", 0, false,
       "QLM could not open this download: file not found on the server (HTTP 404)"},
      {"a first byte past the deadline", "/slow.zip", "application/zip", size, false, "timeout"},
      {"a web page the browser announced as one", "/page.html", "text/html", 0, true, ""},
      {"a zip of unknown size", "/file.zip", "", 0, true, ""},
      {"a zip that downloads", "/file.zip", "application/zip", size, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = files();
    size_t listed = items().size();
    bj::object body{{"url", server.url(c.path)},
                    {"filename", "ignored.zip"},
                    {"size", c.announced},
                    {"mime", c.mime},
                    {"referrer", server.url("/")},
                    {"userAgent", "Browser/1"},
                    {"pageUrl", server.url("/")},
                    {"pageTitle", "Page"},
                    {"kind", "ytdlp"},
                    {"noDialog", true}};
    auto a = capture(body);
    ASSERT_EQ(a.status, 200) << a.body;
    auto v = bj::parse(a.body).as_object();
    EXPECT_EQ(v.at("ok").as_bool(), c.ok) << a.body;
    if (!c.ok) {
      EXPECT_EQ(bj::serialize(v), bj::serialize(bj::object{{"ok", false}, {"reason", c.reason}}));
      // Gone with its files: the browser keeps its own download.
      EXPECT_EQ(items().size(), listed);
      EXPECT_EQ(files(), before);
      continue;
    }
    std::string id(v.at("id").as_string());
    EXPECT_FALSE(v.at("dialog").as_bool());
    auto d = m->Get(id);
    ASSERT_TRUE(d);
    // Confirmed at once, with whatever kind the extension named cleared.
    EXPECT_FALSE(d->pending);
    EXPECT_EQ(d->kind, core::kind::http);
    EXPECT_EQ(items().size(), listed + 1);
    EXPECT_NE(files(), before);
    // The server was asked as the browser would.
    auto reqs = server.requests(c.path);
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].header("User-Agent"), "Browser/1");
  }
}

TEST_F(ApiCaptureTest, DialogWhenTheSettingAsks) {
  core::Settings s = m->PublicSettings();
  s.capture.dialog = true;
  ASSERT_TRUE(m->SetSettings(s));
  server.add("/a.zip", resource(Body::generated(64 * 1024, 1), "application/zip"));
  auto a = capture(bj::object{{"url", server.url("/a.zip")}, {"mime", "application/zip"}});
  ASSERT_EQ(a.status, 200) << a.body;
  auto v = bj::parse(a.body).as_object();
  ASSERT_TRUE(v.at("ok").as_bool()) << a.body;
  std::string id(v.at("id").as_string());
  EXPECT_TRUE(v.at("dialog").as_bool());
  std::string address(v.at("dialogUrl").as_string());
  EXPECT_THAT(address, StartsWith(srv->BaseURL() + "/#c="));
  EXPECT_EQ(routeOf(address), "dlg/add/" + id);
  // The download waits for the dialog; no window is opened by the server.
  EXPECT_TRUE(m->Get(id)->pending);
  EXPECT_TRUE(windows().empty());

  // noDialog overrides the setting.
  a = capture(bj::object{{"url", server.url("/a.zip")}, {"noDialog", true}});
  v = bj::parse(a.body).as_object();
  ASSERT_TRUE(v.at("ok").as_bool()) << a.body;
  EXPECT_FALSE(v.at("dialog").as_bool());
  EXPECT_FALSE(m->Get(std::string(v.at("id").as_string()))->pending);
}

TEST_F(ApiCaptureTest, NothingAddedWhenRefusedBeforeAdding) {
  core::Settings s = m->PublicSettings();
  s.capture.enabled = false;
  ASSERT_TRUE(m->SetSettings(s));
  server.add("/a.zip", resource(Body::generated(1024, 1), "application/zip"));
  auto a = capture(bj::object{{"url", server.url("/a.zip")}});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"ok":false,"reason":"disabled"})"
                    "\n");
  EXPECT_TRUE(server.requests().empty());

  s.capture.enabled = true;
  ASSERT_TRUE(m->SetSettings(s));
  a = capture(bj::object{{"url", "not an address"}});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"ok":false,"reason":"the address is not valid"})"
                    "\n");
  EXPECT_TRUE(items().empty());
}

// A check long enough that only the extension or the user can end it early.
class ApiCaptureLongTest : public ApiCaptureTest {
 protected:
  std::chrono::milliseconds captureWithin() const override { return 20s; }
};

TEST_F(ApiCaptureLongTest, TheExtensionGivesUp) {
  Resource slow = resource(Body::generated(4096, 2), "application/zip");
  slow.faults.delay = 10s;
  server.add("/slow.zip", slow);
  std::string body = bj::serialize(bj::object{{"url", server.url("/slow.zip")}});
  auto conn = std::make_unique<RawConn>(srv->Port());
  ASSERT_TRUE(conn->connected());
  ASSERT_TRUE(conn->send(fmt::format(
      "POST /api/ext/capture HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: {}\r\nX-QLM-Token: {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      srv->Port(), kChromeExt, tokenOf(kChromeExt), body.size(), body)));
  ASSERT_FALSE(waitForOne().empty());
  auto began = std::chrono::steady_clock::now();
  conn.reset();
  // Removed long before the check's own limit.
  auto deadline = began + 5s;
  while (!items().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(items().empty());
  EXPECT_TRUE(files().empty());
}

TEST_F(ApiCaptureLongTest, RemovedMeanwhile) {
  Resource slow = resource(Body::generated(4096, 2), "application/zip");
  slow.faults.delay = 10s;
  server.add("/slow.zip", slow);
  auto answer = std::async(std::launch::async, [&] {
    return capture(bj::object{{"url", server.url("/slow.zip")}});
  });
  std::string id = waitForOne();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(m->Remove(id, true));
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  auto a = answer.get();
  EXPECT_EQ(a.body, R"({"ok":false,"reason":"removed"})"
                    "\n");
}

}  // namespace
}  // namespace qlm::testing
