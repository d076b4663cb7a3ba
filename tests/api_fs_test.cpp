// The dialogs' services over real TCP: link batches (storing, expiry, expansion, adding with
// the page's cookie kept to the page's site), the folder browser over real temporary folders,
// making a folder, and the one folder dialog through a stand-in picker program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "api/handlers_settings.h"
#include "api/server.h"
#include "core/filename.h"
#include "support/api_fixture.h"

namespace qlm::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace bj = boost::json;
namespace fs = std::filesystem;

// Percent-encodes a path for a query string, byte by byte, leaving slashes as they are. A space
// becomes %20 and a NUL becomes %00, which is how the NUL case below gets through the URL. The
// loop variable must be unsigned: std::isalnum is undefined for negative values, and bytes above
// 127 would be negative where char is signed.
std::string escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A download with no Cookie header and one with an empty value both give "", so comparing with ""
// means that no cookie text would be sent.
std::string cookieOf(const core::Download& d) {
  auto it = d.headers.find("Cookie");
  return it == d.headers.end() ? "" : it->second;
}

class ApiFsTest : public ApiFixture {
 protected:
  // Keeps the order of the answer, so comparing the result with a literal list checks the sorting
  // as well as the contents.
  std::vector<std::string> names(const bj::value& list) {
    std::vector<std::string> out;
    for (const auto& e : list.at("entries").as_array()) out.emplace_back(e.at("name").as_string());
    return out;
  }
  bj::value listing(const std::string& path) {
    return ok(ui("GET", "/api/fs?path=" + escape(path), std::nullopt));
  }
};

// ---- Link batches ----------------------------------------------------------------------------

TEST_F(ApiFsTest, BatchIsReadWithoutItsSecretsAndExpiresOnTheNextStore) {
  api::BatchInfo b;
  b.urls = {"http://127.0.0.1:9/a", "http://127.0.0.1:9/b"};
  b.referrer = "http://127.0.0.1:9/page";
  b.cookie = "sid=secret-cookie";
  b.ua = "Secret-UA/1";
  b.title = "Page";
  b.pageUrl = "http://127.0.0.1:9/page";
  std::string id = api::putBatch(*srv, b);
  // The id is 16 lower-case hex digits; find_first_not_of gives npos only when no other character
  // occurs.
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto a = ui("GET", "/api/batch/" + id, std::nullopt);
  auto v = ok(a);
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.at("urls").as_array().size(), 2u);
  EXPECT_EQ(v.at("title").as_string(), "Page");
  EXPECT_EQ(v.at("pageUrl").as_string(), b.pageUrl);
  EXPECT_EQ(v.at("referrer").as_string(), b.referrer);
  // Searched in the raw body rather than in parsed fields, so the cookie or the user agent would
  // be caught under whatever key it appeared.
  EXPECT_THAT(a.body, Not(HasSubstr("secret-cookie")));
  EXPECT_THAT(a.body, Not(HasSubstr("Secret-UA")));

  auto unknown = ui("GET", "/api/batch/0000000000000000", std::nullopt);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(error(unknown), "not found");

  // 31 minutes on, the batch is still there until the next one is stored.
  advance(31min);
  EXPECT_EQ(ui("GET", "/api/batch/" + id, std::nullopt).status, 200);
  // Even an empty batch triggers the sweep, since expired batches are dropped while storing. The
  // read just before succeeded at 31 minutes and did not renew the old batch's age, or the next
  // line would still find it.
  std::string next = api::putBatch(*srv, api::BatchInfo{});
  EXPECT_EQ(ui("GET", "/api/batch/" + id, std::nullopt).status, 404);
  EXPECT_EQ(ui("GET", "/api/batch/" + next, std::nullopt).status, 200);
}

TEST_F(ApiFsTest, BatchExpand) {
  struct Case {
    std::string body;
    int status;
    // Compared only for status 200; for a refusal the test just wants some error text.
    std::vector<std::string> urls;
  };
  // The range [1-3] yields f1, f2 and f3. A pattern of blanks counts as none, so the addresses are
  // picked out of the text instead. Text without addresses, and even an empty body, is a valid
  // request with an empty result, while a range of 9999999 addresses is refused rather than
  // expanded.
  const Case cases[] = {
      {R"({"pattern":"http://127.0.0.1:9/f[1-3].bin"})",
       200,
       {"http://127.0.0.1:9/f1.bin", "http://127.0.0.1:9/f2.bin", "http://127.0.0.1:9/f3.bin"}},
      {R"({"pattern":"  ","text":"see http://127.0.0.1:9/x.zip and junk"})",
       200,
       {"http://127.0.0.1:9/x.zip"}},
      {R"({"text":"nothing here"})", 200, {}},
      {"", 200, {}},
      {R"({"pattern":"http://127.0.0.1:9/f[1-9999999].bin"})", 400, {}},
  };
  for (const auto& c : cases) {
    auto a = ui("POST", "/api/batch/expand", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.body;
    if (a.status != 200) {
      EXPECT_FALSE(error(a).empty());
      // An error body carries no "urls", and at() would throw on the missing key.
      continue;
    }
    std::vector<std::string> got;
    auto v = bj::parse(a.body);
    for (const auto& u : v.at("urls").as_array()) got.emplace_back(u.as_string());
    EXPECT_EQ(got, c.urls) << c.body;
  }
}

TEST_F(ApiFsTest, BatchAddRefusals) {
  std::string many = "[";
  // Builds a JSON array of 5001 distinct addresses. The comma goes before each element but the
  // first, so i = 0 adds only the quoted address ending in /0 and i = 1 adds a comma and the one
  // ending in /1.
  for (int i = 0; i < 5001; i++)
    many += fmt::format("{}\"http://127.0.0.1:9/{}\"", i ? "," : "", i);
  many += "]";
  // A folder that is a file: the manager's own refusal.
  std::string file = tmp_.file("a-file");
  write_file(file, "x");
  struct Case {
    std::string body;
    // Empty means that the wording is left open and only a non-empty error is required.
    std::string error;
  };
  const Case cases[] = {
      {R"({"urls":[]})", "no addresses"},
      {"", "no addresses"},
      {R"({"urls":)" + many + "}", "too many addresses"},
      {bj::serialize(bj::object{{"urls", bj::array{"http://127.0.0.1:9/a"}}, {"dir", file}}), ""},
  };
  for (const auto& c : cases) {
    auto a = ui("POST", "/api/batch/add", c.body);
    EXPECT_EQ(a.status, 400) << c.error;
    if (c.error.empty()) {
      EXPECT_FALSE(error(a).empty()) << a.body;
    } else {
      EXPECT_EQ(error(a), c.error);
    }
  }
  // Each request above was refused as a whole: not even the 5001 valid addresses or the one with
  // the unusable folder left a record behind.
  EXPECT_TRUE(m->records().empty());
}

TEST_F(ApiFsTest, BatchAddQueuesAndKeepsTheCookieToThePageSite) {
  api::BatchInfo b;
  b.urls = {"http://127.0.0.1:9/a.bin", "http://localhost:9/b.bin"};
  b.referrer = "http://127.0.0.1:9/page";
  b.cookie = "sid=page-session";
  b.ua = "Browser/2";
  b.pageUrl = "http://127.0.0.1:9/page";
  std::string id = api::putBatch(*srv, b);

  // The request carries only addresses and the batch id. Cookie, user agent and referrer have to
  // come from the stored batch, which is what the checks on the records rely on.
  auto v = ok(
      ui("POST", "/api/batch/add",
         bj::serialize(bj::object{{"urls", bj::array{"http://127.0.0.1:9/a.bin",
                                                     "http://localhost:9/b.bin", "not an address"}},
                                  {"batch", id}})));
  ASSERT_TRUE(v.is_object());
  // An unusable address is counted as failed without stopping the others: of the three sent, two
  // are queued and the answer is still a success.
  EXPECT_EQ(v.at("added").as_int64(), 2);
  EXPECT_EQ(v.at("failed").as_int64(), 1);

  auto recs = m->records();
  ASSERT_EQ(recs.size(), 2u);
  // Keyed by address so that the checks don't depend on the order in which the manager returns its
  // records. at() throws if an address was stored in another form.
  std::map<std::string, core::Download> byUrl;
  for (const auto& d : recs) byUrl[d.url] = d;
  const auto& same = byUrl.at("http://127.0.0.1:9/a.bin");
  const auto& other = byUrl.at("http://localhost:9/b.bin");
  EXPECT_EQ(cookieOf(same), "sid=page-session");
  EXPECT_EQ(cookieOf(other), "");
  // Queue, referrer and user agent are the same for both hosts; the cookie alone is limited to the
  // page's site.
  for (const auto* d : {&same, &other}) {
    EXPECT_EQ(d->queue, "main") << d->url;
    EXPECT_EQ(d->referer, "http://127.0.0.1:9/page") << d->url;
    EXPECT_EQ(d->userAgent, "Browser/2") << d->url;
  }
  // The batch stays stored.
  EXPECT_EQ(ui("GET", "/api/batch/" + id, std::nullopt).status, 200);
}

TEST_F(ApiFsTest, BatchWithoutPageAddressSendsNoCookie) {
  api::BatchInfo b;
  // The cookie is set but pageUrl is not. With no page address there is no site to compare a
  // download with, so the cookie must be held back even from a host that might have been the right
  // one.
  b.cookie = "sid=orphan";
  std::string id = api::putBatch(*srv, b);
  auto v = ok(ui("POST", "/api/batch/add",
                 bj::serialize(bj::object{{"urls", bj::array{"http://127.0.0.1:9/c.bin"}},
                                          {"batch", id},
                                          {"referrer", "http://127.0.0.1:9/mine"}})));
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.at("added").as_int64(), 1);
  auto recs = m->records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(cookieOf(recs[0]), "");
  // The batch has no referrer of its own here, so this value came from the request's "referrer"
  // field.
  EXPECT_EQ(recs[0].referer, "http://127.0.0.1:9/mine");
}

// ---- Folder browser --------------------------------------------------------------------------

TEST_F(ApiFsTest, FolderListings) {
  std::string base = tmp_.file("tree");
  // Created out of order, b before a, so that the sorted result isn't just the order of creation.
  // "$RECYCLE.BIN" is expected to be missing from the listings, and "c/deep" gives c a child to
  // show.
  for (const char* d : {"b", "a", "$RECYCLE.BIN", "c/deep"}) fs::create_directories(base + "/" + d);
  write_file(base + "/file.txt", "x");
  // Of the three links only this one, which leads to a folder, should be listed. The dangling one
  // and the one to a file are left out, as plain files are.
  fs::create_directory_symlink(base + "/c", base + "/link-to-c");
  fs::create_symlink(base + "/missing", base + "/dangling");
  fs::create_symlink(base + "/file.txt", base + "/link-to-file");

  struct Case {
    std::string name;
    std::string query;
    std::string path;
    std::string parent;
    std::vector<std::string> entries;
    std::string error;
  };
  std::string tmpParent = fs::path(base).parent_path().string();
  // A path that doesn't exist climbs to its nearest existing folder, so c/x/y lists c. A link
  // keeps its own name in "path" instead of being resolved to c. The NUL case must list the base,
  // not c: the component "c, NUL" doesn't exist, so the climb passes it, whereas cutting the
  // string at the NUL would have landed in c.
  const Case cases[] = {
      {"plain", base, base, tmpParent, {"a", "b", "c", "link-to-c"}, ""},
      {"trailing slash and dots",
       base + "/a/../",
       base,
       tmpParent,
       {"a", "b", "c", "link-to-c"},
       ""},
      {"two missing levels", base + "/c/x/y", base + "/c", base, {"deep"}, ""},
      {"through a link", base + "/link-to-c", base + "/link-to-c", base, {"deep"}, ""},
      {"a file climbs to its folder",
       base + "/file.txt",
       base,
       tmpParent,
       {"a", "b", "c", "link-to-c"},
       ""},
      {"with NUL",
       base + "/c" + std::string(1, '\0') + "/evil",
       base,
       tmpParent,
       {"a", "b", "c", "link-to-c"},
       ""},
      {"relative", "relative/path", "", "", {}, "not an absolute path"},
  };
  for (const auto& c : cases) {
    auto v = listing(c.query);
    // The relative path also gets an ordinary object, with empty path and parent and an "error"
    // field. The separator and the roots are still present, so a page can offer a way on from
    // there.
    ASSERT_TRUE(v.is_object()) << c.name;
    EXPECT_EQ(v.at("path").as_string(), c.path) << c.name;
    EXPECT_EQ(v.at("parent").as_string(), c.parent) << c.name;
    EXPECT_EQ(names(v), c.entries) << c.name;
    EXPECT_EQ(v.at("sep").as_string(), "/") << c.name;
    if (c.error.empty()) {
      EXPECT_FALSE(v.as_object().contains("error")) << c.name;
    } else {
      EXPECT_EQ(v.at("error").as_string(), c.error) << c.name;
    }
    EXPECT_FALSE(v.at("roots").as_array().empty()) << c.name;
  }
  auto v = listing(base);
  // Entries carry their full path, ready to be used as the next query.
  EXPECT_EQ(v.at("entries").as_array()[0].at("path").as_string(), base + "/a");
}

TEST_F(ApiFsTest, RootsAndDefaultFolder) {
  // These folders must exist before the listing, as the test expects both among the roots.
  fs::create_directories(downloads());
  fs::create_directories(home() + "/Music");
  auto v = listing("");
  ASSERT_TRUE(v.is_object());
  // The empty path lists the default folder.
  EXPECT_EQ(v.at("path").as_string(), fs::path(m->PublicSettings().defaultDir).string());
  std::vector<std::pair<std::string, std::string>> roots;
  for (const auto& r : v.at("roots").as_array()) {
    roots.emplace_back(r.at("name").as_string(), r.at("path").as_string());
  }
  std::string homeName = fs::path(home()).filename().string();
  std::vector<std::pair<std::string, std::string>> want = {{"Downloads", downloads()}};
  std::string def = m->PublicSettings().defaultDir;
  // The default folder is expected as a root of its own only if it exists and isn't Downloads
  // already; otherwise it would appear twice. When present it comes right after Downloads.
  if (def != downloads() && fs::is_directory(def)) {
    want.emplace_back(fs::path(def).filename().string(), def);
  }
  want.emplace_back("Music", home() + "/Music");
  want.emplace_back(homeName, home());
  want.emplace_back("/", "/");
  // Compared as an ordered list: Downloads, perhaps the default folder, Music, the home folder,
  // then "/".
  EXPECT_EQ(roots, want);

  auto root = listing("/");
  EXPECT_EQ(root.at("path").as_string(), "/");
  // An empty parent marks the top, where there is nothing to climb to.
  EXPECT_EQ(root.at("parent").as_string(), "");
}

TEST_F(ApiFsTest, BigFolderListsTheFirst3000ByName) {
  std::string base = tmp_.file("big");
  fs::create_directories(base);
  // Zero padding makes name order equal number order: d0000 to d4999. Directory iteration has no
  // fixed order, so getting exactly d0000 to d2999 requires sorting all 5000 names before cutting
  // the list to 3000.
  for (int i = 0; i < 5000; i++) fs::create_directory(fmt::format("{}/d{:04}", base, i));
  auto v = listing(base);
  auto got = names(v);
  ASSERT_EQ(got.size(), 3000u);
  EXPECT_EQ(got.front(), "d0000");
  EXPECT_EQ(got.back(), "d2999");
}

TEST_F(ApiFsTest, MakeFolder) {
  std::string base = tmp_.file("mk");
  fs::create_directories(base);
  // The expected name comes from the same cleaning function, so this test follows its rules
  // instead of repeating them.
  std::string want = core::SanitizeFileName("new:folder");
  // Three things at once: "sub" doesn't exist yet and must be created on the way, the slash after
  // it must not be doubled in the result, and the blanks around the name are trimmed. The answer
  // is the listing of the new folder, hence its empty entries.
  auto v = ok(ui("POST", "/api/fs/mkdir",
                 bj::serialize(bj::object{{"path", base + "/sub/"}, {"name", "  new:folder  "}})));
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.at("path").as_string(), base + "/sub/" + want);
  EXPECT_TRUE(v.at("entries").as_array().empty());
  EXPECT_TRUE(fs::is_directory(base + "/sub/" + want));

  write_file(base + "/plainfile", "x");
  struct Case {
    std::string path;
    std::string name;
    std::string error;
  };
  // The first three are refused for their input: a path that isn't absolute, a name that is empty
  // once trimmed, and a path with a NUL in it. The last one fails in the file system because its
  // parent is a plain file, so its message has a varying tail and only the beginning is compared.
  const Case cases[] = {
      {"relative", "x", "invalid folder"},
      {base, "   ", "invalid folder"},
      {base + std::string(1, '\0') + "x", "y", "invalid folder"},
      {base + "/plainfile", "x", "cannot create the folder: "},
  };
  for (const auto& c : cases) {
    auto a =
        ui("POST", "/api/fs/mkdir", bj::serialize(bj::object{{"path", c.path}, {"name", c.name}}));
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_THAT(error(a), ::testing::StartsWith(c.error)) << c.name;
  }
  // This is the folder that would exist if the NUL had cut the third path down to the base before
  // the name "y" was added.
  EXPECT_FALSE(fs::exists(base + "/y"));
}

// ---- Folder dialog -----------------------------------------------------------------------------

// A stand-in picker: a shell script that records its start folder and answers as told.
class ApiPickTest : public ApiFsTest {
 protected:
  // The start folder is written before the body runs, so picker.start already exists while a slow
  // body is still sleeping. Calling this again replaces the script and so changes the next
  // dialog's answer.
  void picker(const std::string& body) {
    std::string script = tmp_.file("picker.sh");
    write_file(script, "#!/bin/sh\necho \"$1\" > '" + tmp_.file("picker.start") + "'\n" + body);
    ::chmod(script.c_str(), 0755);
    env_.set("QLM_PICKER_CMD", script);
  }
  // Returns only when the dialog has ended, so a test that needs a dialog to stay open has to call
  // this from another thread.
  HttpAnswer pick(const std::string& path) {
    return ui("POST", "/api/fs/pick", bj::serialize(bj::object{{"path", path}}));
  }
};

TEST_F(ApiPickTest, Outcomes) {
  std::string chosen = tmp_.file("chosen");
  fs::create_directories(chosen);
  struct Case {
    std::string name;
    std::string script;
    // Empty for the case whose error text varies; there only "unsupported" and a non-empty "error"
    // are checked.
    std::string answer;
  };
  // Exit code 1 means cancelled, while 3 is a failure that reports its error. An answer is used
  // only if it is an absolute path to an existing folder; otherwise the dialog counts as
  // unsupported. The trailing slash of a good answer is dropped.
  const Case cases[] = {
      {"chosen", "echo '" + chosen + "/'\n", bj::serialize(bj::object{{"path", chosen}})},
      {"cancelled", "exit 1\n", R"({"canceled":true})"},
      {"relative answer", "echo some/where\n", R"({"unsupported":true})"},
      {"missing folder", "echo '" + chosen + "/gone'\n", R"({"unsupported":true})"},
      {"failed", "exit 3\n", ""},
  };
  for (const auto& c : cases) {
    picker(c.script);
    auto a = pick(chosen + "/not/there");
    ASSERT_EQ(a.status, 200) << c.name << " " << a.body;
    if (c.answer.empty()) {
      auto v = bj::parse(a.body);
      EXPECT_TRUE(v.at("unsupported").as_bool()) << c.name;
      EXPECT_FALSE(v.at("error").as_string().empty()) << c.name;
    } else {
      EXPECT_EQ(a.body, c.answer + "\n") << c.name;
    }
    // The start folder is the nearest existing one.
    EXPECT_EQ(read_file(tmp_.file("picker.start")), chosen + "\n") << c.name;
  }
  auto log = logged();
  EXPECT_THAT(log, ::testing::Contains(HasSubstr("folder dialog: unusable answer \"some/where\"")));
  EXPECT_THAT(log, ::testing::Contains(::testing::StartsWith("folder dialog: ")));
}

TEST_F(ApiPickTest, OneDialogAtATimeAndCancel) {
  std::string started = tmp_.file("picker.start");
  // Sleeps far longer than any wait below, so if the first request ends in time, the cancel ended
  // it and not the script.
  picker("sleep 20\necho /\n");
  auto first = std::async(std::launch::async, [this] { return pick(""); });
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // Waits until the script has really started. Without this the second request could arrive first,
  // open the dialog itself and leave the 409 to the other one.
  while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fs::exists(started));
  auto second = pick("");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(error(second), "a folder dialog is already open");

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ui("POST", "/api/fs/pick/cancel", std::nullopt).body, "{\"ok\":true}\n");
  // Eight seconds is well short of the script's 20, so a cancel that did nothing fails here.
  // Leaving the test early is still orderly: the destructor of a std::async future waits for the
  // request to finish.
  ASSERT_EQ(first.wait_for(8s), std::future_status::ready);
  auto a = first.get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"canceled\":true}\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  // With none open, cancel still answers ok and a new dialog may open.
  EXPECT_EQ(ui("POST", "/api/fs/pick/cancel", std::nullopt).status, 200);
  picker("exit 1\n");
  // Getting the new script's answer instead of a 409 shows that the cancelled dialog gave up its
  // place.
  EXPECT_EQ(pick("").body, "{\"canceled\":true}\n");
}

}  // namespace
}  // namespace qlm::testing
