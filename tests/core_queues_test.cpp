// Queues and daily schedules, driven by a test clock and scripted runners.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <set>

#include "core/manager.h"
#include "support/manager_fixture.h"

namespace qlm::core {
namespace {

using namespace std::chrono_literals;
using qlm::testing::eventually;
using qlm::testing::file_exists;
using qlm::testing::read_file;
using qlm::testing::req;
using qlm::testing::Script;
using SysClock = std::chrono::system_clock;

// A time in UTC from "YYYY-MM-DD HH:MM:SS"; the tests run with TZ=UTC. 2026-01-05 is a Monday.
SysClock::time_point at(const std::string& text) {
  // timegm reads the fields as UTC whatever TZ says, so the same text gives the same instant in
  // the ICT-7 test as in the UTC ones. The zeroed tm covers the fields that the format does not
  // fill.
  std::tm tm{};
  strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  return SysClock::from_time_t(timegm(&tm));
}

// The display name is built from the ID, so "q" gives "q queue"; the queue pass test looks for
// that text in the queueDone event.
QueueCfg queue(const std::string& id, int64_t maxActive, Schedule s = {}, std::string onDone = "") {
  return QueueCfg{.id = id,
                  .name = id + " queue",
                  .maxActive = maxActive,
                  .schedule = s,
                  .onDone = std::move(onDone)};
}

// Tests move the shared clock by hand and call tickQueues or tickSchedules themselves, then read
// the outcome through the helpers below. The manager's own threads are alive at the same time, so
// the helpers that touch its fields directly take m.mu first.
class QueueTest : public qlm::testing::ManagerFixture {
 protected:
  void SetUp() override {
    env_.set("TZ", "UTC");
    // The C library keeps the zone it has already read, so a changed TZ needs tzset before local
    // times follow it. Schedule times such as 23:00 are local times.
    tzset();
    *clock_ms_ = util::to_ms(at("2026-01-05 12:00:00"));
  }
  void TearDown() override {
    // The base class is torn down while TZ is still UTC; the zone is given back after that.
    ManagerFixture::TearDown();
    env_.unset("TZ");
    tzset();
  }

  std::shared_ptr<Manager> open_clocked() {
    Options o;
    // Shared with the manager, whose threads may outlive the test body.
    o.clock = [clock = clock_ms_] { return util::from_ms(clock->load()); };
    auto m = open_scripted(std::move(o));
    // The events are kept apart from the fixture: deliveries run on the manager's threads.
    m->Listen([events = events_](const Event& e) {
      std::lock_guard lock(events->mu);
      events->list.push_back(e);
    });
    return m;
  }
  void set_clock(SysClock::time_point t) { *clock_ms_ = util::to_ms(t); }

  // The whole queue list is replaced, not merged, which is why the callers name "main" along with
  // the queues they are about. A failed ASSERT in here leaves this helper but not the test that
  // called it.
  void set_queues(Manager& m, std::vector<QueueCfg> qs) {
    Settings s = cloneSettings(*m.settings());
    s.queues = std::move(qs);
    ASSERT_TRUE(m.SetSettings(s));
  }

  // With start false the download is left waiting in its queue; with start true it gets a runner
  // without StartQueue. A failed Add is recorded as a test failure and gives an empty ID.
  std::string add(Manager& m, const std::string& q, bool start, const std::string& name) {
    AddRequest r = req("https://h.test/" + name);
    r.queue = q;
    r.start = start;
    auto v = m.Add(r);
    EXPECT_TRUE(v) << (v ? "" : v.error().msg);
    return v ? v->id : "";
  }
  // Puts a record straight into a state that would otherwise need a real run, such as a failure
  // with seven retries behind it. The edit goes through Manager::update instead of writing to the
  // item from the test's thread.
  void change(Manager& m, const std::string& id, const std::function<void(Download&)>& fn) {
    auto it = m.get(id);
    ASSERT_TRUE(it);
    m.update(*it, [&](Item& i) { fn(i.d); });
  }
  // The run pointer is set and cleared on the manager's threads, hence the lock. An unknown ID
  // counts as having no runner.
  bool has_run(Manager& m, const std::string& id) {
    auto it = m.get(id);
    std::lock_guard lock(m.mu);
    return it && it->run != nullptr;
  }
  // The ID must exist, since the result of get is dereferenced unchecked. The return value is a
  // copy, so later changes need a new call.
  Download record(Manager& m, const std::string& id) { return m.copyOf(*m.get(id)); }
  // A queue that QueueStates does not list reads as not running.
  bool running(Manager& m, const std::string& q) {
    for (const auto& s : m.QueueStates()) {
      if (s.id == q) return s.running;
    }
    return false;
  }
  // Sets the bare flag, without the requeueing and the immediate starts that come with StartQueue,
  // so that a test can see what one tickQueues does alone.
  void set_running(Manager& m, const std::string& q, bool on) {
    std::lock_guard lock(m.mu);
    m.qstate[q].running = on;
  }
  // Copies the matches under the lock, so the caller can go through them while further events
  // arrive.
  std::vector<Event> events_of(const std::string& type) {
    std::lock_guard lock(events_->mu);
    std::vector<Event> out;
    for (const auto& e : events_->list) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }
  std::shared_ptr<qlm::testing::ScriptedRunner> runner_of(const std::string& id) {
    std::shared_ptr<qlm::testing::ScriptedRunner> found;
    for (auto& r : runners_.made()) {
      // There is no break on a match: a download that was started again has several runners, and
      // the last one in made() is returned. Null means that it has never had one.
      if (r->item()->d.id == id) found = r;
    }
    return found;
  }

  // Milliseconds since the epoch, atomic because the manager's threads read it while a test moves
  // it. SetUp replaces the zero with Monday noon.
  std::shared_ptr<std::atomic<int64_t>> clock_ms_ = std::make_shared<std::atomic<int64_t>>(0);
  struct Events {
    std::mutex mu;
    std::vector<Event> list;
  };
  // List and mutex sit in one shared object, so the listener's copy of the pointer keeps both
  // alive together.
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
};

// One queue pass over a queue set up as the row says.
TEST_F(QueueTest, QueuePassTable) {
  struct Dl {
    std::string state;  // run, queued, paused, error, completed, pending
    int64_t qpos = 0;
    int64_t notBeforeIn = 0;  // ms after the clock; negative: already due
  };
  struct Row {
    std::string name;
    std::vector<Dl> dls;
    int64_t limit;
    bool running;
    // Runners that were there before the pass count too: with a limit of 2, one "run" and two
    // "queued" entries give {0, 1}, the old one and the one that was started.
    std::set<size_t> wantActive;  // indices with a runner after the pass
    bool wantDone;
  };
  // In the first row the positions are 5, 1, 3, 1, 2 and the limit is 2, so the two entries at
  // position 1 start, indices 1 and 3, and index 4 at position 2 has to wait. In the row with a
  // retry not yet due, index 0 is first in order but 30 seconds early; the single place goes to
  // index 1 and is not held open for it.
  const Row rows[] = {
      {"two lowest positions in list order",
       {{"queued", 5}, {"queued", 1}, {"queued", 3}, {"queued", 1}, {"queued", 2}},
       2,
       true,
       {1, 3},
       false},
      {"one place left", {{"run", 1}, {"queued", 2}, {"queued", 3}}, 2, true, {0, 1}, false},
      {"full", {{"run", 1}, {"run", 2}, {"queued", 3}}, 2, true, {0, 1}, false},
      {"not running starts nothing", {{"queued", 1}, {"queued", 2}}, 3, false, {}, false},
      {"retry not yet due is passed over",
       {{"queued", 1, 30000}, {"queued", 2}, {"queued", 3}},
       1,
       true,
       {1},
       false},
      {"retry that is due starts", {{"queued", 1, -1}, {"queued", 2}}, 1, true, {0}, false},
      {"only a waiting retry keeps the queue", {{"queued", 1, 30000}}, 1, true, {}, false},
      {"empty queue is done", {}, 2, true, {}, true},
      {"paused, failed and completed neither run nor keep it",
       {{"paused", 1}, {"error", 2}, {"completed", 3}},
       2,
       true,
       {},
       true},
      {"pending downloads are not the queue's",
       {{"pending", 1}, {"queued", 2}},
       1,
       true,
       {1},
       false},
      {"pending alone does not keep it", {{"pending", 1}}, 1, true, {}, true},
      {"active alone keeps it", {{"run", 1}, {"paused", 2}}, 1, true, {0}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto m = open_clocked();
    set_queues(*m, {queue("main", 3), queue("q", row.limit, {}, "exit")});
    std::vector<std::string> ids;
    int n = 0;
    for (const auto& dl : row.dls) {
      std::string id = add(*m, "q", dl.state == "run", "f" + std::to_string(n++) + ".bin");
      ids.push_back(id);
      int64_t t = clock_ms_->load();
      change(*m, id, [&](Download& d) {
        d.qPos = dl.qpos;
        // Zero leaves notBefore as Add set it. With -1 the time lies one millisecond before the
        // clock, so the retry is due; with 30000 it lies half a minute ahead.
        if (dl.notBeforeIn != 0) d.notBefore = t + dl.notBeforeIn;
        if (dl.state == "paused" || dl.state == "error" || dl.state == "completed") {
          d.status = dl.state;
        }
        if (dl.state == "pending") d.pending = true;
      });
    }
    // The queue is switched on after its records have taken the row's states; a pass over
    // half-prepared records could start or end the wrong thing.
    set_running(*m, "q", row.running);
    m->tickQueues();
    std::set<size_t> active;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (has_run(*m, ids[i])) active.insert(i);
    }
    EXPECT_EQ(active, row.wantActive);
    // The flag may change in one direction here: a running queue that has nothing left is switched
    // off, and a queue that was off stays off.
    EXPECT_EQ(running(*m, "q"), row.running && !row.wantDone);
    if (row.wantDone) {
      // The event arrives on another thread some time after the flag has changed, so it has to be
      // waited for.
      ASSERT_TRUE(eventually([&] { return !events_of(event::queueDone).empty(); }));
      auto e = events_of(event::queueDone).front();
      EXPECT_EQ(e.queue, "q");
      EXPECT_EQ(e.name, "q queue");
      EXPECT_EQ(e.action, "exit");
    }
    close(m);
    // The next row starts from an empty list.
    std::filesystem::remove(path("state.json"));
    std::filesystem::remove(path("state.json.bak"));
    std::lock_guard lock(events_->mu);
    events_->list.clear();
  }
}

TEST_F(QueueTest, FreedPlaceIsFilledByTheNextPosition) {
  auto m = open_clocked();
  set_queues(*m, {queue("main", 3), queue("q", 2)});
  std::vector<std::string> ids;
  // By position and then list order the queue is ids[1], ids[3], ids[4], ids[2], ids[0]. With a
  // limit of 2 the first two start together.
  for (int64_t pos : {5, 1, 3, 1, 2}) {
    ids.push_back(add(*m, "q", false, "g" + std::to_string(ids.size()) + ".bin"));
    change(*m, ids.back(), [&](Download& d) { d.qPos = pos; });
  }
  // The script has to be in place before StartQueue makes the first runners. They still wait for
  // release(), so the test decides which download ends first.
  runners_.set_script([](const Item&) {
    Script s;
    s.ok = true;
    return s;
  });
  ASSERT_TRUE(m->StartQueue("q"));
  ASSERT_TRUE(eventually([&] { return has_run(*m, ids[1]) && has_run(*m, ids[3]); }));
  EXPECT_FALSE(has_run(*m, ids[4]));
  // Ending ids[1] frees one place while ids[3] keeps the other. That place goes to ids[4] at
  // position 2, and ids[2] at position 3 must go on waiting.
  runner_of(ids[1])->release();
  ASSERT_TRUE(eventually([&] { return has_run(*m, ids[4]); }));
  EXPECT_EQ(record(*m, ids[1]).status, status::completed);
  EXPECT_FALSE(has_run(*m, ids[2]));
}

TEST_F(QueueTest, StartQueueRequeuesAndEndsAnEmptyQueue) {
  auto m = open_clocked();
  // A limit of 1 lets the test tell a started download from one that was merely requeued: "a.bin"
  // takes the place and "b.bin" stays queued behind it.
  set_queues(*m, {queue("main", 3), queue("q", 1, {}, "shutdown"), queue("empty", 1, {}, "exit")});
  EXPECT_EQ(m->StartQueue("nope").error().msg, "unknown queue");

  std::string failed = add(*m, "q", false, "a.bin");
  std::string paused = add(*m, "q", false, "b.bin");
  std::string done = add(*m, "q", false, "c.bin");
  // Starting the queue has to wipe the failure's history, so the count of 7 must read 0
  // afterwards, and the download runs at once although retryAt was set.
  change(*m, failed, [](Download& d) {
    d.status = status::error;
    d.retries = 7;
    d.retryAt = 123;
  });
  change(*m, paused, [](Download& d) { d.status = status::paused; });
  change(*m, done, [](Download& d) { d.status = status::completed; });
  uint64_t before = m->revision();
  ASSERT_TRUE(m->StartQueue("q"));
  EXPECT_GT(m->revision(), before);
  EXPECT_TRUE(has_run(*m, failed));
  Download p = record(*m, paused);
  EXPECT_EQ(p.status, status::queued);
  Download f = record(*m, failed);
  EXPECT_EQ(f.retries, 0);
  EXPECT_EQ(record(*m, done).status, status::completed);
  EXPECT_TRUE(running(*m, "q"));

  ASSERT_TRUE(m->StartQueue("empty"));
  // A queue with nothing to run is over within the StartQueue call itself, so the flag is checked
  // without waiting.
  EXPECT_FALSE(running(*m, "empty"));
  ASSERT_TRUE(eventually([&] { return !events_of(event::queueDone).empty(); }));
  // The first queueDone must belong to "empty", because "q" is still held open by its running
  // download.
  auto e = events_of(event::queueDone).front();
  EXPECT_EQ(e.queue, "empty");
  EXPECT_EQ(e.action, "exit");
}

TEST_F(QueueTest, EndsAfterTheLastFailsButNotWhileARetryWaits) {
  auto m = open_clocked();
  set_queues(*m, {queue("main", 3), queue("q", 1)});
  std::string id = add(*m, "q", false, "r.bin");
  // First a failure that is retried inside the queue, then one for good.
  std::atomic<int> runs{0};
  runners_.set_script([&](const Item&) {
    Script s;
    // The counter goes up with each script that is asked for: 1 >= 2 is false for the first run,
    // so its failure may be retried, and 2 >= 2 is true for the second, which makes that one
    // final.
    s.failure = errf(code::network, ++runs >= 2, "boom");
    return s;
  });
  ASSERT_TRUE(m->StartQueue("q"));
  ASSERT_TRUE(eventually([&] { return runner_of(id) != nullptr; }));
  runner_of(id)->release();
  // A failure that is to be retried goes back to queued with notBefore set, not to error, and that
  // keeps the queue open.
  ASSERT_TRUE(eventually([&] { return record(*m, id).status == status::queued; }));
  Download d = record(*m, id);
  ASSERT_GT(d.notBefore, 0);
  // The clock has not moved, so this pass finds the retry too early. It must neither start it nor
  // take the idle queue for a finished one.
  m->tickQueues();
  EXPECT_TRUE(running(*m, "q"));
  EXPECT_TRUE(events_of(event::queueDone).empty());
  // Get shows the waiting time of a queued retry as retryAt, although the record keeps it in
  // notBefore.
  EXPECT_EQ(m->Get(id)->retryAt, d.notBefore);

  set_clock(util::from_ms(d.notBefore + 1));
  m->tickQueues();
  // Counting the runners is needed here, since runner_of would already be satisfied by the first
  // run's runner.
  ASSERT_TRUE(eventually([&] { return runners_.made().size() == 2; }));
  runners_.last()->release();
  ASSERT_TRUE(eventually([&] { return !events_of(event::queueDone).empty(); }));
  EXPECT_EQ(record(*m, id).status, status::error);
  EXPECT_FALSE(running(*m, "q"));
}

TEST_F(QueueTest, StopQueueStopAllAndReorder) {
  auto m = open_clocked();
  set_queues(*m, {queue("main", 3), queue("q", 2), queue("other", 1)});
  std::string a = add(*m, "q", false, "a.bin");
  std::string b = add(*m, "q", false, "b.bin");
  std::string c = add(*m, "q", false, "c.bin");
  std::string d = add(*m, "q", false, "d.bin");
  std::string x = add(*m, "other", false, "x.bin");

  // The second b, the x of another queue and the unknown ID take no position. That leaves b at 1
  // and a at 2, and the unnamed c and d follow in their old order at 3 and 4.
  m->ReorderQueue("q", {b, a, b, x, "no-such-id"});
  EXPECT_EQ(record(*m, b).qPos, 1);
  EXPECT_EQ(record(*m, a).qPos, 2);
  EXPECT_EQ(record(*m, c).qPos, 3);
  EXPECT_EQ(record(*m, d).qPos, 4);
  EXPECT_EQ(record(*m, x).qPos, 5);

  ASSERT_TRUE(m->StartQueue("q"));
  EXPECT_TRUE(has_run(*m, b));
  EXPECT_TRUE(has_run(*m, a));
  uint64_t before = m->revision();
  ASSERT_TRUE(m->StopQueue("q"));
  EXPECT_GT(m->revision(), before);
  EXPECT_FALSE(running(*m, "q"));
  // Read without waiting: the two running downloads must already be paused when StopQueue returns.
  // The limit of 2 kept c from starting, so it stays queued.
  EXPECT_EQ(record(*m, a).status, status::paused);
  EXPECT_EQ(record(*m, b).status, status::paused);
  EXPECT_EQ(record(*m, c).status, status::queued);
  before = m->revision();
  // Stopping an unknown queue succeeds and still raises the revision by exactly one, while
  // StartQueue answers an unknown queue with an error.
  EXPECT_TRUE(m->StopQueue("no-such-queue"));
  EXPECT_EQ(m->revision(), before + 1);

  // StopAll: a failed download waiting outside a queue loses its retry time, a queued one
  // keeps its notBefore, running ones end paused.
  AddRequest r = req("https://h.test/out.bin");
  r.start = true;
  auto outside = m->Add(r);
  ASSERT_TRUE(outside);
  std::string failed = add(*m, "", false, "e.bin");
  change(*m, failed, [](Download& dl) {
    // The queue is cleared on the record itself, so the download is outside any queue whatever Add
    // made of the empty name.
    dl.queue.clear();
    dl.status = status::error;
    dl.retryAt = nowMs() + 60000;
  });
  // c sits in the stopped "q", where nothing starts it, so the mark 999 would be lost only if
  // StopAll cleared it.
  change(*m, c, [](Download& dl) { dl.notBefore = 999; });
  ASSERT_TRUE(m->StartQueue("other"));
  m->StopAll();
  EXPECT_EQ(record(*m, failed).status, status::error);
  EXPECT_EQ(record(*m, failed).retryAt, 0);
  EXPECT_EQ(record(*m, c).notBefore, 999);
  EXPECT_EQ(record(*m, outside->id).status, status::paused);
  EXPECT_FALSE(running(*m, "other"));
}

TEST(ScheduleTimes, HhmmTodayAndCrossed) {
  qlm::testing::ScopedEnv env;
  // POSIX zone strings count westwards, so "ICT-7" is seven hours ahead of UTC.
  env.set("TZ", "ICT-7");
  tzset();
  auto t = at("2026-01-05 20:30:00");  // 03:30 on the 6th in this zone
  auto [today, ok] = hhmmToday(t, "23:00");
  ASSERT_TRUE(ok);
  // The day is the local one: it is already the 6th there, and 23:00 minus seven hours is 16:00
  // UTC on the 6th. Going by the UTC date would land a day early.
  EXPECT_EQ(today, at("2026-01-06 16:00:00"));
  // The text must be a full two-digit HH:MM within the day, so 24:00, a one-digit hour and an
  // empty text are refused.
  EXPECT_FALSE(hhmmToday(t, "24:00").second);
  EXPECT_FALSE(hhmmToday(t, "7:00").second);
  EXPECT_FALSE(hhmmToday(t, "").second);
  auto start = at("2026-01-06 16:00:00");
  // The earlier time is excluded and the later one included. A pass at exactly 23:00:00 therefore
  // sees the start, and the pass after it does not see it a second time.
  EXPECT_TRUE(crossed(start - 1s, start, "23:00"));
  EXPECT_FALSE(crossed(start, start + 1s, "23:00"));
  EXPECT_FALSE(crossed(start - 2s, start - 1s, "23:00"));
  EXPECT_FALSE(crossed(start - 1s, start, "xx:00"));
  env.unset("TZ");
  tzset();
}

// The schedule pass over a sequence of pass times.
TEST_F(QueueTest, SchedulePassTable) {
  struct Row {
    std::string name;
    Schedule sched;
    bool runningBefore;
    std::vector<std::string> passes;  // times of successive passes; the first is a fresh start
    bool wantRunning;
  };
  // Monday to Friday restrict the start but not the stop: on Saturday the 3rd the queue does not
  // start at 23:00, yet it is stopped at 07:00 after Friday's night.
  Schedule night{
      .enabled = true, .start = "23:00", .days = {1, 2, 3, 4, 5}, .stopOn = true, .stop = "07:00"};
  Schedule same = night;
  same.start = same.stop = "12:00";
  Schedule everyDay = night;
  everyDay.days = {};
  Schedule badDay = night;
  // A list with no real weekday in it matches no day, unlike the empty list, which matches every
  // day.
  badDay.days = {9};
  Schedule off = night;
  off.enabled = false;
  Schedule noStop = night;
  noStop.stopOn = false;
  Schedule justBeforeMidnight = everyDay;
  justBeforeMidnight.start = "23:59";
  Schedule midnight = everyDay;
  midnight.start = "00:00";
  Schedule broken = everyDay;
  broken.start = "25:99";
  broken.stop = "7:0";
  // From 22:50 to 23:05 is 15 minutes, which counts as sleep, so the start inside the gap is
  // skipped; from 22:55 it is exactly ten and still counts. A step back from 23:00:10 to 22:59:50
  // crosses nothing by itself. From 23:58:30 to 00:00:30 the start of 23:59 is looked up on the
  // new day and is missed.
  const Row rows[] = {
      {"weekday evening", night, false, {"2026-01-05 22:59:30", "2026-01-05 23:00:00"}, true},
      {"saturday evening", night, false, {"2026-01-03 22:59:30", "2026-01-03 23:00:00"}, false},
      {"saturday morning stop", night, true, {"2026-01-03 06:59:59", "2026-01-03 07:00:01"}, false},
      {"equal start and stop", same, true, {"2026-01-05 11:59:59", "2026-01-05 12:00:00"}, true},
      {"started just before", night, false, {"2026-01-05 22:59:30", "2026-01-05 23:00:01"}, true},
      {"started just after", night, false, {"2026-01-05 23:00:30", "2026-01-05 23:00:31"}, false},
      {"slept over it",
       night,
       false,
       {"2026-01-05 22:50:00", "2026-01-05 23:05:00", "2026-01-05 23:05:01"},
       false},
      {"ten minutes exactly is no sleep",
       night,
       false,
       {"2026-01-05 22:55:00", "2026-01-05 23:05:00"},
       true},
      {"clock set back, then lived through again",
       night,
       false,
       {"2026-01-05 23:30:00", "2026-01-05 22:30:00", "2026-01-05 22:59:59", "2026-01-05 23:00:00"},
       true},
      {"back over the start time only",
       night,
       false,
       {"2026-01-05 23:00:10", "2026-01-05 22:59:50"},
       false},
      {"gap over midnight misses 23:59",
       justBeforeMidnight,
       false,
       {"2026-01-05 23:58:30", "2026-01-06 00:00:30"},
       false},
      {"midnight itself", midnight, false, {"2026-01-05 23:59:30", "2026-01-06 00:00:10"}, true},
      {"back across midnight",
       midnight,
       false,
       {"2026-01-06 00:00:10", "2026-01-05 23:59:50", "2026-01-06 00:00:05"},
       true},
      {"empty days is every day",
       everyDay,
       false,
       {"2026-01-03 22:59:59", "2026-01-03 23:00:00"},
       true},
      {"a day that does not exist",
       badDay,
       false,
       {"2026-01-05 22:59:59", "2026-01-05 23:00:00"},
       false},
      {"disabled", off, false, {"2026-01-05 22:59:59", "2026-01-05 23:00:00"}, false},
      {"stop not asked for", noStop, true, {"2026-01-05 06:59:59", "2026-01-05 07:00:00"}, true},
      {"times out of range become 23:00 and 07:00",
       broken,
       false,
       {"2026-01-03 22:59:59", "2026-01-03 23:00:00"},
       true},
      {"out of range stop", broken, true, {"2026-01-03 06:59:59", "2026-01-03 07:00:00"}, false},
  };
  set_clock(at("2026-01-01 00:00:00"));
  auto m = open_clocked();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    set_queues(*m, {queue("main", 3), queue("night", 1, row.sched)});
    // A download of the queue that runs until stopped, so that a started queue stays running.
    std::string id = add(*m, "night", false, "n.bin");
    if (row.runningBefore) {
      ASSERT_TRUE(m->StartQueue("night"));
    }
    // The clock goes to the row's first time before lastSched is cleared. The other way round, the
    // tick loop could slip in between and store the previous row's time as the last pass.
    set_clock(at(row.passes.front()));
    {
      std::lock_guard lock(m->mu);
      m->lastSched = {};
    }
    for (const auto& p : row.passes) {
      set_clock(at(p));
      m->tickSchedules();
    }
    EXPECT_EQ(running(*m, "night"), row.wantRunning);
    (void)m->StopQueue("night");
    // The manager is shared by the rows, so the download has to go before the next row adds its
    // own to the same queue.
    ASSERT_TRUE(m->Remove(id, true));
  }
  // The last row set "25:99" and "7:0"; the settings must hold the replacements, not the text that
  // was given.
  EXPECT_EQ(m->settings()->Queue("night")->schedule.start, "23:00");
  EXPECT_EQ(m->settings()->Queue("night")->schedule.stop, "07:00");
}

// A queue's schedule stop reached on the tick loop, on a runner that ignores its stop: the tick
// loop waits there, and Close still returns and writes the files.
TEST_F(QueueTest, CloseIsBoundedWhileAScheduledStopWaits) {
  set_clock(at("2026-01-05 06:59:58"));
  auto m = open_clocked();
  // Shortens how long Close waits for work that does not end, so that the time check further down
  // has a wide margin.
  m->closeWait = 200ms;
  Schedule s{.enabled = true, .start = "23:00", .days = {}, .stopOn = true, .stop = "07:00"};
  set_queues(*m, {queue("main", 3), queue("q", 1, s)});
  runners_.set_script([](const Item&) {
    Script s;
    s.ignoreStop = true;
    return s;
  });
  std::string id = add(*m, "q", false, "stuck.bin");
  ASSERT_TRUE(m->StartQueue("q"));
  ASSERT_TRUE(eventually([&] { return runner_of(id) != nullptr; }));
  // The tick loop must have stored 06:59:58 as its last pass before the clock jumps; without that
  // earlier time 07:00 would not be seen as crossed.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m->mu);
    return m->lastSched == at("2026-01-05 06:59:58");
  }));
  set_clock(at("2026-01-05 07:00:00"));
  // A counted stop shows that the tick loop has reached the runner, which ignores it, so Close is
  // called while the loop is waiting there.
  ASSERT_TRUE(eventually([&] { return runner_of(id)->stops() > 0; }));
  // With the old file gone, a state.json found afterwards can only have been written from here on.
  std::filesystem::remove(path("state.json"));
  auto t0 = std::chrono::steady_clock::now();
  m->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_TRUE(file_exists(path("state.json")));
  EXPECT_NE(read_file(path("state.json")).find(id), std::string::npos);
  EXPECT_TRUE(file_exists(path("config.json")));
  // Lets the stuck runner end, so that the thread waiting on it can finish.
  runner_of(id)->release();
}

}  // namespace
}  // namespace qlm::core
