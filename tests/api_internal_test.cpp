// The routes of a second start over real TCP (their instance check, show, code, add, quit), and
// the shell's direct operations: an address prompted as a pending download, and the test of
// clipboard texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <thread>

#include "api/server.h"
#include "plat/plat.h"
#include "support/api_fixture.h"

namespace qlm::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace bj = boost::json;

// Sends requests carrying the instance secret and checks each answer together with what it leaves
// behind: entries in the manager's snapshot, windows recorded by the fixture and the quit counter.
// PromptAdd and ClipboardCandidate are also called on the server directly. Effects that follow an
// answer, such as a quit or the work of an uninstaller, are awaited by polling up to a deadline.
// The clipboard cases depend on their order, since the server remembers what it offered last.
class ApiInternalTest : public ApiFixture {
 protected:
  // Adds a valid secret, so a test of refusals has to build its own headers. A body of nullopt
  // sends none, and extra headers go after the two fixed ones.
  HttpAnswer internal(const std::string& path, const std::optional<std::string>& body,
                      std::vector<std::string> extra = {}) {
    std::vector<std::string> h = {"Content-Type: application/json",
                                  "X-QLM-Instance: " + srv->Secret()};
    h.insert(h.end(), extra.begin(), extra.end());
    return http_request("POST", url(path), h, body);
  }
  // Changes a copy of the settings and hands it back whole, so the other settings stay as they
  // were. A failed ASSERT here leaves this helper but not the calling test.
  void clipboard(bool on) {
    core::Settings s = m->PublicSettings();
    s.clipboard = on;
    s.capture.exts = std::vector<std::string>{"zip", "iso"};
    auto r = m->SetSettings(s);
    ASSERT_TRUE(r) << r.error().msg;
  }
};

// Four routes times four header sets make sixteen refusals. The last set has the right secret, so
// its 401 comes from the Origin header alone, even though that origin is the server's own.
TEST_F(ApiInternalTest, EveryRouteNeedsTheInstanceSecretAndNoOrigin) {
  for (const char* path :
       {"/api/internal/show", "/api/internal/code", "/api/internal/add", "/api/internal/quit"}) {
    struct Case {
      const char* name;
      std::vector<std::string> headers;
    };
    const Case cases[] = {
        {"none", {"Content-Type: application/json"}},
        {"wrong secret",
         {"Content-Type: application/json", "X-QLM-Instance: " + std::string(48, 'a')}},
        {"the UI token instead",
         {"Content-Type: application/json", "X-QLM-Token: " + m->UIToken()}},
        {"with an origin",
         {"Content-Type: application/json", "X-QLM-Instance: " + srv->Secret(),
          "Origin: " + srv->BaseURL()}},
    };
    for (const auto& c : cases) {
      auto a = http_request("POST", url(path), c.headers, R"({"url":"http://127.0.0.1:9/a.zip"})");
      EXPECT_EQ(a.status, 401) << path << " " << c.name << ": " << a.body;
    }
  }
  // A refusal must also have no effect: nothing added, no window opened.
  EXPECT_TRUE(m->Snapshot(0).items.empty());
  EXPECT_TRUE(windows().empty());
  // A quit comes after its answer, so one let through by mistake would not show at once. The pause
  // gives it time to be counted.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(quits.load(), 0);
}

TEST_F(ApiInternalTest, ShowAndCodeOpenOrMakeWindows) {
  auto a = internal("/api/internal/show", R"({"route":"dlg/progress/abc"})");
  EXPECT_EQ(a.status, 200) << a.body;
  a = internal("/api/internal/show", R"({"route":""})");
  EXPECT_EQ(a.status, 200) << a.body;
  // The two show calls are told apart by size and route: the dialog is 620 x 420, and an empty
  // route opens the main window at 1180 x 720.
  auto w = windows();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_THAT(w[0].address, HasSubstr("dlg"));
  EXPECT_THAT(w[0].address, HasSubstr("abc"));
  EXPECT_EQ(w[0].width, 620);
  EXPECT_EQ(w[0].height, 420);
  EXPECT_THAT(w[1].address, HasSubstr("&r=main"));
  EXPECT_EQ(w[1].width, 1180);
  EXPECT_EQ(w[1].height, 720);

  a = internal("/api/internal/code", R"({"route":""})");
  ASSERT_EQ(a.status, 200) << a.body;
  std::string address(bj::parse(a.body).at("url").as_string());
  EXPECT_THAT(address, StartsWith(srv->BaseURL() + "/#c="));
  EXPECT_THAT(address, ::testing::EndsWith("&r=main"));
  // The code in it is a fresh one-time code.
  std::string code = address.substr(address.find("#c=") + 3);
  // The text after "#c=" still holds the route, so "CODE&r=main" is cut at the ampersand to leave
  // "CODE".
  code = code.substr(0, code.find('&'));
  auto x = http_request("POST", url("/api/auth/exchange"), {"Content-Type: application/json"},
                        R"({"code":")" + code + R"("})");
  EXPECT_EQ(x.status, 200) << x.body;
}

TEST_F(ApiInternalTest, AddMakesAPendingDownloadWithItsDialog) {
  auto a = internal("/api/internal/add", R"({"url":"  http://127.0.0.1:9/a.zip  "})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"ok\":true}\n");
  auto list = m->Snapshot(0).items;
  ASSERT_EQ(list.size(), 1u);
  // The address was sent with two blanks on each side and is stored without them.
  EXPECT_EQ(list[0].url, "http://127.0.0.1:9/a.zip");
  EXPECT_TRUE(list[0].pending);
  auto w = windows();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_THAT(w[0].address, HasSubstr(list[0].id));
  EXPECT_EQ(w[0].width, 620);
  EXPECT_EQ(w[0].height, 430);

  // An address of blanks and a missing one end in the same error, because the first is empty once
  // trimmed.
  for (const char* blank : {R"({"url":"   "})", R"({})"}) {
    a = internal("/api/internal/add", blank);
    EXPECT_EQ(a.status, 400) << blank;
    EXPECT_EQ(a.body, "{\"error\":\"empty address\"}\n") << blank;
  }
  a = internal("/api/internal/add", R"({"url":"not an address"})");
  EXPECT_EQ(a.status, 400) << a.body;
  // Still the one item from the first call: neither the blank nor the invalid addresses left an
  // entry.
  EXPECT_EQ(m->Snapshot(0).items.size(), 1u);

  // The shell's own call gives the same results.
  auto r = srv->PromptAdd(" \t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "empty address");
  EXPECT_TRUE(srv->PromptAdd("http://127.0.0.1:9/b.iso"));
  EXPECT_EQ(m->Snapshot(0).items.size(), 2u);
}

TEST_F(ApiInternalTest, QuitAnswersFirstAndQuitsSoonAfter) {
  auto a = internal("/api/internal/quit", std::nullopt);
  EXPECT_EQ(a.status, 200) << a.body;
  // Checked straight after the answer arrives. A handler that quit before answering could take the
  // connection down with it.
  EXPECT_EQ(quits.load(), 0) << "the quit came before the answer";
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (quits.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(quits.load(), 1);
}

TEST_F(ApiInternalTest, ClipboardCandidates) {
  clipboard(true);
  struct Case {
    std::string name;
    std::string text;
    std::string offered;
  };
  // The prefix has 17 bytes and ".zip" has 4, so 4076 letters give 4097 bytes in total and 4075
  // give 4096, the longest text accepted here.
  std::string longPath(4097 - std::string("http://h.example/").size() - 4, 'a');
  std::string fitPath(4096 - std::string("http://h.example/").size() - 4, 'a');
  const Case cases[] = {
      {"nine bytes", "http://a.b", ""},
      {"4097 bytes", "http://h.example/" + longPath + ".zip", ""},
      {"4096 bytes", "http://h.example/" + fitPath + ".zip",
       "http://h.example/" + fitPath + ".zip"},
      {"line feed inside", "http://h.example/a\n.zip", ""},
      {"words around", "get http://h.example/a.zip now", ""},
      {"extension not captured", "http://h.example/a.txt", ""},
      {"no extension", "http://h.example/download", ""},
      {"upper-case extension, blanks around", "  http://h.example/A.ZIP\n",
       "http://h.example/A.ZIP"},
      {"the same again", "http://h.example/A.ZIP", ""},
      {"another one", "http://h.example/b.iso", "http://h.example/b.iso"},
      {"the first again after another", "http://h.example/A.ZIP", "http://h.example/A.ZIP"},
  };
  // One server sees the texts in table order. A.ZIP is offered, refused when repeated, and offered
  // again once b.iso came between, so just the last offer is remembered.
  for (const auto& c : cases) {
    EXPECT_EQ(srv->ClipboardCandidate(c.text), c.offered) << c.name;
  }
  clipboard(false);
  EXPECT_EQ(srv->ClipboardCandidate("http://h.example/c.zip"), "");
  clipboard(true);
  // The text refused while the setting was off was not remembered as offered, so it is offered
  // now.
  EXPECT_EQ(srv->ClipboardCandidate("http://h.example/c.zip"), "http://h.example/c.zip");
}

// Another installed copy whose uninstaller takes the start with the system away: the uninstaller
// starts once for two quick requests, and the entry is put back once the copy is gone.
TEST_F(ApiInternalTest, RemovingAnotherCopyPutsTheStartWithTheSystemBack) {
  // With no other copy set up yet, the route reports it gone and starts nothing.
  auto gone = ui("POST", "/api/app/remove-other", std::nullopt);
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, "{\"gone\":true}\n");

  std::string dir = tmp_.file("other");
  std::filesystem::create_directories(dir);
  write_file(dir + "/qlm", "");
  std::string runs = tmp_.file("uninstall.runs");
  // The script logs its run, then deletes the autostart directory and the program file. Its 0.2 s
  // sleep leaves the second request time to arrive while the copy still exists.
  write_file(dir + "/uninstall", "#!/bin/sh\necho run >> '" + runs + "'\nsleep 0.2\nrm -rf '" +
                                     configHome() + "/autostart' '" + dir + "/qlm'\n");
  ::chmod((dir + "/uninstall").c_str(), 0700);
  env_.set("QLM_OTHER_INSTALL", dir);
  ASSERT_TRUE(plat::SetAutostart(true, "/usr/bin/true", "--minimized"));
  ASSERT_TRUE(plat::AutostartEnabled());
  srv->otherPoll = 20ms;
  srv->otherWaits = {50ms, 50ms, 50ms};

  for (int i = 0; i < 2; i++) {
    auto a = ui("POST", "/api/app/remove-other", std::nullopt);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, "{\"started\":true}\n");
  }
  auto deadline = std::chrono::steady_clock::now() + 5s;
  auto done = [&] {
    for (const auto& l : logged()) {
      if (l.find("put back after the other copy was removed") != std::string::npos) return true;
    }
    return false;
  };
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(done());
  EXPECT_TRUE(plat::AutostartEnabled());
  // Each run appends one line, so a second start would read "run\nrun\n".
  EXPECT_EQ(read_file(runs), "run\n") << "the uninstaller ran more than once";
  auto log = logged();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "the uninstaller of the other copy of QLM (" + dir + ") was started"),
            log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "the other copy of QLM is gone"), log.end());
  ASSERT_TRUE(plat::SetAutostart(false, "", ""));
}

}  // namespace
}  // namespace qlm::testing
