// The pages' routes over real TCP: the state poll and its extras, about, adding with duplicates,
// detail, the actions on one download, bulk actions, stop-all and remove-completed; the record
// of polling pages and the reactions to the manager's events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "api/server.h"
#include "support/api_fixture.h"

namespace qlm::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace bj = boost::json;

// The id is copied rather than moved because the next line derives the name from it: "x" gives
// "x.bin". The queue is always "main".
core::Event event(std::string type, std::string id, std::string action = "") {
  core::Event e;
  e.type = std::move(type);
  e.id = id;
  e.name = id + ".bin";
  e.queue = "main";
  e.action = std::move(action);
  return e;
}

class ApiHandlersTest : public ApiFixture {
 protected:
  // extra is raw JSON, one or more members without a leading comma: with "queue":"main" the body
  // becomes {"url":"...","queue":"main"}. Nothing is escaped, so the address must not contain
  // quotes. The checks are EXPECT because ASSERT can't be used in a function that returns a value;
  // a failed add gives an empty id.
  std::string add(const std::string& address, const std::string& extra = "") {
    auto a = ui("POST", "/api/downloads",
                fmt::format(R"({{"url":"{}"{}}})", address, extra.empty() ? "" : "," + extra));
    EXPECT_EQ(a.status, 200) << a.body;
    if (a.status != 200) return {};
    return std::string(bj::parse(a.body).at("download").at("id").as_string());
  }
  // The query includes its own question mark. A failed request gives a null value, which is why
  // the first caller asserts is_object before reading fields.
  bj::value state(const std::string& query = "") {
    auto a = ui("GET", "/api/state" + query, std::nullopt);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? bj::parse(a.body) : bj::value();
  }
  // Starts from the current settings, so a test changes only the field it names. ASSERT leaves
  // just this helper; the calling test carries on after a failure.
  void settings(const std::function<void(core::Settings&)>& change) {
    core::Settings s = m->PublicSettings();
    change(s);
    auto r = m->SetSettings(s);
    ASSERT_TRUE(r) << r.error().msg;
  }
  // A request with only the query filled in, handed straight to touchClient. Tests can so record a
  // polling page without a round trip over TCP.
  api::Request poll(const std::string& cid, const std::string& view, const std::string& id) {
    api::Request r;
    r.query = {{"cid", cid}, {"view", view}, {"id", id}};
    return r;
  }
};

TEST_F(ApiHandlersTest, StateFullAndChanges) {
  std::string id = add("http://127.0.0.1:9/a.bin");
  // A "since" that isn't a number counts as no revision at all and gives the full list.
  auto full = state("?since=abc&cid=c1&view=main");
  ASSERT_TRUE(full.is_object());
  EXPECT_TRUE(full.at("full").as_bool());
  ASSERT_EQ(full.at("items").as_array().size(), 1u);
  EXPECT_EQ(full.at("items").as_array()[0].at("id").as_string(), id);
  EXPECT_TRUE(full.as_object().contains("now"));
  // These keys appear only when there is something to report, so a quiet server leaves them out
  // instead of sending null or false.
  for (const char* k : {"pairing", "shutdown", "extOld", "otherCopy"}) {
    EXPECT_FALSE(full.as_object().contains(k)) << k;
  }
  int64_t now = full.at("now").as_int64();
  EXPECT_NEAR(static_cast<double>(now), static_cast<double>(util::nowMs()), 5000.0);

  // The revision from the full answer is the starting point for the later polls: with nothing
  // changed since then, the same number gives an empty list of changes.
  uint64_t rev = full.at("rev").to_number<uint64_t>();
  auto same = state(fmt::format("?since={}", rev));
  EXPECT_FALSE(same.at("full").as_bool());
  EXPECT_TRUE(same.at("items").as_array().empty());

  // A revision ahead of the manager's gives the whole list again.
  auto ahead = state(fmt::format("?since={}", rev + 1000));
  EXPECT_TRUE(ahead.at("full").as_bool());

  ASSERT_EQ(ui("POST", "/api/downloads/" + id + "/remove", R"({"deleteFile":false})").status, 200);
  // Asking from the revision before the removal gives a change set, not a full list, so the page
  // learns from "removed" which row to drop.
  auto after = state(fmt::format("?since={}", rev));
  EXPECT_FALSE(after.at("full").as_bool());
  ASSERT_TRUE(after.as_object().contains("removed"));
  EXPECT_EQ(after.at("removed").as_array()[0].as_string(), id);
}

TEST_F(ApiHandlersTest, About) {
  auto a = ui("GET", "/api/about", std::nullopt);
  ASSERT_EQ(a.status, 200);
  auto v = bj::parse(a.body).as_object();
  EXPECT_EQ(v.at("name").as_string(), "Quillmere");
  // Name and version are compared as literals, so a new version number has to be entered here too.
  EXPECT_EQ(v.at("version").as_string(), "1.0.3");
  EXPECT_EQ(v.at("dataDir").as_string(), m->DataDir());
  EXPECT_EQ(v.at("port").as_int64(), srv->Port());
  EXPECT_EQ(v.at("sep").as_string(), "/");
  // These values depend on the machine and the setup, so only their presence is checked.
  for (const char* k : {"os", "arch", "exe", "extDir", "sysLang", "langChosen"}) {
    EXPECT_TRUE(v.contains(k)) << k;
  }
}

TEST_F(ApiHandlersTest, AddReportsDuplicatesInListOrder) {
  std::string first = add("http://127.0.0.1:9/same.bin");
  std::string second = add("http://127.0.0.1:9/same.bin");
  // The key is in capitals and the address is padded with blanks; both are accepted, and the
  // trimmed address matches the two earlier ones. A duplicate is reported but not refused: a third
  // download is created, and the list holds the older ids in the order they were added, without
  // the new one.
  auto a = ui("POST", "/api/downloads", R"({"URL":"  http://127.0.0.1:9/same.bin "})");
  ASSERT_EQ(a.status, 200) << a.body;
  auto v = bj::parse(a.body);
  std::string third(v.at("download").at("id").as_string());
  EXPECT_NE(third, first);
  EXPECT_EQ(bj::serialize(v.at("duplicates")), fmt::format(R"(["{}","{}"])", first, second));

  a = ui("POST", "/api/downloads", R"({"url":"http://127.0.0.1:9/other.bin"})");
  EXPECT_EQ(bj::serialize(bj::parse(a.body).at("duplicates")), "[]");

  a = ui("POST", "/api/downloads", R"({"url":"not an address"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, R"({"error":"the address is not valid"})"
                    "\n");
  a = ui("POST", "/api/downloads", R"({"url":5})");
  EXPECT_EQ(a.status, 400);
  // The rest of the message comes from reading the wrongly typed field, so only its beginning is
  // fixed.
  EXPECT_THAT(a.body, StartsWith(R"({"error":"invalid request: )"));
}

struct ActionCase {
  std::string name;
  std::string path;  // $ID replaced
  // In the table {} means that no body is sent at all, which differs from the R"({})" of "confirm
  // unknown", an empty JSON object.
  std::optional<std::string> body;
  long status;
  std::string json;  // exact; "" to skip
};

TEST_F(ApiHandlersTest, ActionsOnOneDownload) {
  std::string id = add("http://127.0.0.1:9/file.bin");
  // The cases run in order on one download, and the steps after the loop still need it. The last
  // case must therefore be refused without removing anything: "deleteFile" has to be a boolean,
  // and a string gives 400.
  std::vector<ActionCase> cases = {
      {"unknown action", "/api/downloads/$ID/explode", {}, 404, R"({"error":"unknown action"})"},
      {"pause unknown id", "/api/downloads/nope/pause", {}, 404, R"({"error":"not found"})"},
      {"open unfinished",
       "/api/downloads/$ID/open",
       {},
       400,
       R"({"error":"the download is not complete yet"})"},
      {"open unknown", "/api/downloads/nope/open", {}, 404, R"({"error":"not found"})"},
      {"reveal unknown", "/api/downloads/nope/reveal", {}, 404, R"({"error":"not found"})"},
      {"update unknown", "/api/downloads/nope/update", R"({"desc":"x"})", 404,
       R"({"error":"not found"})"},
      {"confirm unknown", "/api/downloads/nope/confirm", R"({})", 404, R"({"error":"not found"})"},
      {"pause", "/api/downloads/$ID/pause", {}, 200, R"({"ok":true})"},
      {"remove bad body", "/api/downloads/$ID/remove", R"({"deleteFile":"yes"})", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.path;
    // Swaps the three characters of $ID for the real id, known only at run time; paths with "nope"
    // have no such mark and stay as they are.
    if (auto p = path.find("$ID"); p != std::string::npos) path.replace(p, 3, id);
    auto a = ui("POST", path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.json.empty()) {
      EXPECT_EQ(a.body, c.json + "\n");
    }
  }
  // update answers the changed view.
  auto a = ui("POST", "/api/downloads/" + id + "/update", R"({"desc":"a <note>"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_THAT(a.body, HasSubstr(R"("desc":"a \u003cnote\u003e")"));
  EXPECT_EQ(bj::parse(a.body).at("id").as_string(), id);

  // detail of a known and an unknown download
  a = ui("GET", "/api/downloads/" + id + "?cid=d1&view=dlg&id=" + id, std::nullopt);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(bj::parse(a.body).as_object().contains("segs"));
  // The detail request carried cid, view and id, so it also counted as a poll from this download's
  // dialog.
  EXPECT_TRUE(srv->dialogAlive(id));
  a = ui("GET", "/api/downloads/nope", std::nullopt);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, R"({"error":"not found"})"
                    "\n");

  // A finished download whose file went away.
  m->update(*m->get(id), [](core::Item& i) { i.d.status = core::status::completed; });
  a = ui("POST", "/api/downloads/" + id + "/open", std::nullopt);
  EXPECT_EQ(a.status, 410);
  EXPECT_EQ(a.body, "{\"error\":\"the file is no longer there (moved or deleted)\"}\n");

  // The file is already missing, and removing the download along with it must succeed all the
  // same.
  a = ui("POST", "/api/downloads/" + id + "/remove", R"({"deleteFile":true})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(ui("GET", "/api/downloads/" + id, std::nullopt).status, 404);
}

TEST_F(ApiHandlersTest, Bulk) {
  std::string a1 = add("http://127.0.0.1:9/1.bin");
  std::string a2 = add("http://127.0.0.1:9/2.bin");
  struct BulkCase {
    std::string body;
    long status;
    std::string json;
  };
  std::string many = "[";
  // 20001 ids, none of which exist. The request is refused as a whole because of its size, instead
  // of reporting 20001 failures.
  for (int i = 0; i < 20001; i++) many += (i ? ",\"x\"" : "\"x\"");
  many += "]";
  // An empty list is answered before the action is looked at, so "explode" passes there but gives
  // 400 once there is an id. A partial failure is still status 200, with the counts and an error
  // text: two paused, "nope" failed. The removal of the second download comes last because the
  // earlier cases use it.
  std::vector<BulkCase> cases = {
      {R"({"ids":[],"action":"explode"})", 200, R"({"done":0,"failed":0,"error":""})"},
      {fmt::format(R"({{"ids":["{}"],"action":"explode"}})", a1), 400,
       R"({"error":"unknown action"})"},
      {fmt::format(R"({{"ids":["{}","nope","{}"],"action":"pause"}})", a1, a2), 200,
       R"({"done":2,"failed":1,"error":"download not found"})"},
      {R"({"ids":)" + many + R"(,"action":"pause"})", 400, R"({"error":"too many items"})"},
      {fmt::format(R"({{"ids":["{}"],"action":"queue","queue":"main"}})", a2), 200,
       R"({"done":1,"failed":0,"error":""})"},
      {fmt::format(R"({{"ids":["{}"],"action":"remove","deleteFile":true}})", a2), 200,
       R"({"done":1,"failed":0,"error":""})"},
  };
  for (const auto& c : cases) {
    // Shortened because the case with 20001 ids is about 80000 characters long.
    SCOPED_TRACE(c.body.substr(0, 80));
    auto a = ui("POST", "/api/bulk", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.body, c.json + "\n");
  }
  auto g = m->Get(a2);
  EXPECT_FALSE(g);
  EXPECT_EQ(ui("POST", "/api/stop-all", std::nullopt).body, R"({"ok":true})"
                                                            "\n");
  EXPECT_EQ(ui("POST", "/api/remove-completed", R"({"deleteFiles":false})").body, R"({"removed":0})"
                                                                                  "\n");
}

// ---- Polling pages ------------------------------------------------------------------------

TEST_F(ApiHandlersTest, ClientRecords) {
  // A client id of 65 characters is ignored and leaves no record; 64 is accepted.
  srv->touchClient(poll(std::string(65, 'c'), "main", ""));
  EXPECT_FALSE(srv->uiAlive());
  srv->touchClient(poll(std::string(64, 'c'), "main", ""));
  EXPECT_TRUE(srv->uiAlive());
  // Exactly five seconds of silence is already enough for the main window to count as gone.
  advance(5s);
  EXPECT_FALSE(srv->uiAlive());

  // 201 fresh clients: none dropped.
  advance(100s);
  srv->touchClient(poll("old", "dlg", "d-old"));
  advance(61s);
  for (int i = 0; i < 200; i++)
    srv->touchClient(poll(fmt::format("c{}", i), "dlg", "d" + std::to_string(i)));
  // 202 records were asked for; the one silent for over 60 s is the one dropped.
  srv->touchClient(poll("new", "dlg", "d-new"));
  // Moves the clock back to one second after "old" polled. Its dialog would count as alive at that
  // moment if the record still existed, so a false answer means that it was dropped and not merely
  // silent.
  advance(-60s);
  EXPECT_FALSE(srv->dialogAlive("d-old"));
  advance(60s);
  EXPECT_TRUE(srv->dialogAlive("d0"));
  EXPECT_TRUE(srv->dialogAlive("d-new"));
}

TEST_F(ApiHandlersTest, CompletionDialogRules) {
  std::string id = add("http://127.0.0.1:9/done.bin", R"("queue":"main")");
  core::Event done = event(core::event::completed, id);
  // Off by default.
  settings([](core::Settings& s) { s.completeDialog = false; });
  srv->onEvent(done);
  EXPECT_TRUE(windows().empty());

  settings([](core::Settings& s) { s.completeDialog = true; });
  srv->onEvent(done);
  ASSERT_EQ(windows().size(), 1u);
  // The page's route, dlg/done/ and the id, travels as a query value, so its slashes appear as
  // %2F.
  EXPECT_THAT(windows()[0].address, HasSubstr("&r=dlg%2Fdone%2F" + id));
  EXPECT_EQ(windows()[0].width, 560);
  EXPECT_EQ(windows()[0].height, 330);

  // The main window polls: no dialog.
  srv->touchClient(poll("main1", "main", ""));
  srv->onEvent(done);
  EXPECT_EQ(windows().size(), 1u);
  // Lets the main window's poll go stale, so that the next check depends on the dialog's poll
  // alone. The same step further down does this for the dialog before the queue is tested.
  advance(6s);
  // The download's own dialog polls: no dialog.
  srv->touchClient(poll("dlg1", "dlg", id));
  srv->onEvent(done);
  EXPECT_EQ(windows().size(), 1u);
  advance(6s);
  // Its queue runs: no dialog.
  ASSERT_TRUE(m->StartQueue("main"));
  EXPECT_TRUE(srv->queueRunningFor(id));
  srv->onEvent(done);
  EXPECT_EQ(windows().size(), 1u);
  m->StopQueue("main");
  EXPECT_FALSE(srv->queueRunningFor(id));
  EXPECT_FALSE(srv->queueRunningFor("nope"));
  // The same event now opens a second window. Nothing but the queue has changed since the last
  // try, so the running queue was what held the dialog back.
  srv->onEvent(done);
  EXPECT_EQ(windows().size(), 2u);
}

TEST_F(ApiHandlersTest, QueueExitQuits) {
  srv->onEvent(event(core::event::queueDone, "", "exit"));
  // The quit may arrive after onEvent has returned, so the test waits for it, up to three seconds,
  // and then wants exactly one.
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (quits == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(quits, 1);
  // An action the server doesn't know must not lead to a shutdown request.
  srv->onEvent(event(core::event::queueDone, "", "other"));
  EXPECT_EQ(shutdownAsked, 0);
}

TEST_F(ApiHandlersTest, ShutdownCountdown) {
  core::Event ev = event(core::event::queueDone, "", "shutdown");
  // The system refuses first: the 60-second shutdown was asked for, but the refusal is only
  // logged. No countdown may be shown and no window opened for a shutdown that isn't coming.
  shutdownFails = true;
  srv->onEvent(ev);
  EXPECT_EQ(shutdownAsked, 60);
  EXPECT_THAT(logged(), ::testing::Contains("shutdown: shutdown refused by test"));
  EXPECT_FALSE(state().as_object().contains("shutdown"));
  EXPECT_TRUE(windows().empty());

  shutdownFails = false;
  srv->onEvent(ev);
  auto st = state();
  ASSERT_TRUE(st.as_object().contains("shutdown"));
  // Whole seconds left, rounded down: a few milliseconds into the 60 seconds, 59.99 shows as 59.
  // The lower bound of 58 leaves room for a slow run.
  EXPECT_GE(st.at("shutdown").as_int64(), 58);
  EXPECT_LE(st.at("shutdown").as_int64(), 59);
  // Nobody watched: the main window opens for the countdown.
  ASSERT_EQ(windows().size(), 1u);
  EXPECT_THAT(windows()[0].address, ::testing::EndsWith("&r=main"));

  // Half a second before: no countdown, and it stays gone.
  advance(59500ms);
  EXPECT_FALSE(state().as_object().contains("shutdown"));
  // Going back 30 seconds would put about half a minute on the countdown again if the time were
  // still stored. That it stays absent shows the late poll cleared it, as the empty shutdownAt
  // confirms.
  advance(-30s);
  EXPECT_FALSE(state().as_object().contains("shutdown"));
  EXPECT_FALSE(srv->shutdownAt());

  // A countdown that has run out doesn't block a new one.
  srv->onEvent(ev);
  EXPECT_TRUE(srv->shutdownAt());
  EXPECT_EQ(ui("POST", "/api/shutdown/cancel", std::nullopt).body, R"({"ok":true})"
                                                                   "\n");
  // One abort in the whole test: it comes from this cancel, and the countdown that ran out above
  // didn't cause any.
  EXPECT_EQ(aborts, 1);
  EXPECT_FALSE(state().as_object().contains("shutdown"));
}

class NoWindowsTest : public ApiHandlersTest {
  void adjust(api::Options& o) override { o.noWindows = true; }
};

TEST_F(NoWindowsTest, NoWindowIsOpened) {
  // With the dialog switched on and no page polling, neither the setting nor a watching page
  // explains the absence of windows. OpenMain and ShowMain, which ask for a window directly, must
  // respect the option too.
  settings([](core::Settings& s) { s.completeDialog = true; });
  srv->onEvent(event(core::event::completed, "x"));
  srv->OpenMain();
  srv->ShowMain();
  EXPECT_TRUE(windows().empty());
}

}  // namespace
}  // namespace qlm::testing
