/*
 * Drives a download manager over a temporary data folder and checks what it returns, keeps in
 * memory and writes to disk. Many tests open a manager, add downloads as requests and compare the
 * returned view with the record behind it; closing and reopening then shows what survives in
 * state.json. Others plant files or records before opening, so that the load rules and the
 * recovery from the backup show. The tests on threads and processes hold up a tick pass, count
 * file replacements, or kill a forked child while it saves. The last three tests check the helpers
 * for checksums, path comparison and stored headers.
 */
#include "core/manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "core/store.h"
#include "plat/plat.h"
#include "support/manager_fixture.h"
#include "util/json.h"

namespace qlm::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qlm::testing::file_exists;
using qlm::testing::read_file;
using qlm::testing::write_file;

using ManagerTest = qlm::testing::ManagerFixture;
using qlm::testing::req;

TEST_F(ManagerTest, AFreshFolderGetsItsFilesAndAnEmptyList) {
  auto m = open();
  ASSERT_TRUE(m);
  EXPECT_TRUE(file_exists(path("config.json")));
  EXPECT_EQ(m->UIToken().size(), 64u);
  EXPECT_EQ(m->SettingsRev(), 1u);
  // The list is compared after the close, because nothing was added and so no change has asked for
  // a save before it.
  close(m);
  EXPECT_EQ(read_file(path("state.json")), R"({"version":1,"downloads":[]})");
}

TEST_F(ManagerTest, FailsClearlyWhenItsFilesCannotBeMade) {
  // A plain file stands where a parent folder is needed. That fails for root too, which permission
  // bits would not stop.
  write_file(tmp_.file("blocker"), "x");
  Options o;
  o.dataDir = tmp_.file("blocker/data");
  // NewManager is called directly so that its error can be inspected.
  auto m = Manager::NewManager(o);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().msg.starts_with("cannot create the data folder " +
                                        tmp_.file("blocker/data") + ": "))
      << m.error().msg;

  // create_directories makes the data folder as well, so this attempt gets past the folder step
  // and fails at the configuration instead.
  fs::create_directories(path("config.json.tmp"));  // the atomic write cannot open its file
  Options o2;
  o2.dataDir = data();
  auto m2 = Manager::NewManager(o2);
  ASSERT_FALSE(m2);
  EXPECT_TRUE(m2.error().msg.starts_with("cannot write the configuration: ")) << m2.error().msg;
}

TEST_F(ManagerTest, AddRefusesBadAddresses) {
  auto m = open();
  struct Case {
    std::string url, error;
  };
  const Case cases[] = {
      {"", "the address is not valid"},
      {"not an address", "the address is not valid"},
      {"http://", "the address is not valid"},
      {"http:///path/only", "the address is not valid"},
      {"mailto:someone@example.test", "addresses starting with \"mailto://\" are not supported"},
      {"file:///etc/passwd", "addresses starting with \"file://\" are not supported"},
      {"javascript://x/alert(1)", "addresses starting with \"javascript://\" are not supported"},
      {"http://h.test/\x01", "the address is not valid"},
      {"http://h.test/" + std::string(16385 - 14, 'a'), "the address is too long"},
  };
  for (const auto& c : cases) {
    auto r = m->Add(req(c.url));
    ASSERT_FALSE(r) << c.url.substr(0, 40);
    EXPECT_EQ(r.error().msg, c.error) << c.url.substr(0, 40);
  }
  EXPECT_TRUE(m->records().empty());  // nothing half-made stays behind

  // The length counts after trimming: 16388 characters are typed, the four outer spaces go, and
  // 16384 is still accepted.
  auto ok = m->Add(req("  http://h.test/" + std::string(16384 - 14, 'a') + "  "));
  ASSERT_TRUE(ok) << ok.error().msg;
  EXPECT_EQ(ok->url.size(), 16384u);
}

// All cases go to one manager, so their target paths must differ; a repeated one would come back
// numbered, as in "name (1).zip".
TEST_F(ManagerTest, AddChoosesKindNameFolderAndQueue) {
  auto m = open_scripted();
  std::string D = downloads();
  struct Case {
    const char* name;
    AddRequest r;
    // The expected values stand in the order in which the table gives them after the request.
    std::string kind, fileName, dir, category, queue, status;
  };
  // Applies fn to a fresh request and returns it, so that a case can set its extra fields inside
  // the table.
  auto with = [](std::string url, auto fn) {
    AddRequest r = req(std::move(url));
    fn(r);
    return r;
  };
  // The category follows from the file name unless it is chosen, and it decides the folder unless
  // one is given: b.bin stays in "programs" although it goes to sub/dir. Names without a known
  // kind of ending land in the download folder itself under "general".
  std::vector<Case> cases = {
      {"plain http", req("http://h.test/a/file.zip"), "http", "file.zip", D + "/Compressed",
       "compressed", "main", "queued"},
      {"capital scheme", req("HTTPS://h.test/Song.MP3"), "http", "Song.MP3", D + "/Music", "music",
       "main", "queued"},
      {"video kind is not taken", with("https://h.test/x.pdf", [](auto& r) { r.kind = "video"; }),
       "http", "x.pdf", D + "/Documents", "documents", "main", "queued"},
      {"ftp wins over hls", with("ftp://h.test/x.iso", [](auto& r) { r.kind = "hls"; }), "ftp",
       "x.iso", D + "/Compressed", "compressed", "main", "queued"},
      {"generic name takes the title",
       with("https://h.test/download.php", [](auto& r) { r.title = "  Quarterly Report "; }),
       "http", "Quarterly Report.php", D, "general", "main", "queued"},
      {"hls without title", with("https://h.test/live/index.m3u8", [](auto& r) { r.kind = "hls"; }),
       "hls", "h.test video.mp4", D + "/Video", "video", "main", "queued"},
      {"hls with title",
       with("https://h.test/live/index.m3u8",
            [](auto& r) {
              r.kind = "hls";
              r.title = "Concert";
            }),
       "hls", "Concert.mp4", D + "/Video", "video", "main", "queued"},
      {"hls with a chosen ts name",
       with("https://h.test/live/index.m3u8",
            [](auto& r) {
              r.kind = "hls";
              r.fileName = "clip.ts";
            }),
       "hls", "clip.mp4", D + "/Video", "video", "main", "queued"},
      {"video tool, audio only",
       with("https://h.test/watch?v=1",
            [](auto& r) {
              r.kind = "ytdlp";
              r.audioOnly = true;
            }),
       "ytdlp", "h.test video", D + "/Music", "music", "main", "queued"},
      {"chosen category", with("https://h.test/a.bin", [](auto& r) { r.category = "documents"; }),
       "http", "a.bin", D + "/Documents", "documents", "main", "queued"},
      {"relative folder under the default",
       with("https://h.test/b.bin", [](auto& r) { r.dir = "sub/dir"; }), "http", "b.bin",
       D + "/sub/dir", "programs", "main", "queued"},
      {"unknown queue falls back to main",
       with("https://h.test/c.bin", [](auto& r) { r.queue = "nope"; }), "http", "c.bin",
       D + "/Programs", "programs", "main", "queued"},
      {"start at once leaves the queue empty",
       with("https://h.test/d.bin", [](auto& r) { r.start = true; }), "http", "d.bin",
       D + "/Programs", "programs", "", "connecting"},
      {"name that tries to leave its folder",
       with("https://h.test/e", [](auto& r) { r.fileName = "../../../etc/cron.d/evil"; }), "http",
       ".._.._.._etc_cron.d_evil", D, "general", "main", "queued"},
  };
  // Positions must rise from case to case, starting above 0. The case that starts at once has no
  // queue and is left out of the comparison.
  int64_t last_qpos = 0;
  for (auto& c : cases) {
    auto v = m->Add(c.r);
    ASSERT_TRUE(v) << c.name << ": " << v.error().msg;
    EXPECT_EQ(v->kind, c.kind) << c.name;
    EXPECT_EQ(v->fileName, c.fileName) << c.name;
    EXPECT_EQ(v->dir, c.dir) << c.name;
    EXPECT_EQ(v->category, c.category) << c.name;
    EXPECT_EQ(v->queue, c.queue) << c.name;
    EXPECT_EQ(v->status, c.status) << c.name;
    EXPECT_EQ(v->path, v->dir + "/" + v->fileName) << c.name;
    // lexically_normal resolves ".." on the text alone. With its slashes kept,
    // "../../../etc/cron.d/evil" would climb out of the download folder; with underscores in their
    // place it is one file name and stays inside.
    EXPECT_TRUE(fs::path(v->path).lexically_normal().string().starts_with(D)) << c.name;
    if (!c.queue.empty()) {
      EXPECT_GT(v->qPos, last_qpos) << c.name;
      last_qpos = v->qPos;
    }
  }
}

TEST_F(ManagerTest, AddTakesHeadersLoginLimitsAndChecksum) {
  auto m = open();
  AddRequest r = req("https://h.test/f.zip");
  // Of these five headers only X-Token is kept, with its name trimmed. Range, host and
  // Content-Length are dropped whatever their case, and so is the one without a name. Cookie joins
  // the map from its own field.
  r.headers = {{" X-Token ", "abc"},
               {"Range", "bytes=0-"},
               {"host", "evil"},
               {"Content-Length", "1"},
               {"", "x"}};
  r.cookie = " sid=1 ";
  r.user = "bob";
  r.pass = "hunter2";
  // The request asks for 50 connections and the view shows 32, the upper limit.
  r.maxConns = 50;
  r.checksum = "SHA-256: " + std::string(64, 'A');
  auto v = m->Add(r);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->maxConns, 32);
  EXPECT_TRUE(v->hasPass);
  ASSERT_TRUE(v->checksum);
  EXPECT_EQ(v->checksum->algo, "sha256");
  // The view tells through hasPass that there is a password; its text is compared on the item.
  auto it = m->itemByID(v->id);
  ASSERT_TRUE(it);
  std::map<std::string, std::string> want = {{"Cookie", "sid=1"}, {"X-Token", "abc"}};
  EXPECT_EQ(it->d.headers, want);
  // headersEnc is the form that is saved, so it has to decode to the very map held in memory.
  EXPECT_EQ(unprotectHeaders(it->d.headersEnc), want);
  EXPECT_EQ(it->pass, "hunter2");

  close(m);
  std::string state = read_file(path("state.json"));
  // Not even a header's name may be readable in the list file, which is why X-Token is searched
  // for beside the two values.
  for (const char* secret : {"hunter2", "sid=1", "X-Token"}) {
    EXPECT_EQ(state.find(secret), std::string::npos) << secret;
  }
  // A second manager has just the files to go by, so equal headers and password here prove that
  // the stored forms can be read back.
  auto again = open();
  auto back = again->itemByID(v->id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->d.headers, want);
  EXPECT_EQ(back->pass, "hunter2");

  AddRequest zero = req("https://h.test/g.zip");
  zero.maxConns = 0;
  EXPECT_EQ(again->Add(zero)->maxConns, 8);  // the view shows the setting; the record keeps 0
  // The newest record is taken from the end of the list, which relies on Add appending.
  EXPECT_EQ(again->itemByID(again->records().back().id)->d.maxConns, 0);
}

TEST_F(ManagerTest, PlacementNumbersNamesThatAreTakenAndFreesCompletedOnes) {
  auto m = open();
  // Two hosts offer the same file name. Both downloads go to the same folder, so the second must
  // be numbered although nothing is on disk yet.
  auto a = m->Add(req("https://h.test/same.iso"));
  auto b = m->Add(req("https://mirror.test/same.iso"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->fileName, "same.iso");
  EXPECT_EQ(b->fileName, "same (1).iso");  // taken by a download before any file exists
  EXPECT_EQ(a->path + ".qlmpart", m->itemByID(a->id)->d.partPath);

  // A file of the user's and another download's part file both take a name.
  write_file(downloads() + "/Documents/mine.pdf", "user data");
  write_file(downloads() + "/Documents/other.pdf.qlmpart", "part");
  EXPECT_EQ(m->Add(req("https://h.test/mine.pdf"))->fileName, "mine (1).pdf");
  EXPECT_EQ(m->Add(req("https://h.test/other.pdf"))->fileName, "other (1).pdf");
  // The numbering must leave the user's file as it was, not merely pick another name.
  EXPECT_EQ(read_file(downloads() + "/Documents/mine.pdf"), "user data");

  // A completed download whose file was deleted frees its name.
  auto ia = m->itemByID(a->id);
  {
    // The status is changed by hand, under the manager's mutex because its own threads use the
    // records too. No file was ever written, so the record looks like a completed download whose
    // file was deleted.
    std::lock_guard lock(m->mu);
    ia->d.status = status::completed;
  }
  // The record of a still exists, but being completed without a file it no longer holds
  // "same.iso". The new download takes the name, so the next request finds it in use again.
  EXPECT_EQ(m->Add(req("https://h.test/same.iso"))->fileName, "same.iso");
  // b still holds "same (1).iso" until it completes too.
  EXPECT_EQ(m->Add(req("https://h.test/same.iso"))->fileName, "same (2).iso");
  auto ib = m->itemByID(b->id);
  {
    std::lock_guard lock(m->mu);
    ib->d.status = status::completed;
  }
  // "same.iso" and "same (2).iso" are held by the two downloads added above. Completing b opens
  // the gap between them, and the lowest free number is used.
  EXPECT_EQ(m->Add(req("https://h.test/same.iso"))->fileName, "same (1).iso");
}

TEST_F(ManagerTest, TypedFoldersAreUnderstoodAndUnusableOnesRefused) {
  auto m = open();
  AddRequest quoted = req("https://h.test/q.bin");
  // Both the outer spaces and the quotes have to go, while the space inside the folder name stays.
  quoted.dir = " \"" + tmp_.file("quoted dir") + "\" ";
  auto v = m->Add(quoted);
  ASSERT_TRUE(v) << v.error().msg;
  EXPECT_EQ(v->dir, tmp_.file("quoted dir"));
  EXPECT_TRUE(fs::is_directory(tmp_.file("quoted dir")));

  AddRequest tilde = req("https://h.test/t.bin");
  // A leading "~" stands for the home folder.
  tilde.dir = "~/Saved";
  EXPECT_EQ(m->Add(tilde)->dir, home() + "/Saved");

  // A file in the place of the parent folder makes the folder below it impossible to create.
  write_file(tmp_.file("file-not-folder"), "x");
  AddRequest bad = req("https://h.test/b.bin");
  bad.dir = tmp_.file("file-not-folder/sub");
  auto r = m->Add(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "folder");
  EXPECT_TRUE(r.error().fatal);
  EXPECT_TRUE(r.error().msg.starts_with("the folder " + tmp_.file("file-not-folder/sub") +
                                        " cannot be used: "));
  // CheckDir must refuse the same folder that Add refused, so that checking first and adding
  // afterwards agree.
  EXPECT_FALSE(m->CheckDir(tmp_.file("file-not-folder/sub")));
  // An empty folder is accepted; a request without one goes under the default folder.
  EXPECT_TRUE(m->CheckDir(""));
  EXPECT_TRUE(m->CheckDir(tmp_.file("fresh")));
  // The probe file is gone again.
  for (const auto& e : fs::directory_iterator(tmp_.file("fresh"))) {
    // Each leftover is reported by name and the loop goes on. The iterator throws if the folder is
    // missing, so reaching the end also shows that CheckDir created it.
    ADD_FAILURE() << "left behind: " << e.path();
  }
}

TEST_F(ManagerTest, EventsAndPendingDownloads) {
  auto m = open_scripted();
  // The listener can run on a thread of the manager, so got is read and written under mu.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> got;
  m->Listen([&](const Event& e) {
    std::lock_guard lock(mu);
    got.push_back(e);
    cv.notify_all();
  });
  // The pending download is added first: had it emitted an event, that event would be got[0] and
  // the checks on the ID and name would fail.
  AddRequest p = req("https://h.test/pending.zip");
  p.pending = true;
  auto pv = m->Add(p);
  ASSERT_TRUE(pv);
  EXPECT_TRUE(pv->pending);
  EXPECT_EQ(pv->queue, "");
  auto v = m->Add(req("https://h.test/seen.zip"));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !got.empty(); }));
  lock.unlock();
  // The lock is released during this pause, because the listener needs it to append. A late second
  // event thus gets its chance to spoil the count.
  std::this_thread::sleep_for(100ms);
  lock.lock();
  ASSERT_EQ(got.size(), 1u);  // the pending download emits nothing
  EXPECT_EQ(got[0].type, "added");
  EXPECT_EQ(got[0].id, v->id);
  EXPECT_EQ(got[0].name, "seen.zip");
}

// The load rules: what was running comes back paused to be resumed, an unconfirmed download
// becomes ordinary, a deleted queue's downloads move to the main queue, bad records drop.
TEST_F(ManagerTest, AClosedAndReopenedListKeepsEveryFieldUnderTheLoadRules) {
  // Nearly all fields get a value of their own, so that one lost in saving or loading shows up
  // when whole records are compared.
  Download running;
  running.id = "aaaaaaaaaaaa";
  running.url = "https://h.test/r.bin";
  running.kind = "http";
  running.dir = downloads();
  running.fileName = "r.bin";
  running.category = "general";
  running.queue = "gone";
  running.qPos = 3;
  running.size = 100;
  running.done = 40;
  running.status = "downloading";
  running.resumable = 1;
  // Each segment is start, end and current position. 20 bytes of the first and 70 - 50 = 20 of the
  // second are in, which agrees with done = 40 out of 100.
  running.segments = {{0, 50, 20}, {50, 100, 70}};
  running.etag = "\"e\"";
  running.created = 1;
  running.partPath = downloads() + "/r.bin.qlmpart";
  running.retries = 2;
  Download pend = running;
  // Already paused before the load, so unlike the first record it must not come back with
  // wasActive set.
  pend.id = "bbbbbbbbbbbb";
  pend.status = "paused";
  pend.pending = true;
  pend.queue = "main";
  Download nostatus = running;
  nostatus.id = "cccccccccccc";
  nostatus.status = "";
  // An empty queue is a valid state and stays empty; only a name that no queue has, such as
  // "gone", turns into "main".
  nostatus.queue = "";
  Download dup = running;  // same ID as the first: dropped
  // The differing address shows which of the two records was kept.
  dup.url = "https://other.test/";
  Download noid = running;
  noid.id = "";
  bj::object file{
      {"version", 1},
      {"downloads", bj::value_from(std::vector<Download>{running, pend, nostatus, dup, noid})}};
  // No manager has run yet, so the folder has to exist before the list can be planted in it.
  fs::create_directories(data());
  write_file(path("state.json"), util::to_compact(file));

  auto m = open();
  auto recs = m->records();
  ASSERT_EQ(recs.size(), 3u);
  Download want_running = running;
  want_running.status = "paused";
  // wasActive remembers that the download was running, since the status itself is now "paused".
  want_running.wasActive = true;
  want_running.queue = "main";
  Download want_pend = pend;
  want_pend.pending = false;
  Download want_nostatus = nostatus;
  want_nostatus.status = "paused";
  EXPECT_EQ(recs[0], want_running);
  EXPECT_EQ(recs[1], want_pend);
  EXPECT_EQ(recs[2], want_nostatus);

  // Closing and opening again changes nothing more.
  close(m);
  auto m2 = open();
  // The load rules must settle in one pass. wasActive in particular has to survive this load,
  // although the status read is now "paused".
  EXPECT_EQ(m2->records(), recs);
}

// A list file that does not parse, cut off or valid JSON without a list of downloads, must not
// cost the downloads that its backup holds: not at the load, nor at the saves after it.
TEST_F(ManagerTest, ABrokenListIsMovedAsideAndTheBackupRead) {
  // The first text is cut off; the others are valid JSON of the wrong shape: no object, or no
  // array under "downloads". Reading any of them as an empty list would lose the downloads.
  const char* broken[] = {
      "{\"version\":1,\"downloads\":[{\"id\":",
      "null",
      R"({"version":1})",
      R"({"version":1,"downloads":null})",
      R"({"version":1,"downloads":{}})",
      "[]",
      "0",
  };
  for (const char* text : broken) {
    SCOPED_TRACE(text);
    // Starting from an empty folder keeps the files of the previous round from being counted in
    // this one.
    fs::remove_all(data());
    auto m = open();
    std::vector<std::string> ids;
    for (const char* name : {"a.zip", "b.zip", "c.zip"}) {
      auto v = m->Add(req(std::string("https://h.test/") + name));
      ASSERT_TRUE(v);
      ids.push_back(v->id);
    }
    close(m);
    // The good list is copied before it is overwritten, so the backup is now the one place that
    // holds the three downloads.
    fs::copy_file(path("state.json"), path("state.json.bak"), fs::copy_options::overwrite_existing);
    write_file(path("state.json"), text);
    // The log grows over all rounds. This mark lets the check below look at the lines of this load
    // alone.
    size_t logBefore = logged().size();

    auto m2 = open();
    auto recs = m2->records();
    ASSERT_EQ(recs.size(), 3u);
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(recs[i].id, ids[i]);
    std::vector<std::string> aside;
    // The middle of the moved file's name varies, so it is found by its beginning and end. There
    // must be exactly one, holding the broken text unchanged.
    for (const auto& e : fs::directory_iterator(data())) {
      std::string n = e.path().filename().string();
      if (n.starts_with("state.corrupt-") && n.ends_with(".json")) aside.push_back(n);
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(path(aside[0])), text);
    std::vector<std::string> lines = logged();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(logBefore));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(path("state.json") + " does not parse ("), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("moved it aside to " + path(aside[0])), std::string::npos) << lines[0];

    // Two saves later the backup still holds the three downloads.
    ASSERT_TRUE(m2->Add(req("https://h.test/new.zip")));
    // A save that turned the current list into the backup could do its damage at the first write
    // or at the next, so two are made. The backup may gain the new download but must not lose an
    // old one.
    m2->Flush();
    m2->Flush();
    std::string bak = read_file(path("state.json.bak"));
    for (const auto& id : ids) EXPECT_NE(bak.find(id), std::string::npos) << bak;
    close(m2);
  }
}

// With nothing left to read the manager still opens, with an empty list. The close then writes a
// valid list file but leaves the unreadable backup byte for byte.
TEST_F(ManagerTest, BothFilesBrokenGiveAnEmptyListAndKeepTheBackup) {
  fs::create_directories(data());
  write_file(path("state.json"), "garbage");
  write_file(path("state.json.bak"), "more garbage");
  auto m = open();
  EXPECT_TRUE(m->records().empty());
  close(m);
  EXPECT_EQ(read_file(path("state.json")), R"({"version":1,"downloads":[]})");
  EXPECT_EQ(read_file(path("state.json.bak")), "more garbage");
}

TEST_F(ManagerTest, TheSaveLoopWritesSoonAfterAChange) {
  auto m = open();
  ASSERT_TRUE(m->Add(req("https://h.test/soon.zip")));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Neither Flush nor Close is called, so the file can only come from the manager's own save loop.
  // The deadline ends the wait if it never does.
  while (!file_exists(path("state.json")) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(file_exists(path("state.json")));
  EXPECT_NE(read_file(path("state.json")).find("soon.zip"), std::string::npos);
}

// A pass stuck in the tick loop must not keep Close from writing the files.
TEST_F(ManagerTest, CloseReturnsAndWritesTheFilesWhileATickPassIsStuck) {
  auto m = open();
  // entered tells the test that a pass is inside the hook; release lets that pass go on.
  util::Done entered, release;
  std::atomic<bool> blocked{false};
  m->setTickHook([&] {
    // exchange returns the old value, so the first pass blocks and any later one returns at once.
    if (blocked.exchange(true)) return;
    entered.close();
    release.wait_for(60s);
  });
  // Shortens the time that Close waits for the loops. The limit of 5 s checked below lies far
  // under the 60 s for which the hook can hold a pass.
  m->closeWait = 300ms;
  // The pass must be stuck before Close is called, or the test would measure an ordinary close.
  ASSERT_TRUE(entered.wait_for(10s));
  ASSERT_TRUE(m->Add(req("https://h.test/written.zip")));
  auto t0 = std::chrono::steady_clock::now();
  m->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_NE(read_file(path("state.json")).find("written.zip"), std::string::npos);
  // The fixture's list holds a reference as well; without removing it, m would not be the last one
  // outside the loop.
  std::erase(open_, m);
  // Dropping the last outside reference while the loop still holds the manager is safe; the
  // manager goes once the pass ends.
  std::weak_ptr<Manager> weak = m;
  m.reset();
  // The stuck pass still holds its own reference, so the manager outlives the reset until release
  // is closed.
  EXPECT_FALSE(weak.expired());
  release.close();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(weak.expired());
}

TEST_F(ManagerTest, ABurstOfChangesGivesAtMostTwoWrites) {
  auto m = open();
  // The first save puts a file in place, whose inode is the starting point for the count.
  ASSERT_TRUE(m->saveState());
  // Gives 0 when the file is missing. A moment without a list file would therefore count as one
  // more value.
  auto inode = [&] {
    struct stat st {};
    return ::stat(path("state.json").c_str(), &st) == 0 ? st.st_ino : 0;
  };
  std::set<ino_t> seen{inode()};
  auto t0 = std::chrono::steady_clock::now();
  // Twenty changes 15 ms apart spread over some 300 ms; saving after each one would show far more
  // than three inodes.
  for (int i = 0; i < 20; ++i) {
    m->dirty();
    std::this_thread::sleep_for(15ms);
    seen.insert(inode());
  }
  // Every write renames a new file into place, so each one shows as a new inode.
  while (std::chrono::steady_clock::now() - t0 < 2800ms) {
    seen.insert(inode());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(seen.size(), 2u);
  EXPECT_LE(seen.size(), 3u);  // the first file and at most two saves
}

TEST_F(ManagerTest, TheAutostartValueDecidesTheSettingAtStart) {
  // The entry is made before any manager exists, so the setting can only have come from the
  // system.
  ASSERT_TRUE(plat::SetAutostart(true, "/opt/old/qlm", "--minimized"));
  Options o;
  o.manageAutostart = true;
  auto m = open(o);
  EXPECT_TRUE(m->settings()->autostart);
  EXPECT_TRUE(plat::AutostartEnabled());
  close(m);
  ASSERT_TRUE(plat::SetAutostart(false, "", ""));
  // The first manager ran with the setting on, yet the system's current value must win over it.
  auto m2 = open(o);
  EXPECT_FALSE(m2->settings()->autostart);
}

TEST_F(ManagerTest, AddAfterCloseIsRefused) {
  auto m = open();
  // Close is called on the manager itself, so that m can still be used to try an Add afterwards.
  m->Close();
  auto r = m->Add(req("https://h.test/late.zip"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "the program is shutting down");
  m->Close();  // a second close does nothing
}

// A process killed while it writes the list leaves a list that loads, whole.
TEST_F(ManagerTest, AListSavedInALoopSurvivesSIGKILL) {
  // A fixed seed gives the same series of delays in each run.
  std::mt19937 rng(7);
  for (int round = 0; round < 8; ++round) {
    fs::remove_all(data());
    // Through this pipe the child reports, with one byte, that all 40 downloads are saved. Killing
    // it earlier could find a list that is rightly shorter.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The parent has no manager open at this point: only the forking thread lives on in a child,
    // so the child builds a manager of its own.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      Options o;
      o.dataDir = data();
      o.noAutoResume = true;
      auto m = Manager::NewManager(o);
      // _exit leaves without running the destructors and exit handlers copied from the parent. The
      // codes 2 to 5 tell which step failed.
      if (!m) ::_exit(2);
      for (int i = 0; i < 40; ++i) {
        if (!(*m)->Add(req("https://h.test/file" + std::to_string(i) + ".zip"))) ::_exit(3);
      }
      if (!(*m)->saveState()) ::_exit(4);
      if (::write(ready[1], "x", 1) != 1) ::_exit(5);
      // Saving without a pause makes it likely that the kill falls in the middle of a write.
      for (;;) (void)(*m)->saveState();
    }
    ::close(ready[1]);
    char c;
    // The parent has closed its copy of the write end, so a child that dies early makes this read
    // return 0 instead of blocking.
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "child did not get ready in round " << round;
    ::close(ready[0]);
    // Up to 30 ms, to hit a different point of the saving each round.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
    // kill with -1 would signal all processes that the caller may signal, so the ID must be
    // positive first.
    ASSERT_GT(pid, 0) << "fork failed";
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    // An ordinary exit would mean that the child stopped by itself and the round proved nothing.
    ASSERT_TRUE(WIFSIGNALED(st)) << "round " << round;

    auto m = open();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->records().size(), 40u) << "round " << round;
    close(m);
  }
}

TEST(ParseChecksum, ReadsTypedChecksums) {
  // The number of hex digits tells the algorithm: 32 for md5, 40 for sha1, 64 for sha256 and 128
  // for sha512.
  std::string h32(32, 'a'), h40(40, 'b'), h64(64, 'c'), h128(128, 'd');
  struct Case {
    std::string in;
    std::optional<std::string> algo;
  };
  // A name and a length must agree, so "md5=" before 40 digits is refused, while a bare value goes
  // by its length alone. Spaces inside the value are dropped: eight groups of four make the 32
  // digits of an md5.
  const Case cases[] = {
      {"SHA-256:" + h64, "sha256"},
      {h64, "sha256"},
      {"md5=" + h40, std::nullopt},
      {"md5=" + h32, "md5"},
      {" sha1 : " + h40, "sha1"},
      {"sha512:" + h128, "sha512"},
      {"aaaa bbbb cccc dddd aaaa bbbb cccc dddd", "md5"},
      {std::string(31, 'a') + "g", std::nullopt},
      {"", std::nullopt},
      {"verylongname:" + h64, std::nullopt},  // separator too far: the whole text is the value
      {"x:" + h64, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseChecksum(c.in);
    if (!c.algo) {
      EXPECT_FALSE(got) << c.in;
      continue;
    }
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(got->algo, *c.algo) << c.in;
    // The value comes back without spaces and in lower-case hex, ready to be compared with a
    // computed sum.
    EXPECT_EQ(got->expected.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(got->actual.empty());
  }
}

TEST(SamePath, IgnoresCaseAndRedundantParts) {
  // ".." is resolved on the text, giving "/a/c.ZIP", and then the case is ignored.
  EXPECT_TRUE(samePath("/a/B/../c.ZIP", "/a/c.zip"));
  // Ignoring case has to work for letters outside ASCII too.
  EXPECT_TRUE(samePath("/tải/VỀ.mp4", "/TẢI/về.mp4"));
  EXPECT_TRUE(samePath("/a/b/", "/a/b"));
  EXPECT_FALSE(samePath("/a/b", "/a/c"));
}

TEST(ProtectHeaders, EmptyAndUnreadableGiveNothing) {
  qlm::testing::TempDir t;
  // Declared after the folder, so the environment object is destroyed first, before the folder it
  // points to goes.
  qlm::testing::ScopedEnv env;
  env.set("HOME", t.path());
  env.set("XDG_CONFIG_HOME", t.path());
  EXPECT_EQ(protectHeaders({}), "");
  EXPECT_TRUE(unprotectHeaders("").empty());
  // Text that cannot be read gives an empty map, not a failure, so one bad field need not cost the
  // whole record.
  EXPECT_TRUE(unprotectHeaders("garbage").empty());
  EXPECT_TRUE(unprotectHeaders("b64:W10=").empty());  // "[]" is not an object
  EXPECT_EQ(unprotectHeaders("b64:eyJBIjoiMSJ9"), (std::map<std::string, std::string>{{"A", "1"}}));
}

}  // namespace
}  // namespace qlm::core
