// Runs and the operations on one download, driven through scripted runners.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "core/manager.h"
#include "support/manager_fixture.h"

namespace qlm::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qlm::testing::eventually;
using qlm::testing::file_exists;
using qlm::testing::read_file;
using qlm::testing::req;
using qlm::testing::Script;
using qlm::testing::write_file;

// These tests drive a manager through runners whose outcome the test scripts, so a run ends only
// when the test lets it. The usual path is to add a download, force its stored state through
// update where needed, start it, release the last runner, poll until the download no longer runs,
// and then read the record with copyOf. Later tests check settings, extension tokens, pending
// downloads and the periodic passes, and the last ones use the rate limiter and speed meter
// without a manager.
class RunTest : public qlm::testing::ManagerFixture {
 protected:
  // A missing ID reads as "gone", so a table can expect a removal in the same column as a stored
  // status.
  std::string status_of(const std::shared_ptr<Manager>& m, const std::string& id) {
    auto it = m->get(id);
    if (!it) return "gone";
    return m->copyOf(*it).status;
  }
  // Adds a queued download and moves it into the wanted stored status.
  std::string add_in(const std::shared_ptr<Manager>& m, const std::string& st,
                     const std::string& name = "f.bin") {
    auto v = m->Add(req("https://h.test/" + name));
    EXPECT_TRUE(v);
    auto it = m->get(v->id);
    // The status is written straight into the record, so a test can begin from completed or error
    // without playing a run that ends that way.
    m->update(*it, [&](Item& i) {
      i.d.status = st;
      // The retry lies an hour ahead (3600000 ms), so the retry pass does not start the failed
      // download by itself while a test works with it.
      if (st == status::error) i.d.retryAt = nowMs() + 3600000;
    });
    return v->id;
  }
};

TEST_F(RunTest, OperationsByStatus) {
  // A row gives the state before, the operation, the status expected right after it and the
  // refusal text. An empty error means the operation must succeed; a refused one must leave the
  // status as it was.
  struct Case {
    std::string from;  // "running" starts a scripted run first
    std::string op;
    std::string to;
    std::string error;
  };
  const Case cases[] = {
      {"paused", "start", "connecting", ""},
      {"queued", "start", "connecting", ""},
      {"error", "start", "connecting", ""},
      {"completed", "start", "completed", "this download is already complete"},
      {"running", "start", "connecting", ""},
      {"queued", "pause", "paused", ""},
      {"error", "pause", "paused", ""},
      {"paused", "pause", "paused", ""},
      {"completed", "pause", "completed", ""},
      {"running", "pause", "paused", ""},
      {"error", "restart", "connecting", ""},
      {"completed", "restart", "connecting", ""},
      {"running", "restart", "connecting", ""},
      {"paused", "remove", "gone", ""},
      {"running", "remove", "gone", ""},
      {"completed", "remove", "gone", ""},
  };
  auto m = open_scripted();
  for (const auto& c : cases) {
    std::string id = add_in(m, c.from == "running" ? "paused" : c.from);
    // Running is not a stored status, so the download is added paused and then started. Waiting
    // for the runner makes the operation meet a run that is really going.
    if (c.from == "running") {
      ASSERT_TRUE(m->Start(id));
      ASSERT_TRUE(runners_.last()->wait_started(10s));
    }
    Result<> r;
    if (c.op == "start") r = m->Start(id);
    if (c.op == "pause") r = m->Pause(id);
    if (c.op == "restart") r = m->Restart(id);
    if (c.op == "remove") r = m->Remove(id, false);
    std::string label = c.from + " " + c.op;
    if (c.error.empty()) {
      EXPECT_TRUE(r) << label << ": " << (r ? "" : r.error().msg);
    } else {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error().msg, c.error) << label;
    }
    // The status is read once, with no polling: each operation must have settled the record by the
    // time it returns.
    EXPECT_EQ(status_of(m, id), c.to) << label;
    if (c.op == "pause" && c.from == "error") {
      EXPECT_EQ(m->copyOf(*m->get(id)).retryAt, 0) << "a paused download keeps no retry";
    }
  }
  // A running download that is started again keeps its one runner.
  std::string id = add_in(m, "paused", "again.bin");
  ASSERT_TRUE(m->Start(id));
  // Both starts succeed, so their results cannot tell one runner from two. The number of runners
  // made before and after the second start does.
  size_t made = runners_.made().size();
  ASSERT_TRUE(m->Start(id));
  EXPECT_EQ(runners_.made().size(), made);

  for (const char* op : {"start", "pause", "restart", "remove"}) {
    Result<> r;
    if (std::string(op) == "start") r = m->Start("nope");
    if (std::string(op) == "pause") r = m->Pause("nope");
    if (std::string(op) == "restart") r = m->Restart("nope");
    if (std::string(op) == "remove") r = m->Remove("nope", true);
    ASSERT_FALSE(r) << op;
    EXPECT_EQ(r.error().msg, "download not found") << op;
  }
}

TEST_F(RunTest, RestartClearsProgressAndKeepsTheUsersChecksum) {
  auto m = open_scripted();
  AddRequest r = req("https://h.test/iso.iso");
  r.checksum = std::string(64, 'a');
  auto v = m->Add(r);
  auto it = m->get(v->id);
  write_file(it->d.partPath, "old part");
  // Each field that is checked below first gets a value other than its cleared one, so the checks
  // cannot pass on a record that was never filled. The size goes back to -1, which stands for not
  // known, and not to 0.
  m->update(*it, [](Item& i) {
    i.d.status = status::error;
    i.d.done = 500;
    i.d.size = 1000;
    i.d.segments = {{0, 1000, 500}};
    i.d.etag = "\"x\"";
    i.d.retries = 5;
    i.d.err = "boom";
    i.d.checksum->actual = "bb";
    i.d.checksum->ok = true;
  });
  ASSERT_TRUE(m->Restart(v->id));
  Download d = m->copyOf(*it);
  EXPECT_EQ(d.done, 0);
  EXPECT_EQ(d.size, -1);
  EXPECT_TRUE(d.segments.empty());
  EXPECT_EQ(d.etag, "");
  EXPECT_EQ(d.retries, 0);
  EXPECT_EQ(d.err, "");
  ASSERT_TRUE(d.checksum);
  EXPECT_EQ(d.checksum->actual, "");
  EXPECT_FALSE(d.checksum->ok);
  EXPECT_FALSE(file_exists(v->path + ".qlmpart"));

  // A checksum announced by the server is dropped.
  m->update(*it, [](Item& i) { i.d.checksum->isAuto = true; });
  // The first restart also started a run. It is ended here, so the second restart begins from a
  // download that is at rest.
  runners_.last()->release();
  ASSERT_TRUE(eventually([&] { return !running(m, v->id); }));
  ASSERT_TRUE(m->Restart(v->id));
  EXPECT_FALSE(m->copyOf(*it).checksum);
}

// A restarted completed download may overwrite its own finished file only: a file of the
// user's under the name the server now gives stays untouched.
TEST_F(RunTest, ARestartedDownloadNeverTakesAnotherFilesName) {
  auto m = open_scripted();
  auto v = m->Add(req("https://h.test/report.pdf"));
  auto it = m->get(v->id);
  // The finished file and the completed status are both made by hand, because a scripted run
  // leaves no file of its own to protect.
  write_file(v->path, "finished report");
  m->update(*it, [](Item& i) { i.d.status = status::completed; });
  write_file(downloads() + "/Documents/renamed.pdf", "the user's own file");

  // The script plays a server that gives another name once the run has begun. placeLocked has to
  // find renamed.pdf taken on disk and number the new name, which gives "renamed (1).pdf".
  runners_.set_script([](const Item&) {
    Script s;
    s.atStart = [](Manager& m, Item& i) {
      m.update(i, [&](Item& x) {
        x.d.fileName = "renamed.pdf";
        m.placeLocked(x);
      });
    };
    return s;
  });
  ASSERT_TRUE(m->Restart(v->id));
  ASSERT_TRUE(runners_.last()->wait_started(10s));
  Download d = m->copyOf(*it);
  EXPECT_EQ(d.fileName, "renamed (1).pdf");
  EXPECT_EQ(read_file(downloads() + "/Documents/renamed.pdf"), "the user's own file");

  // Its own finished path stays free for it.
  runners_.set_script([](const Item&) { return Script{}; });
  runners_.last()->release();
  ASSERT_TRUE(eventually([&] { return !running(m, v->id); }));
  m->update(*it, [](Item& i) {
    i.d.status = status::completed;
    i.d.fileName = "report.pdf";
  });
  ASSERT_TRUE(m->Restart(v->id));
  EXPECT_EQ(m->copyOf(*it).fileName, "report.pdf");
  EXPECT_EQ(m->copyOf(*it).partPath, v->path + ".qlmpart");
}

TEST_F(RunTest, RemoveDeletesOnlyWhatTheDownloadOwns) {
  auto m = open_scripted();
  // Running, without the flag: the part file goes anyway.
  auto a = m->Add(req("https://h.test/a.bin"));
  write_file(a->path + ".qlmpart", "part");
  // Start comes first so that Remove has to deal with a run as well as with the part file.
  ASSERT_TRUE(m->Start(a->id));
  ASSERT_TRUE(m->Remove(a->id, false));
  EXPECT_FALSE(file_exists(a->path + ".qlmpart"));

  // Completed: kept without the flag, deleted with it.
  std::string b = add_in(m, status::completed, "b.bin");
  std::string bpath = m->copyOf(*m->get(b)).dir + "/b.bin";
  write_file(bpath, "done");
  ASSERT_TRUE(m->Remove(b, false));
  EXPECT_TRUE(file_exists(bpath));
  std::string c = add_in(m, status::completed, "c.bin");
  std::string cpath = m->copyOf(*m->get(c)).dir + "/c.bin";
  write_file(cpath, "done");
  ASSERT_TRUE(m->Remove(c, true));
  EXPECT_FALSE(file_exists(cpath));

  // Two downloads owning one finished path: removing one with its file keeps the other's.
  std::string d1 = add_in(m, status::completed, "shared.bin");
  std::string d2 = add_in(m, status::completed, "shared.bin");
  std::string spath = m->copyOf(*m->get(d1)).dir + "/shared.bin";
  // The file is written only after both adds, so both records get the same name. This checks that
  // premise; with two different paths the rest of the case would prove nothing.
  ASSERT_EQ(m->copyOf(*m->get(d2)).dir + "/" + m->copyOf(*m->get(d2)).fileName, spath);
  write_file(spath, "still needed");
  ASSERT_TRUE(m->Remove(d1, true));
  EXPECT_EQ(read_file(spath), "still needed");
  ASSERT_TRUE(m->Remove(d2, true));
  EXPECT_FALSE(file_exists(spath));

  // A stream download's working folder goes with it.
  AddRequest h = req("https://h.test/live/index.m3u8");
  h.kind = "hls";
  auto hv = m->Add(h);
  // The folder is the part path with ".d" added. It is worked out before the removal, since the
  // record cannot be read afterwards, and a file is placed in a subfolder to show that the whole
  // tree goes.
  std::string work = m->copyOf(*m->get(hv->id)).partPath + ".d";
  write_file(work + "/v/00001.ts", "piece");
  ASSERT_TRUE(m->Remove(hv->id, false));
  EXPECT_FALSE(fs::exists(work));
}

TEST_F(RunTest, TombsAndRemoveCompleted) {
  auto m = open_scripted();
  std::vector<std::string> ids;
  for (int i = 0; i < 2001; ++i) ids.push_back(add_in(m, status::paused, "t" + std::to_string(i)));
  for (const auto& id : ids) ASSERT_TRUE(m->Remove(id, false));
  auto tombs = m->tombs();
  // After 2001 removals the list holds the newest 1500, oldest first. The first 2001 - 1500 = 501
  // entries (0 to 500) are gone, so the front is ids[501].
  ASSERT_EQ(tombs.size(), 1500u);
  EXPECT_EQ(tombs.back().first, ids.back());
  EXPECT_EQ(tombs.front().first, ids[501]);

  std::string done1 = add_in(m, status::completed, "c1");
  std::string done2 = add_in(m, status::completed, "c2");
  std::string pend = add_in(m, status::completed, "c3");
  // All three are completed, but the pending one is still awaiting its user, so RemoveCompleted
  // counts and removes only the other two.
  m->update(*m->get(pend), [](Item& i) { i.d.pending = true; });
  EXPECT_EQ(m->RemoveCompleted(false), 2);
  EXPECT_TRUE(m->get(pend));
  EXPECT_FALSE(m->get(done1));
  EXPECT_FALSE(m->get(done2));
}

TEST_F(RunTest, TwoRemovesOfOneDownloadAreSafe) {
  auto m = open_scripted();
  auto v = m->Add(req("https://h.test/x.bin"));
  ASSERT_TRUE(m->Start(v->id));
  ASSERT_TRUE(runners_.last()->wait_started(10s));
  // Each thread writes only its own result, and both are read after the joins, so they need no
  // lock.
  Result<> r1, r2;
  std::jthread t1([&] { r1 = m->Remove(v->id, true); });
  std::jthread t2([&] { r2 = m->Remove(v->id, true); });
  t1.join();
  t2.join();
  // Either thread may win the race. The loser may only report that the download is not found, and
  // the single tomb below shows that the removal was recorded once.
  EXPECT_TRUE(r1 || r2);
  for (auto* r : {&r1, &r2}) {
    if (!*r) {
      EXPECT_EQ(r->error().msg, "download not found");
    }
  }
  EXPECT_EQ(m->tombs().size(), 1u);
}

TEST_F(RunTest, EachListenerGetsEachEventOnce) {
  auto m = open_scripted();
  std::mutex mu;
  // A multiset keeps repeats, so an event delivered twice shows up as an extra entry; a plain set
  // would swallow it. The mutex guards both, as the listeners may be called from other threads
  // than the test's.
  std::multiset<std::string> a, b;
  m->Listen([&](const Event& e) {
    std::lock_guard lock(mu);
    a.insert(e.type + ":" + e.id);
  });
  m->Listen([&](const Event& e) {
    std::lock_guard lock(mu);
    b.insert(e.type + ":" + e.id);
  });
  runners_.set_script([](const Item&) {
    Script s;
    s.ok = true;
    return s;
  });
  std::set<std::string> want;
  for (int i = 0; i < 10; ++i) {
    auto v = m->Add(req("https://h.test/e" + std::to_string(i)));
    want.insert("added:" + v->id);
    ASSERT_TRUE(m->Start(v->id));
    runners_.last()->release();
    want.insert("completed:" + v->id);
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return a.size() >= want.size() && b.size() >= want.size();
  }));
  // The wait above ends as soon as enough events have come. This pause gives a late duplicate time
  // to arrive before the exact comparison.
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(mu);
  // Equality also rules out other event types: each of these downloads sends "added" and
  // "completed" and nothing else.
  EXPECT_EQ(a, std::multiset<std::string>(want.begin(), want.end()));
  EXPECT_EQ(b, a);
}

// ---- The end of a run ------------------------------------------------------------------------

TEST_F(RunTest, TheEndOfARunFollowsTheRetryPolicy) {
  struct Case {
    const char* name;
    bool fatal;
    bool autoRetry;
    std::string intent;  // how the run was stopped before it reported, if at all
    int64_t retriesBefore;
    bool grew;  // the record's done grew during the run
    bool queueRunning;
    std::string status;
    int64_t retriesAfter;
    int64_t delayMs;  // retryAt (or notBefore in a running queue) minus the end; 0 for none
    bool failedEvent;
  };
  // The delay follows the new count: 10 s, 20 s and 45 s for the first three, 120 s for the sixth
  // and 300 s for the seventh. With 6 before, a run that grew falls back to 1 and 10 s. At 200 the
  // count stays and no retry is set.
  const Case cases[] = {
      {"first failure", false, true, "", 0, false, false, "error", 1, 10000, false},
      {"second", false, true, "", 1, false, false, "error", 2, 20000, false},
      {"third", false, true, "", 2, false, false, "error", 3, 45000, false},
      {"sixth", false, true, "", 5, false, false, "error", 6, 120000, false},
      {"seventh", false, true, "", 6, false, false, "error", 7, 300000, false},
      {"progress resets", false, true, "", 6, true, false, "error", 1, 10000, false},
      {"at the limit", false, true, "", 200, false, false, "error", 200, 0, true},
      {"fatal", true, true, "", 0, false, false, "error", 0, 0, true},
      {"auto retry off", false, false, "", 0, false, false, "error", 0, 0, true},
      {"in a running queue", false, true, "", 0, false, true, "queued", 1, 10000, false},
  };
  auto m = open_scripted();
  for (const auto& c : cases) {
    auto s = m->settings();
    // Published settings are never edited in place: a copy is changed and handed to SetSettings.
    Settings next = *s;
    next.autoRetry = c.autoRetry;
    ASSERT_TRUE(m->SetSettings(next));
    {
      // The queue state is shared with the manager's own threads, so it is changed under the
      // manager's mutex. The block ends the lock before the calls below go back into the manager.
      std::lock_guard lock(m->mu);
      m->qstate["main"].running = c.queueRunning;
    }
    std::string id = add_in(m, status::paused, std::string(c.name) + ".bin");
    auto it = m->get(id);
    m->update(*it, [&](Item& i) { i.d.retries = c.retriesBefore; });
    runners_.set_script([&](const Item&) {
      Script sc;
      util::Error e = errf(code::network, c.fatal, "the connection was lost");
      sc.failure = e;
      sc.progressed = true;  // the report says data came; only real growth counts
      // The record's done starts at 0, so ending at 4096 is real growth. It clears the earlier
      // count, and the failure itself then makes it 1.
      if (c.grew) sc.doneAtEnd = 4096;
      return sc;
    });
    std::atomic<int> failed{0};
    ASSERT_TRUE(m->Start(id));
    // Start by hand resets the count; put the case's count back while the run goes.
    m->update(*it, [&](Item& i) { i.d.retries = c.retriesBefore; });
    // The run ends somewhere between t0 and t1, so its retry time must lie between t0 + delay and
    // t1 + delay. The check needs no guessed tolerance for a slow machine.
    int64_t t0 = nowMs();
    runners_.last()->release();
    ASSERT_TRUE(eventually([&] { return !running(m, id); })) << c.name;
    int64_t t1 = nowMs();
    Download d = m->copyOf(*it);
    EXPECT_EQ(d.status, c.status) << c.name;
    EXPECT_EQ(d.retries, c.retriesAfter) << c.name;
    EXPECT_EQ(d.err, "the connection was lost") << c.name;
    EXPECT_EQ(d.errCode, "network") << c.name;
    // In a running queue the download goes back to queued and its wait is kept in notBefore;
    // outside one it stays in error and the wait is kept in retryAt. Only one of them carries the
    // time, so retryAt must be 0 in the queue case.
    int64_t at = c.queueRunning ? d.notBefore : d.retryAt;
    if (c.delayMs == 0) {
      EXPECT_EQ(d.retryAt, 0) << c.name;
    } else {
      EXPECT_GE(at, t0 + c.delayMs) << c.name;
      EXPECT_LE(at, t1 + c.delayMs) << c.name;
    }
    if (c.queueRunning) {
      EXPECT_EQ(d.retryAt, 0) << c.name;
    }
    (void)failed;
  }
}

TEST_F(RunTest, StopsEndPausedAndShutdownMarksForResume) {
  auto m = open_scripted();
  // A loopback address with nothing listening: the real engine of the resumed run fails at once.
  auto v = m->Add(req("http://127.0.0.1:9/p.bin"));
  ASSERT_TRUE(m->Start(v->id));
  ASSERT_TRUE(m->Pause(v->id));
  Download d = m->copyOf(*m->get(v->id));
  EXPECT_EQ(d.status, "paused");
  // A pause by the user clears wasActive, so the next start of the program leaves the download
  // alone. Only a run cut off by closing keeps the mark.
  EXPECT_FALSE(d.wasActive);

  // Closing the manager stops the run with the shutdown intent: it resumes at the next start.
  ASSERT_TRUE(m->Start(v->id));
  ASSERT_TRUE(runners_.last()->wait_started(10s));
  // The first manager must be closed before the next one opens, since closing is what stops the
  // run and leaves the record that the second manager loads.
  close(m);
  auto m2 = open_scripted();
  Download back = m2->records().at(0);
  EXPECT_EQ(back.status, "paused");
  EXPECT_TRUE(back.wasActive);
  close(m2);
  auto m3 = open({}, /*resume=*/true);
  m3->setRunnerFactory(runners_.factory());
  // The resume thread may have started before the factory was set; the engine stand-in ends
  // the run either way, so only the fact that it was started again matters.
  ASSERT_TRUE(eventually([&] {
    Download r = m3->records().at(0);
    // A later lastTry than the one loaded proves a new attempt, and the cleared wasActive shows
    // that the attempt is over or was not cut off by a shutdown.
    return !r.wasActive && r.lastTry > back.lastTry;
  }));
}

TEST_F(RunTest, CompletionSettlesSizeAndSpeed) {
  auto m = open_scripted();
  std::atomic<int> completed{0};
  m->Listen([&](const Event& e) {
    if (e.type == "completed") ++completed;
  });
  runners_.set_script([](const Item&) {
    Script s;
    s.ok = true;
    s.doneAtEnd = 777;
    return s;
  });
  auto v = m->Add(req("https://h.test/c.bin"));
  ASSERT_TRUE(m->Start(v->id));
  // The run has to last a measurable time: activeMs must be above 0 here, and it is the divisor of
  // the average speed below.
  std::this_thread::sleep_for(20ms);
  runners_.last()->release();
  ASSERT_TRUE(eventually([&] { return status_of(m, v->id) == "completed"; }));
  Download d = m->copyOf(*m->get(v->id));
  EXPECT_EQ(d.size, 777);  // the size was never learned
  EXPECT_EQ(d.done, 777);
  EXPECT_EQ(d.partPath, "");
  EXPECT_GT(d.finished, 0);
  EXPECT_GT(d.activeMs, 0);
  // The average is in whole bytes per second over the active time. A run of 21 ms gives 777 * 1000
  // / 21 = 37000.
  EXPECT_EQ(d.avgSpeed, d.size * 1000 / d.activeMs);
  ASSERT_TRUE(eventually([&] { return completed.load() == 1; }));

  // A pending download completes without an event.
  AddRequest p = req("https://h.test/pending.bin");
  p.pending = true;
  auto pv = m->Add(p);
  // Nobody calls Start for this one: adding a pending download already starts its run, so the last
  // runner made is its own.
  runners_.last()->release();
  ASSERT_TRUE(eventually([&] { return status_of(m, pv->id) == "completed"; }));
  // That an event does not come can only be shown by waiting a while; the count must still be the
  // 1 from the first download.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(completed.load(), 1);
}

TEST_F(RunTest, AKindSwitchRenamesAndRestarts) {
  struct Case {
    std::string url, fileName, title;
    bool locked;
    std::string want;
  };
  // For the new name a title wins over the name in the address, then the address's name gets the
  // ending mp4, so clip.bin becomes clip.mp4. An address whose last part has no ending gives the
  // host and "video.mp4". A file name given by the user stays as it is, ending included.
  const Case cases[] = {
      {"https://h.test/video.mp4", "", "Big Match", false, "Big Match.mp4"},
      {"https://h.test/clip.bin", "", "", false, "clip.mp4"},
      {"https://h.test/clip.bin", "mine.bin", "", true, "mine.bin"},
      {"https://h.test/index", "", "", false, "h.test video.mp4"},
  };
  auto m = open_scripted();
  for (const auto& c : cases) {
    runners_.set_script([](const Item& i) {
      Script s;
      // Only a run of the first kind asks for the switch. Without this test the restarted run
      // would ask again and the download would never settle.
      if (i.d.kind == "http") s.nextKind = "hls";
      return s;
    });
    AddRequest r = req(c.url);
    r.fileName = c.fileName;
    r.title = c.title;
    auto v = m->Add(r);
    // Two more runners are awaited from here: one for the start as http and one that the manager
    // makes by itself after the switch to hls.
    size_t before = runners_.made().size();
    ASSERT_TRUE(m->Start(v->id));
    runners_.last()->release();
    ASSERT_TRUE(runners_.wait_made(before + 2, 10s)) << c.url;  // restarted as a stream
    Download d = m->copyOf(*m->get(v->id));
    EXPECT_EQ(d.kind, "hls") << c.url;
    EXPECT_EQ(d.fileName, c.want) << c.url;
    ASSERT_TRUE(d.hls);
    EXPECT_EQ(d.status, "connecting");
    runners_.last()->release();
  }
}

TEST_F(RunTest, FaultyRunnersLeaveNoDownloadStuck) {
  auto m = open_scripted();
  struct Case {
    const char* name;
    Script s;
  };
  // One runner throws out of its run and the other reports its end twice. Both must leave exactly
  // one settled error, with the download free for a new run.
  Script throws;
  throws.throwInRun = true;
  Script twice;
  twice.failure = errf(code::http, true, "the server refused the request (HTTP 403)");
  twice.reportTwice = true;
  for (const auto& c : {Case{"throws", throws}, Case{"reports twice", twice}}) {
    runners_.set_script([&](const Item&) { return c.s; });
    auto v = m->Add(req(std::string("https://h.test/") + c.name));
    ASSERT_TRUE(m->Start(v->id));
    runners_.last()->release();
    ASSERT_TRUE(eventually([&] { return !running(m, v->id); })) << c.name;
    EXPECT_EQ(status_of(m, v->id), "error") << c.name;
    // The download can be worked with again.
    runners_.set_script([](const Item&) { return Script{}; });
    // A start followed by a pause works only if the faulty run was fully let go; a leftover one
    // would keep the download from getting a new runner.
    ASSERT_TRUE(m->Start(v->id)) << c.name;
    ASSERT_TRUE(m->Pause(v->id)) << c.name;
    EXPECT_EQ(status_of(m, v->id), "paused") << c.name;
  }

  // An unknown kind cannot be started.
  auto v = m->Add(req("https://h.test/odd"));
  m->update(*m->get(v->id), [](Item& i) { i.d.kind = "torrent"; });
  // The scripted factory would make a runner for whatever kind it is given. Without it, the
  // manager's own choice by kind has to meet the unknown one.
  m->setRunnerFactory(nullptr);
  auto r = m->Start(v->id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "unknown download type");
  Download d = m->copyOf(*m->get(v->id));
  EXPECT_EQ(d.status, "error");
  EXPECT_EQ(d.errCode, "internal");
  // Trying again cannot make the kind known, so the error is final and no retry is set.
  EXPECT_EQ(d.retryAt, 0);

}

TEST_F(RunTest, ARunnerThatIgnoresItsStopDoesNotHoldCloseForEver) {
  auto m = open_scripted();
  runners_.set_script([](const Item&) {
    Script s;
    s.ignoreStop = true;
    return s;
  });
  auto v = m->Add(req("https://h.test/stuck.bin"));
  ASSERT_TRUE(m->Start(v->id));
  // Close waits this long for runs to end before it goes on without them. The short value keeps
  // the test quick, and the 5 s allowed below leave room for a slow machine.
  m->closeWait = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  close(m);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The state must reach the disk even though a run never ended; otherwise one stuck runner would
  // cost the user the list.
  EXPECT_NE(read_file(path("state.json")).find("stuck.bin"), std::string::npos);
  // The runner still waits after the manager has closed. Releasing it lets its thread come to an
  // end.
  runners_.last()->release();
}

// A download that cannot resume and always breaks at the same point runs out of retries.
TEST_F(RunTest, RetriesWithoutGrowthReachTheLimit) {
  Options o;
  // The manager's clock runs 400 s ahead, more than the longest retry delay of 300 s, so a retry
  // set from the real time is already due and the test need not wait for it.
  o.clock = [] { return std::chrono::system_clock::now() + 400s; };
  auto m = open_scripted(o);
  std::atomic<int> failed{0};
  m->Listen([&](const Event& e) {
    if (e.type == "failed") ++failed;
  });
  auto v = m->Add(req("https://h.test/flaky.bin"));
  auto it = m->get(v->id);
  m->update(*it, [](Item& i) {
    i.d.done = 5000;
    i.d.status = status::error;
    // Two tries remain below the limit of 200. The first failure makes 199, the second 200, and
    // the third finds the limit reached, so the count stays, the failed event is sent and three
    // runners have been made.
    i.d.retries = 198;
    i.d.retryAt = nowMs();
  });
  runners_.set_script([](const Item&) {
    Script s;
    s.failure = errf(code::network, false, "the connection was lost");
    s.progressed = true;
    s.doneAtEnd = 5000;  // starts over and breaks where it broke before
    return s;
  });
  // The retry pass starts it; each end makes the next retry due at once on the clock.
  std::jthread releaser([&](std::stop_token st) {
    // The index remembers which runners were already let go, so each one is released once, however
    // often the list is read.
    size_t seen = 0;
    while (!st.stop_requested()) {
      auto made = runners_.made();
      for (; seen < made.size(); ++seen) made[seen]->release();
      std::this_thread::sleep_for(5ms);
    }
  });
  ASSERT_TRUE(eventually([&] { return failed.load() == 1; }, 20s));
  Download d = m->copyOf(*it);
  EXPECT_EQ(d.retries, 200);
  EXPECT_EQ(d.status, "error");
  EXPECT_EQ(d.retryAt, 0);
  EXPECT_EQ(runners_.made().size(), 3u);
}

// Many runs ending in random order leave every record consistent.
TEST_F(RunTest, FiftyRunsEndingInRandomOrder) {
  auto m = open_scripted();
  std::vector<std::string> ids;
  runners_.set_script([](const Item& i) {
    Script s;
    // The number in the name picks the outcome: n12 succeeds, n4 fails for good and n7 fails with
    // a retry allowed. Numbers that leave 2 after division by 3, such as n5, end with neither
    // success nor failure.
    int n = std::stoi(i.d.fileName.substr(1));
    if (n % 3 == 0) s.ok = true;
    if (n % 3 == 1) s.failure = errf(code::timeout, n % 2 == 0, "no data received for 45 seconds");
    s.doneAtEnd = n * 10;
    return s;
  });
  for (int i = 0; i < 50; ++i) {
    auto v = m->Add(req("https://h.test/n" + std::to_string(i)));
    ids.push_back(v->id);
    ASSERT_TRUE(m->Start(v->id));
  }
  ASSERT_TRUE(runners_.wait_made(50, 10s));
  auto made = runners_.made();
  // The fixed seed repeats the same shuffled order in each execution; only the timing of the
  // threads still varies.
  std::mt19937 rng(42);
  std::shuffle(made.begin(), made.end(), rng);
  std::vector<std::jthread> enders;
  for (size_t k = 0; k < made.size(); ++k) {
    enders.emplace_back([&, k] {
      // Every fourth runner is stopped by a pause while the others end by themselves, so 13 pauses
      // race with 37 releases on one manager.
      if (k % 4 == 0) {
        (void)m->Pause(made[k]->item()->d.id);
      } else {
        made[k]->release();
      }
    });
  }
  // Clearing the vector joins the threads, so every pause and release has returned before the
  // polling begins.
  enders.clear();
  ASSERT_TRUE(eventually([&] {
    for (const auto& id : ids) {
      if (running(m, id)) return false;
    }
    return true;
  }));
  // Which download ends how depends on the race, so only rules that must hold for any outcome are
  // checked: nothing is left active, a completed record is whole and has no part file, and an
  // error has a text.
  for (const auto& d : m->records()) {
    EXPECT_FALSE(Active(d.status)) << d.id;
    if (d.status == status::completed) {
      EXPECT_EQ(d.done, d.size);
      EXPECT_EQ(d.partPath, "");
    }
    if (d.status == status::error) {
      EXPECT_FALSE(d.err.empty());
    }
  }
  EXPECT_EQ(m->records().size(), 50u);
}

// ---- Settings, tokens
// ----------------------------------------------------------------------------

TEST_F(RunTest, SettingsChangesFollowTheirRules) {
  auto m = open();
  Settings s = *m->settings();
  s.proxy.mode = "manual";
  s.proxy.pass = "proxy-pw";
  // The host is trimmed and put in lower case, so " EXAMPLE.test " is stored as "example.test".
  // The second login has no user name and is dropped, which leaves one.
  s.siteLogins = {{" EXAMPLE.test ", "bob", "site-pw", "", false}, {"x.test", "", "pw", "", false}};
  uint64_t rev = m->SettingsRev();
  ASSERT_TRUE(m->SetSettings(s));
  EXPECT_EQ(m->SettingsRev(), rev + 1);
  ASSERT_EQ(m->settings()->siteLogins.size(), 1u);
  EXPECT_EQ(m->settings()->siteLogins[0].host, "example.test");

  // Sent back as the pages received them, every password stays.
  Settings pub = m->PublicSettings();
  EXPECT_TRUE(pub.proxy.hasPass);
  EXPECT_EQ(pub.proxy.pass, "");
  ASSERT_TRUE(m->SetSettings(pub));
  EXPECT_EQ(m->settings()->proxy.pass, "proxy-pw");
  EXPECT_EQ(m->settings()->siteLogins[0].pass, "site-pw");
  EXPECT_EQ(m->SettingsRev(), rev + 2);

  // hasPass cleared with an empty password removes it.
  pub.proxy.hasPass = false;
  pub.siteLogins[0].hasPass = false;
  ASSERT_TRUE(m->SetSettings(pub));
  EXPECT_EQ(m->settings()->proxy.pass, "");
  EXPECT_EQ(m->settings()->siteLogins[0].pass, "");

  // Folders: a relative default is not taken; a cleared category folder gets the default.
  Settings f = *m->settings();
  std::string oldDefault = f.defaultDir;
  f.defaultDir = "relative/dir";
  f.categories[0].dir = "";
  ASSERT_TRUE(m->SetSettings(f));
  EXPECT_EQ(m->settings()->defaultDir, oldDefault);
  EXPECT_EQ(m->settings()->categories[0].dir, oldDefault);

  // Queues: a new one without ID gets one; a repeated ID keeps the first.
  auto v = m->Add(req("https://h.test/q.bin"));
  Settings q = *m->settings();
  // Three queues are added to main and three remain in all: " night " trims to an ID already
  // taken, so "Night 1", the earlier one, wins. The empty ID is replaced by a q and six more
  // characters, and the days come back sorted.
  q.queues.push_back(QueueCfg{"", "Night", 2, {}, ""});
  q.queues.push_back(QueueCfg{"night", "Night 1", 1, {}, ""});
  q.queues.push_back(QueueCfg{" night ", "Night 2", 1, {}, ""});
  q.queues[0].schedule.days = {5, 1, 3};
  ASSERT_TRUE(m->SetSettings(q));
  auto& qs = m->settings()->queues;
  ASSERT_EQ(qs.size(), 3u);
  EXPECT_EQ(qs[1].id.size(), 7u);
  EXPECT_EQ(qs[1].id[0], 'q');
  EXPECT_EQ(qs[2].name, "Night 1");
  EXPECT_EQ(qs[0].schedule.days, (std::vector<int>{1, 3, 5}));

  // Deleting a queue moves its downloads to main and drops its state.
  m->update(*m->get(v->id), [](Item& i) { i.d.queue = "night"; });
  {
    std::lock_guard lock(m->mu);
    m->qstate["night"].running = true;
  }
  Settings del = *m->settings();
  // The repeated queue was dropped earlier, so the last entry is "night", the queue the download
  // was just moved to.
  del.queues.pop_back();
  ASSERT_TRUE(m->SetSettings(del));
  EXPECT_EQ(m->copyOf(*m->get(v->id)).queue, "main");
  std::lock_guard lock(m->mu);
  // count only looks. Indexing the map would create the very entry whose absence is checked.
  EXPECT_EQ(m->qstate.count("night"), 0u);
}

TEST_F(RunTest, CategoryFolderAndSpeedLimit) {
  auto m = open();
  auto r = m->SetCategoryDir("video", "relative");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "the folder must be given with its full path");
  r = m->SetCategoryDir("nope", tmp_.file("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "there is no such category");
  uint64_t rev = m->SettingsRev();
  // The ID is trimmed and the slash at the end of the folder is removed, so the later call with
  // the bare path counts as the same folder and leaves the revision alone.
  ASSERT_TRUE(m->SetCategoryDir(" video ", tmp_.file("films/")));
  EXPECT_EQ(m->settings()->CategoryByID("video")->dir, tmp_.file("films"));
  EXPECT_EQ(m->SettingsRev(), rev + 1);
  ASSERT_TRUE(m->SetCategoryDir("video", tmp_.file("films")));
  EXPECT_EQ(m->SettingsRev(), rev + 1);  // the same folder changes nothing

  ASSERT_TRUE(m->SetSpeedLimit(true, 512));
  EXPECT_TRUE(m->settings()->speedLimitOn);
  EXPECT_EQ(m->settings()->speedLimitKB, 512);
  // Switching the limit off with 0 keeps the stored 512, so the user's figure is still there when
  // the limit is switched on again.
  ASSERT_TRUE(m->SetSpeedLimit(false, 0));
  EXPECT_FALSE(m->settings()->speedLimitOn);
  EXPECT_EQ(m->settings()->speedLimitKB, 512);
  close(m);
  auto back = open();
  EXPECT_EQ(back->settings()->CategoryByID("video")->dir, tmp_.file("films"));
}

TEST_F(RunTest, ExtensionTokens) {
  auto m = open();
  std::string t = m->ExtTokenFor("chrome-extension://abc", "Chrome");
  EXPECT_EQ(t.size(), 64u);
  // The token belongs to the origin: asking again under another name gives the same token, and the
  // list below still shows the first name.
  EXPECT_EQ(m->ExtTokenFor("chrome-extension://abc", "Renamed"), t);
  EXPECT_EQ(m->ExtTokenOrigin(t), "chrome-extension://abc");
  EXPECT_EQ(m->ExtTokenOrigin(t.substr(0, 31)), "");
  EXPECT_EQ(m->ExtTokenOrigin(std::string(64, '0')), "");
  EXPECT_TRUE(m->ExtPaired("chrome-extension://abc"));
  auto list = m->ExtList();
  ASSERT_EQ(list.size(), 1u);
  // The list is for display, so it names the paired extension but leaves its token blank.
  EXPECT_EQ(list[0].token, "");
  EXPECT_EQ(list[0].name, "Chrome");
  close(m);
  auto m2 = open();
  // Pairings outlive a restart of the manager. Revoking one must end both the pairing and the use
  // of its token.
  EXPECT_EQ(m2->ExtTokenOrigin(t), "chrome-extension://abc");
  m2->ExtRevoke("chrome-extension://abc");
  EXPECT_FALSE(m2->ExtPaired("chrome-extension://abc"));
  EXPECT_EQ(m2->ExtTokenOrigin(t), "");
}

// Readers of the published settings never see a change half made.
TEST_F(RunTest, PublishedSettingsAreSeenWhole) {
  auto m = open();
  Settings a = *m->settings();
  a.maxConns = 4;
  a.userAgent = "A";
  a.speedLimitKB = 100;
  // The two sets differ in all three fields that are read, so a mix of them matches neither one.
  Settings b = a;
  b.maxConns = 16;
  b.userAgent = "B";
  b.speedLimitKB = 200;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto s = m->settings();
        bool isA = s->maxConns == 4 && s->userAgent == "A" && s->speedLimitKB == 100;
        bool isB = s->maxConns == 16 && s->userAgent == "B" && s->speedLimitKB == 200;
        // A reader may run before the first change is published. The starting settings have no
        // user agent, which tells them apart from both sets.
        bool isStart = s->userAgent.empty();
        if (!isA && !isB && !isStart) ++torn;
      }
    });
  }
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(m->SetSettings(i % 2 ? a : b));
  stop = true;
  readers.clear();
  EXPECT_EQ(torn.load(), 0);
}

TEST_F(RunTest, PendingDownloadsBecomeOrdinaryOrGo) {
  auto m = open_scripted();
  AddRequest p = req("https://h.test/never-seen.bin");
  p.pending = true;
  auto never = m->Add(p);
  p.url = "https://h.test/went-quiet.bin";
  auto quiet = m->Add(p);
  p.url = "https://h.test/polling.bin";
  auto polling = m->Add(p);
  m->TouchPending(quiet->id);
  m->TouchPending(polling->id);
  // Moves a download's times into the past, so no test has to wait minutes. A negative seen leaves
  // dlgSeen as it is, which is how the download whose dialog never reported is kept apart.
  auto set_times = [&](const std::string& id, int64_t since, int64_t seen) {
    auto it = m->get(id);
    std::lock_guard lock(m->mu);
    it->pendSince = nowMs() - since;
    if (seen >= 0) it->dlgSeen = nowMs() - seen;
  };
  // Pending for 91 s without a dialog ever seen, the first becomes an ordinary download. The
  // second had a dialog that has been silent for 151 s, so it is removed. The third is just as old
  // but was seen 2 s ago, so it stays pending.
  set_times(never->id, 91000, -1);
  set_times(quiet->id, 200000, 151000);
  set_times(polling->id, 200000, 2000);
  m->tickPending();
  EXPECT_FALSE(m->copyOf(*m->get(never->id)).pending);
  EXPECT_FALSE(m->get(quiet->id));
  EXPECT_TRUE(m->copyOf(*m->get(polling->id)).pending);
  m->TouchPending("nope");  // ignored
}

TEST_F(RunTest, TheProgressPassCopiesWhatTheRunnerReports) {
  auto m = open_scripted();
  auto v = m->Add(req("https://h.test/progress.bin"));
  ASSERT_TRUE(m->Start(v->id));
  auto r = runners_.last();
  r->set_progress(1000, 5000, 3);
  auto it = m->get(v->id);
  auto seen = [&](int64_t done, int64_t size, int64_t conns) {
    return eventually([&] {
      // These values are read from the live item, which the progress pass writes, so the lock is
      // taken for each look. It is let go between looks, or the pass could never get in.
      std::lock_guard lock(m->mu);
      return it->d.done == done && it->d.size == size && it->conns == conns;
    });
  };
  ASSERT_TRUE(seen(1000, 5000, 3));
  // Taken between the two reports, so the growth checked below can only come from changes made
  // after the first one was copied.
  uint64_t rev = m->revision();
  // A size not learned yet leaves the recorded size alone.
  r->set_progress(2000, -1, 2);
  ASSERT_TRUE(seen(2000, 5000, 2));
  EXPECT_GT(m->revision(), rev);
  {
    std::lock_guard lock(m->mu);
    EXPECT_GT(it->speed, 0);
  }
}

TEST_F(RunTest, TheJournalPassFollowsItsPeriod) {
  struct Case {
    std::chrono::milliseconds every;
    int low, high;  // journal calls within 2.4 s of ticking
  };
  // In 2.4 s a period of 1 s allows about two calls. A period of 300 ms would give 8 if it were
  // met exactly; the lower range leaves room for calls that come less often than that.
  const Case cases[] = {{1000ms, 1, 3}, {300ms, 3, 6}};
  for (const auto& c : cases) {
    Options o;
    o.journalEvery = c.every;
    auto m = open_scripted(o);
    auto v = m->Add(req("https://h.test/j" + std::to_string(c.every.count())));
    ASSERT_TRUE(m->Start(v->id));
    auto r = runners_.last();
    int before = r->journals();
    std::this_thread::sleep_for(2400ms);
    int n = r->journals() - before;
    EXPECT_GE(n, c.low) << c.every.count();
    EXPECT_LE(n, c.high) << c.every.count();
    r->release();
    close(m);
  }
}

// ---- Rate limiter and speed meter
// ------------------------------------------------------------------

TEST(Limiter, HoldsARateAcrossConsumers) {
  Limiter l(400000);
  util::Context ctx;
  std::atomic<int64_t> granted{0};
  std::atomic<bool> counting{false}, stop{false};
  std::vector<std::jthread> workers;
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&] {
      while (!stop) {
        // All eight workers draw on one limiter, so the rate measured is their sum. Bytes count
        // only after Wait has let them through and only inside the measured stretch.
        if (!l.Wait(ctx, 4096)) return;
        if (counting) granted += 4096;
      }
    });
  }
  std::this_thread::sleep_for(300ms);  // past the first burst
  auto t0 = std::chrono::steady_clock::now();
  counting = true;
  std::this_thread::sleep_for(2600ms);
  counting = false;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stop = true;
  // The flag alone is seen only after a wait returns. Cancelling ends the waits too, so the join
  // that follows is quick.
  ctx.cancel();
  workers.clear();
  double rate = static_cast<double>(granted.load()) / secs;
  // Over 2.6 s about 1040000 bytes should pass, some 254 grants of 4096, with a tenth allowed
  // either way.
  EXPECT_NEAR(rate, 400000, 40000);
}

TEST(Limiter, EdgeCases) {
  util::Context ctx;
  Limiter zero(0);
  // A rate of 0 means no limit, so a whole gibibyte passes. Negative and infinite rates are turned
  // into 0 as well, while a huge finite one must still let the same amount through.
  EXPECT_TRUE(zero.Wait(ctx, 1 << 30));
  zero.SetRate(-5);
  EXPECT_EQ(zero.Rate(), 0);
  zero.SetRate(1e300);
  EXPECT_TRUE(zero.Wait(ctx, 1 << 30));
  zero.SetRate(std::numeric_limits<double>::infinity());
  EXPECT_EQ(zero.Rate(), 0);

  // After idling, at most a quarter second's worth passes at once.
  Limiter l(1000);
  std::this_thread::sleep_for(400ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(l.Wait(ctx, 250));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(l.Wait(ctx, 100));  // the bucket is empty now: about 100 ms
  // 100 bytes at 1000 a second take 100 ms. The bound is lower because the bucket may have gained
  // a little between the two calls.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 60ms);

  // A cancelled context ends a long wait at once with its error.
  Limiter slow(10);
  util::Context c2;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    c2.cancel();
  });
  t0 = std::chrono::steady_clock::now();
  // 1000 bytes at 10 a second would take about 100 s, so a return within 2 s can only come from
  // the cancel.
  auto r = slow.Wait(c2, 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(SpeedMeter, RateOverTheWindow) {
  using C = SpeedMeter::Clock;
  // Samples carry their own times, so the test lays out seconds of history at once and never
  // sleeps.
  auto t = C::now();
  SpeedMeter m;
  // A rate needs two samples to measure between, so an empty meter and one with a single sample
  // both give 0.
  EXPECT_EQ(m.Rate(3s), 0);
  m.Add(t, 0);
  EXPECT_EQ(m.Rate(3s), 0);  // one sample
  for (int i = 1; i <= 20; ++i) m.Add(t + i * 500ms, i * 1000);
  // Newest at 10 s with 20000 bytes; the oldest within 3 s is at 7 s with 14000.
  EXPECT_EQ(m.Rate(3s), 2000);
  // A count that drops gives 0 until the window holds only new counts.
  m.Add(t + 10500ms, 100);
  EXPECT_EQ(m.Rate(3s), 0);
  // The old samples must go first: their times reach past those of the next series and would mix
  // with it.
  m.Reset();
  EXPECT_EQ(m.Rate(3s), 0);
  // The ring keeps only the newest 64 samples.
  for (int i = 0; i < 100; ++i) m.Add(t + i * 10ms, i * 10);
  // Samples 36 to 99 remain, so 990 - 360 = 630 bytes came in 630 ms, which is 1000 a second.
  EXPECT_EQ(m.Rate(10s), 1000);
}

}  // namespace
}  // namespace qlm::core
