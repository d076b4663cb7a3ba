// The static pages: content types by extension, the headers of every page, HEAD, path cleaning,
// the refusals of the catch-all route, and the tree embedded at build time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/server.h"
#include "support/api_fixture.h"

namespace qlm::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Serves a small in-memory tree through a running server and compares complete replies with a
// table, then checks the tree that is built into the program. The adjust override puts the map
// into the options, so the expected bodies and lengths come from this fixture and not from the
// real pages. Ordinary requests go through http_request, while paths with dot segments are written
// by hand on a raw connection. The last test needs no server and reads EmbeddedWeb directly.
class ApiStaticTest : public ApiFixture {
  void adjust(api::Options& o) override {
    o.webFS = std::make_shared<api::MapFS>(std::map<std::string, std::string, std::less<>>{
        {"index.html", "<!doctype html><title>Quillmere</title>"},
        {"js/app.js", "export {};"},
        {"IMG.PNG", "png"},
        {"noext", "x"},
        {"dir/x.txt", "text"},
        {"site.webmanifest", "{}"},
    });
  }
};

TEST_F(ApiStaticTest, Files) {
  struct Case {
    std::string method, path;
    long status;
    std::string type;  // "" for a refusal
    std::string body;
  };
  // The paths are cleaned before the lookup: "//dir//x.txt/" loses its doubled and trailing
  // slashes and finds "dir/x.txt", and a query such as "?v=1" plays no part. The extension is
  // matched without regard to case, as IMG.PNG shows. A folder is not listed but refused, and
  // "/api/" gets a JSON refusal where "/api" gets the plain one.
  std::vector<Case> cases = {
      {"GET", "/", 200, "text/html; charset=utf-8", "<!doctype html><title>Quillmere</title>"},
      {"GET", "/index.html", 200, "text/html; charset=utf-8",
       "<!doctype html><title>Quillmere</title>"},
      {"GET", "/js/app.js", 200, "text/javascript; charset=utf-8", "export {};"},
      {"GET", "/IMG.PNG", 200, "image/png", "png"},
      {"GET", "/noext", 200, "application/octet-stream", "x"},
      {"GET", "/dir/x.txt", 200, "text/plain; charset=utf-8", "text"},
      {"GET", "/site.webmanifest", 200, "application/manifest+json", "{}"},
      {"GET", "//dir//x.txt/", 200, "text/plain; charset=utf-8", "text"},
      {"GET", "/js/app.js?v=1", 200, "text/javascript; charset=utf-8", "export {};"},
      {"HEAD", "/index.html", 200, "text/html; charset=utf-8", ""},
      {"GET", "/dir", 404, "", "404 page not found\n"},
      {"GET", "/missing.js", 404, "", "404 page not found\n"},
      {"POST", "/index.html", 405, "", "method not allowed\n"},
      {"PUT", "/", 405, "", "method not allowed\n"},
      {"GET", "/api/", 404, "", "{\"error\":\"not found\"}\n"},
      {"GET", "/api", 404, "", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto a = http_request(c.method, url(c.path));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    // These five headers are checked ahead of the branch on the type, so refusals must carry them
    // as well as pages.
    EXPECT_EQ(a.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(a.header("x-frame-options"), "DENY");
    EXPECT_EQ(a.header("referrer-policy"), "no-referrer");
    EXPECT_EQ(a.header("cross-origin-resource-policy"), "same-origin");
    EXPECT_EQ(a.header("cross-origin-opener-policy"), "same-origin");
    // A refusal must have no content security policy, and the page-only checks below do not apply
    // to it.
    if (c.type.empty()) {
      EXPECT_EQ(a.header("content-security-policy"), "");
      continue;
    }
    EXPECT_EQ(a.header("content-type"), c.type);
    EXPECT_EQ(a.header("cache-control"), "no-cache");
    EXPECT_EQ(a.header("content-security-policy"), api::PageCSP);
    // With no-cache and neither validator, a browser has nothing to make a conditional request
    // with and fetches the page whole.
    EXPECT_EQ(a.header("etag"), "");
    EXPECT_EQ(a.header("last-modified"), "");
    if (c.method == "HEAD") {
      // A HEAD reply has no body but must announce the length GET would send: 15 for the doctype,
      // 7 and 8 for the title tags and 9 for the name make 39.
      EXPECT_EQ(a.header("content-length"), "39");
    } else {
      EXPECT_EQ(a.header("content-length"), std::to_string(c.body.size()));
    }
  }
  // The header check above compares with the same constant and would follow any edit of it; the
  // fixed size makes a change of length show up here.
  EXPECT_EQ(api::PageCSP.size(), 196u);
}

TEST_F(ApiStaticTest, DotSegmentsStayInsideTheTree) {
  for (std::string path : {"/js/../index.html", "/../../index.html", "/%2e%2e/index.html"}) {
    SCOPED_TRACE(path);
    // The request is written by hand because an HTTP client may fold the dot segments away before
    // sending, and then the server would never see them.
    RawConn c(srv->Port());
    // Connection: close makes the server end the connection after its reply, which is what
    // read_until_close waits for.
    c.send(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", path,
                       srv->Port()));
    std::string got = c.read_until_close(3s);
    EXPECT_THAT(got, StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(got, HasSubstr("<title>Quillmere</title>"));
  }
}

TEST(ApiEmbeddedWeb, HoldsThePages) {
  auto tree = api::EmbeddedWeb();
  ASSERT_TRUE(tree);
  for (const char* name : {"index.html", "app.css", "icon.svg", "favicon.ico", "icon-192.png",
                           "icon-512.png", "js/boot.js", "js/api.js", "js/store.js",
                           "fonts/bvp-latin-400.woff2", "fonts/OFL-Archivo.txt"}) {
    EXPECT_TRUE(tree->read(name)) << name;
  }
  auto index = tree->read("index.html");
  // An assertion and not an expectation, because the next line dereferences the result.
  ASSERT_TRUE(index);
  EXPECT_THAT(std::string(*index), HasSubstr("<title>Quillmere</title>"));
  // The bytes are the file's own.
  auto svg = tree->read("icon.svg");
  ASSERT_TRUE(svg);
  EXPECT_THAT(std::string(*svg), StartsWith("<svg"));
  EXPECT_FALSE(tree->read("missing"));
}

}  // namespace
}  // namespace qlm::testing
