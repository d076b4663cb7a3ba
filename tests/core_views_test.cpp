// Views, snapshots with their changes since a revision, details, the duplicate search and the
// daily statistics.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <random>
#include <thread>

#include "core/manager.h"
#include "support/manager_fixture.h"
#include "util/json.h"

namespace qlm::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qlm::testing::eventually;
using qlm::testing::read_file;
using qlm::testing::req;
using qlm::testing::Script;
using qlm::testing::write_file;
using SysClock = std::chrono::system_clock;

std::string json(const auto& v) { return util::to_compact(bj::value_from(v)); }

class ViewTest : public qlm::testing::ManagerFixture {
 protected:
  std::string add(Manager& m, const std::string& name, bool start = false) {
    AddRequest r = req("https://h.test/" + name);
    r.start = start;
    auto v = m.Add(r);
    EXPECT_TRUE(v) << (v ? "" : v.error().msg);
    return v ? v->id : "";
  }
  void change(Manager& m, const std::string& id, const std::function<void(Item&)>& fn) {
    auto it = m.get(id);
    ASSERT_TRUE(it);
    m.update(*it, fn);
  }
  std::shared_ptr<qlm::testing::ScriptedRunner> runner_of(const std::string& id) {
    std::shared_ptr<qlm::testing::ScriptedRunner> found;
    for (auto& r : runners_.made()) {
      if (r->item()->d.id == id) found = r;
    }
    return found;
  }
};

TEST_F(ViewTest, SnapshotFullAndChanges) {
  auto m = open_scripted();
  std::string a = add(*m, "a.bin");
  std::string b = add(*m, "b.bin", true);
  ASSERT_TRUE(eventually([&] { return runner_of(b) != nullptr; }));
  runner_of(b)->set_progress(100, 1000, 2);
  m->tickProgress();

  auto full = m->Snapshot(0);
  EXPECT_TRUE(full.full);
  ASSERT_EQ(full.items.size(), 2u);
  EXPECT_EQ(full.items[0].id, a);
  EXPECT_EQ(full.items[1].id, b);
  EXPECT_EQ(full.active, 1);
  EXPECT_EQ(full.queues.size(), m->settings()->queues.size());
  EXPECT_EQ(full.rev, m->revision());

  auto none = m->Snapshot(full.rev);
  EXPECT_FALSE(none.full);
  EXPECT_TRUE(none.items.empty());
  EXPECT_EQ(none.active, 1);
  std::string text = json(none);
  EXPECT_EQ(text.find("\"removed\""), std::string::npos);
  EXPECT_EQ(text.rfind("{\"rev\":", 0), 0u);
  EXPECT_NE(text.find("\"full\":false,\"items\":[],\"speed\":"), std::string::npos);
  EXPECT_NE(text.find("\"queues\":[{\"id\":\"main\",\"running\":false,\"total\":1,\"waiting\":1,"
                      "\"active\":0}"),
            std::string::npos)
      << text;

  EXPECT_TRUE(m->Snapshot(full.rev + 1000).full);

  change(*m, a, [](Item& i) { i.d.desc = "changed"; });
  ASSERT_TRUE(m->Remove(b, false));
  auto some = m->Snapshot(full.rev);
  EXPECT_FALSE(some.full);
  ASSERT_EQ(some.items.size(), 1u);
  EXPECT_EQ(some.items[0].desc, "changed");
  EXPECT_EQ(some.removed, std::vector<std::string>{b});
  EXPECT_EQ(some.active, 0);
  EXPECT_NE(json(some).find("\"removed\":[\"" + b + "\"]"), std::string::npos);
}

TEST_F(ViewTest, CutTombListGivesTheWholeList) {
  auto m = open_scripted();
  std::vector<std::string> ids;
  for (int i = 0; i < 2001; ++i) ids.push_back(add(*m, "t" + std::to_string(i) + ".bin"));
  for (const auto& id : ids) ASSERT_TRUE(m->Remove(id, false));
  auto tombs = m->tombs();
  ASSERT_EQ(tombs.size(), 1500u);
  uint64_t oldest = tombs.front().second;
  auto cut = m->Snapshot(oldest - 2);
  EXPECT_TRUE(cut.full);
  EXPECT_TRUE(cut.removed.empty());
  auto kept = m->Snapshot(oldest - 1);
  EXPECT_FALSE(kept.full);
  EXPECT_EQ(kept.removed.size(), 1500u);
  EXPECT_EQ(kept.removed.front(), tombs.front().first);
}

TEST_F(ViewTest, ViewFields) {
  auto m = open_scripted();
  std::string unknown = add(*m, "u.bin", true);
  std::string known = add(*m, "k.bin", true);
  std::string waiting = add(*m, "w.bin");
  std::string failed = add(*m, "e.bin");
  std::string done = add(*m, "d.bin");
  std::string gone = add(*m, "g.bin");
  ASSERT_TRUE(eventually([&] { return runner_of(unknown) && runner_of(known); }));
  runner_of(unknown)->set_progress(0, -1, 1);
  change(*m, known, [](Item& i) { i.d.size = 1000; });
  runner_of(known)->set_progress(0, 1000, 1);
  m->tickProgress();
  std::this_thread::sleep_for(50ms);
  runner_of(unknown)->set_progress(500, -1, 1);
  runner_of(known)->set_progress(500, 1000, 1);
  m->tickProgress();
  change(*m, waiting, [](Item& i) {
    i.d.status = status::queued;
    i.d.notBefore = 777;
    i.d.retryAt = 5;
  });
  change(*m, failed, [](Item& i) {
    i.d.status = status::error;
    i.d.retryAt = 888;
    i.d.notBefore = 3;
  });
  std::string file = downloads() + "/done-file.bin";
  write_file(file, "x");
  change(*m, done, [&](Item& i) {
    i.d.status = status::completed;
    i.d.dir = downloads();
    i.d.fileName = "done-file.bin";
  });
  change(*m, gone, [&](Item& i) {
    i.d.status = status::completed;
    i.d.dir = downloads();
    i.d.fileName = "deleted.bin";
  });

  auto u = m->Get(unknown);
  ASSERT_TRUE(u);
  EXPECT_GT(u->speed, 0);
  EXPECT_EQ(u->eta, -1);
  auto k = m->Get(known);
  ASSERT_GT(k->speed, 0);
  EXPECT_EQ(k->eta, (1000 - 500) / k->speed);
  EXPECT_EQ(m->Get(waiting)->retryAt, 777);
  EXPECT_EQ(m->Get(failed)->retryAt, 888);
  EXPECT_TRUE(m->Get(done)->exists);
  EXPECT_FALSE(m->Get(gone)->exists);
  EXPECT_EQ(m->Get(waiting)->maxConns, m->settings()->maxConns);
  ASSERT_TRUE(m->Pause(known));
  EXPECT_EQ(m->Get(known)->eta, -1);
  EXPECT_FALSE(m->Get(known)->exists);
  EXPECT_EQ(m->Get("nope").error().msg, "download not found");
  EXPECT_EQ(m->Detail("nope").error().msg, "download not found");
}

TEST_F(ViewTest, DetailSegments) {
  auto m = open_scripted();
  std::string empty = add(*m, "empty.bin");
  std::string full = add(*m, "full.bin");
  std::string part = add(*m, "part.bin");
  change(*m, empty, [](Item& i) {
    i.d.status = status::completed;
    i.d.size = 0;
  });
  change(*m, full, [](Item& i) {
    i.d.status = status::completed;
    i.d.size = 42;
  });
  change(*m, part, [](Item& i) { i.d.segments = {{0, 10, 10}, {10, 20, 15}, {20, -1, 20}}; });
  auto e = m->Detail(empty);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->segs.empty());
  EXPECT_NE(json(*e).find("\"rev\":" + std::to_string(e->view.rev) + ",\"segs\":[]}"),
            std::string::npos);
  auto f = m->Detail(full);
  EXPECT_EQ(f->segs, (std::vector<SegView>{{0, 42, 42, false, "done"}}));
  auto p = m->Detail(part);
  EXPECT_EQ(p->segs, (std::vector<SegView>{{0, 10, 10, false, "done"},
                                           {10, 20, 15, false, "waiting"},
                                           {20, -1, 20, false, "waiting"}}));
  ASSERT_TRUE(m->Start(part));
  EXPECT_TRUE(m->Detail(part)->segs.empty());  // the scripted runner reports none
}

TEST_F(ViewTest, FindByURL) {
  auto m = open_scripted();
  std::string a = add(*m, "same.bin");
  std::string b = add(*m, "other.bin");
  change(*m, b, [](Item& i) { i.d.finalURL = "https://h.test/same.bin"; });
  AddRequest r = req("https://h.test/same.bin");
  r.pending = true;
  auto pending = m->Add(r);
  ASSERT_TRUE(pending);
  EXPECT_EQ(m->FindByURL("https://h.test/same.bin"), (std::vector<std::string>{a, b}));
  EXPECT_TRUE(m->FindByURL("https://H.test/same.bin").empty());
  EXPECT_TRUE(m->FindByURL("").empty());
}

// A client that applies every changes-only answer to its copy ends with the full list.
TEST_F(ViewTest, ChangesRebuildTheFullList) {
  auto m = open_scripted();
  Settings s = cloneSettings(*m->settings());
  s.queues.push_back(
      QueueCfg{.id = "q2", .name = "Second", .maxActive = 2, .schedule = {}, .onDone = ""});
  ASSERT_TRUE(m->SetSettings(s));
  std::mt19937 rng(20261226);
  runners_.set_script([](const Item& it) {
    Script sc;
    // The last letter of the name picks the end: completed, retried or failed for good.
    char c = it.d.url.back();
    if (c == '0') sc.ok = true;
    if (c == '1') sc.failure = errf(code::network, false, "dropped");
    if (c == '2') sc.failure = errf(code::http, true, "gone");
    return sc;
  });

  std::vector<std::string> order;
  std::map<std::string, std::string> copy;  // id -> view JSON
  uint64_t rev = 0;
  auto apply = [&](const core::Snapshot& snap) {
    if (snap.full) {
      order.clear();
      copy.clear();
    }
    for (const auto& id : snap.removed) {
      copy.erase(id);
      std::erase(order, id);
    }
    for (const auto& v : snap.items) {
      if (!copy.count(v.id)) order.push_back(v.id);
      copy[v.id] = json(v);
    }
    rev = snap.rev;
  };
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& d : m->records()) out.push_back(d.id);
    return out;
  };
  auto pick = [&]() -> std::string {
    auto all = ids();
    if (all.empty()) return "none";
    return all[rng() % all.size()];
  };
  const std::vector<std::string> queues = {"", "main", "q2"};
  int n = 0;
  for (int step = 0; step < 400; ++step) {
    int op = static_cast<int>(rng() % 14);
    std::string id = pick();
    switch (op) {
      case 0:
      case 1: {
        AddRequest r =
            req("https://h.test/f" + std::to_string(n++) + ".bin" + std::to_string(rng() % 3));
        r.queue = queues[rng() % 3];
        r.start = rng() % 2;
        r.pending = rng() % 5 == 0;
        (void)m->Add(r);
        break;
      }
      case 2:
        (void)m->Remove(id, rng() % 2);
        break;
      case 3:
        (void)m->Pause(id);
        break;
      case 4:
        (void)m->Start(id);
        break;
      case 5:
        (void)m->Restart(id);
        break;
      case 6: {
        Patch p;
        p.desc = "d" + std::to_string(step);
        if (rng() % 2) p.queue = queues[rng() % 3];
        if (rng() % 2) p.limit = static_cast<int64_t>(rng() % 3) * 1000 - 500;
        if (rng() % 2) p.maxConns = static_cast<int64_t>(rng() % 40);
        (void)m->Update(id, p);
        break;
      }
      case 7:
        if (auto r = runner_of(id)) r->release();
        break;
      case 8:
        if (auto r = runner_of(id)) {
          r->set_progress(static_cast<int64_t>(rng() % 1000), 1000, 1 + rng() % 4);
          m->tickProgress();
        }
        break;
      case 9:
        (void)m->StartQueue(queues[1 + rng() % 2]);
        break;
      case 10:
        (void)m->StopQueue(queues[1 + rng() % 2]);
        break;
      case 11: {
        auto all = ids();
        std::shuffle(all.begin(), all.end(), rng);
        m->ReorderQueue(queues[1 + rng() % 2], all);
        break;
      }
      case 12:
        if (rng() % 4 == 0) m->StopAll();
        break;
      case 13: {
        ConfirmRequest c;
        c.later = rng() % 2;
        c.queue = queues[rng() % 3];
        (void)m->Confirm(id, c);
        break;
      }
    }
    if (rng() % 3 == 0) apply(m->Snapshot(rev));
    // Runs end and queue passes run on their own threads: catch up until the list holds still.
    bool same = false;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!same && std::chrono::steady_clock::now() < deadline) {
      apply(m->Snapshot(rev));
      auto full = m->Snapshot(0);
      if (full.rev != rev) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      std::vector<std::string> want_order;
      std::map<std::string, std::string> want;
      for (const auto& v : full.items) {
        want_order.push_back(v.id);
        want[v.id] = json(v);
      }
      same = true;
      EXPECT_EQ(order, want_order) << "step " << step;
      EXPECT_EQ(copy, want) << "step " << step;
    }
    ASSERT_TRUE(same) << "the list kept moving at step " << step;
  }
}

// ---- Statistics ----------------------------------------------------------------------------

class StatsTest : public qlm::testing::ManagerFixture {
 protected:
  void SetUp() override {
    env_.set("TZ", "UTC");
    tzset();
  }
  void TearDown() override {
    ManagerFixture::TearDown();
    env_.unset("TZ");
    tzset();
  }
  static SysClock::time_point day(int y, int mo, int d) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = 12;
    return SysClock::from_time_t(timegm(&tm));
  }
};

TEST_F(StatsTest, KeepsAtMost400DaysAndWritesCompactJSON) {
  Stats st;
  st.load(data());
  auto first = day(2024, 1, 1);
  for (int i = 0; i < 400; ++i) st.addBytes(first + std::chrono::hours(24 * i), 1);
  EXPECT_EQ(st.dayCount(), 400u);
  st.addBytes(first + std::chrono::hours(24 * 399), 5);  // an existing day
  EXPECT_EQ(st.dayCount(), 400u);
  st.addFile(first + std::chrono::hours(24 * 400));
  EXPECT_EQ(st.dayCount(), 370u);
  StatsView v;
  st.fill(v, first + std::chrono::hours(24 * 400), 3);
  EXPECT_EQ(v.totalBytes, 405);
  EXPECT_EQ(v.totalFiles, 1);
  ASSERT_EQ(v.days.size(), 3u);
  EXPECT_EQ(v.days[0].day, dayKey(first + std::chrono::hours(24 * 398)));
  EXPECT_EQ(v.days[1].bytes, 6);
  EXPECT_EQ(v.days[2].files, 1);

  fs::create_directories(data());
  st.save(data());
  std::string text = read_file(path("stats.json"));
  EXPECT_EQ(text.rfind("{\"days\":{\"", 0), 0u) << text.substr(0, 80);
  EXPECT_NE(text.find("}},\"totalBytes\":405,\"totalFiles\":1,\"since\":"), std::string::npos);
  EXPECT_EQ(fs::status(path("stats.json")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  Stats back;
  back.load(data());
  EXPECT_EQ(back.encode(), st.encode());
  // Nothing new: nothing written.
  fs::remove(path("stats.json"));
  st.save(data());
  EXPECT_FALSE(fs::exists(path("stats.json")));
}

TEST_F(StatsTest, DamagedFilesStartFresh) {
  const std::string cases[] = {
      "",
      "not json",
      R"({"days":null,"totalBytes":9,"totalFiles":9,"since":5})",
      R"({"totalBytes":9,"totalFiles":9,"since":5})",
      R"({"days":[1],"totalBytes":9})",
      R"({"days":{"2026-01-01":{"bytes":"x"}},"totalBytes":9})",
  };
  fs::create_directories(data());
  for (const auto& c : cases) {
    write_file(path("stats.json"), c);
    fs::remove(path("stats.json.bak"));
    int64_t before = nowMs();
    Stats st;
    st.load(data());
    StatsView v;
    st.fill(v, SysClock::now(), 1);
    EXPECT_EQ(v.totalBytes, 0) << c;
    EXPECT_EQ(v.totalFiles, 0) << c;
    EXPECT_GE(v.since, before) << c;
  }
  write_file(path("stats.json"), R"({"days":{"2026-01-02":{"bytes":7,"files":1}},"totalBytes":70,)"
                                 R"("totalFiles":3,"since":0})");
  Stats st;
  st.load(data());
  StatsView v;
  st.fill(v, day(2026, 1, 3), 2);
  EXPECT_EQ(v.totalBytes, 70);
  EXPECT_GT(v.since, 0);
  EXPECT_EQ(json(v.days), R"([{"day":"2026-01-02","bytes":7,"files":1},)"
                          R"({"day":"2026-01-03","bytes":0,"files":0}])");
}

TEST_F(StatsTest, SnapshotUsesTheClockAndCountsTheList) {
  auto clock = std::make_shared<std::atomic<int64_t>>(util::to_ms(day(2026, 3, 1)));
  Options o;
  o.clock = [clock] { return util::from_ms(clock->load()); };
  auto m = open_scripted(std::move(o));
  runners_.set_script([](const Item&) {
    Script s;
    s.ok = true;
    s.doneAtEnd = 10;
    return s;
  });
  AddRequest r = req("https://h.test/a.zip");
  r.start = true;
  auto a = m->Add(r);
  ASSERT_TRUE(a);
  ASSERT_TRUE(m->Add(req("https://h.test/b.mp3")));
  AddRequest p = req("https://h.test/p.bin");
  p.pending = true;
  auto pend = m->Add(p);
  ASSERT_TRUE(pend);
  ASSERT_TRUE(eventually([&] { return runners_.made().size() >= 2; }));
  for (auto& run : runners_.made()) run->release();
  ASSERT_TRUE(eventually([&] {
    return m->Get(a->id)->status == status::completed &&
           m->Get(pend->id)->status == status::completed;
  }));

  auto v = m->StatsSnapshot(7);
  ASSERT_EQ(v.days.size(), 7u);
  EXPECT_EQ(v.days.back().day, "2026-03-01");
  EXPECT_EQ(v.days.front().day, "2026-02-23");
  EXPECT_EQ(m->StatsSnapshot(0).days.size(), 30u);
  EXPECT_EQ(m->StatsSnapshot(-3).days.size(), 30u);
  EXPECT_EQ(v.listCount, 2);
  EXPECT_EQ(v.listBytes, 10);
  EXPECT_EQ(v.totalFiles, 2);  // every completion counts; the list counts skip the pending one
  EXPECT_EQ(v.byStatus.at(status::completed), 1);
  EXPECT_EQ(v.byStatus.at(status::queued), 1);
  std::string text = json(v);
  EXPECT_EQ(text.rfind("{\"totalBytes\":", 0), 0u);
  EXPECT_NE(text.find(",\"byCategory\":{"), std::string::npos);
  EXPECT_NE(text.find("},\"listBytes\":10,\"listCount\":2}"), std::string::npos);
}

// Bytes count as growth of a run's done; a run that ends before the next progress pass must
// still count what it received since the pass before, or a fast download counts nothing.
TEST_F(StatsTest, EveryByteOfARunCountsWhenItEndsBetweenTwoPasses) {
  auto m = open_scripted();
  // The tick loop's own passes stay out of the way: only the passes a case asks for run.
  util::Done released;
  m->setTickHook([released] { released.wait_for(60s); });
  struct Release {
    util::Done d;
    ~Release() { d.close(); }
  } release{released};
  struct Case {
    std::string name;
    int64_t seen;     // done that a progress pass sees during the run; -1: no pass
    int64_t atEnd;    // the runner's done when the run ends
    int64_t size;     // the size it reports (-1: unknown)
    std::string end;  // "ok", "fail" or "pause"
    int64_t want;     // bytes the statistics gain
  };
  const int64_t MiB = 1 << 20;
  const Case cases[] = {
      {"completes before any pass", -1, 3 * MiB, 3 * MiB, "ok", 3 * MiB},
      {"completes after a pass saw a part", MiB, 3 * MiB, 3 * MiB, "ok", 3 * MiB},
      {"completes with an unknown size", -1, 777, -1, "ok", 777},
      {"fails after a pass saw a part", 1000, 5000, -1, "fail", 5000},
      {"is paused before any pass", -1, 2000, 10000, "pause", 2000},
      {"starts over below what a pass saw", 4000, 300, -1, "fail", 4000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runners_.set_script([&c](const Item&) {
      Script s;
      s.ok = c.end == "ok";
      if (c.end == "fail") s.failure = errf(code::network, true, "broken off");
      if (c.end == "ok") s.doneAtEnd = c.atEnd;
      return s;
    });
    int64_t before = m->StatsSnapshot(1).totalBytes;
    size_t made = runners_.made().size();
    AddRequest r = req("https://h.test/" + std::to_string(made) + ".bin");
    r.start = true;
    auto v = m->Add(r);
    ASSERT_TRUE(v);
    ASSERT_TRUE(runners_.wait_made(made + 1, 10s));
    auto run = runners_.last();
    ASSERT_TRUE(run->wait_started(10s));
    if (c.seen >= 0) {
      run->set_progress(c.seen, c.size, 1);
      m->tickProgress();
      EXPECT_EQ(m->StatsSnapshot(1).totalBytes - before, c.seen);
    }
    run->set_progress(c.atEnd, c.size, 1);
    if (c.end == "pause") {
      ASSERT_TRUE(m->Pause(v->id));
    } else {
      run->release();
    }
    ASSERT_TRUE(eventually([&] { return !running(m, v->id); }));
    EXPECT_EQ(m->StatsSnapshot(1).totalBytes - before, c.want);
  }
}

}  // namespace
}  // namespace qlm::core
