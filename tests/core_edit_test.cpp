// Moving, confirming and editing downloads: file moves on one volume and across volumes (with a
// full disk on a small tmpfs), renames, the add dialog's answer and edits from the pages.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/filename.h"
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

// The test program runs in a mount namespace of its own, made while it is still one thread, so
// that the small tmpfs volumes it mounts are seen by nothing else and vanish with it.
const bool privateMounts = [] {
  // The order matters: if unshare fails, the short circuit keeps the second call from changing
  // mount propagation in the namespace shared with the rest of the system. MS_REC and MS_PRIVATE
  // are needed because a new namespace inherits shared propagation, through which the test mounts
  // could still spread outside.
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}();

// A tmpfs of the given size at the path, unmounted at the end.
class Volume {
 public:
  // The folder comes first, since mount needs an existing mount point. A failed mount does not
  // throw; it is left in ok_ for the test to assert on, and a failed privateMounts skips the mount
  // altogether.
  Volume(const std::string& path, const std::string& size) : path_(path) {
    fs::create_directories(path);
    ok_ = privateMounts &&
          ::mount("qlm-test", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~Volume() {
    // MNT_DETACH takes the volume out of the tree even while a file on it is still open, where a
    // plain unmount would fail as busy. Nothing is unmounted if the constructor did not mount.
    if (ok_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool ok_ = false;
};

std::string join(const std::string& a, const std::string& b) { return a + "/" + b; }

class EditTest : public qlm::testing::ManagerFixture {
 protected:
  // Adds a download and returns its id. A refused add is recorded as a test failure and gives an
  // empty id, so the test carries on to its next check.
  std::string add(Manager& m, const std::string& url, const std::string& kind = "",
                  bool start = false, bool pending = false) {
    AddRequest r = req(url);
    r.kind = kind;
    r.start = start;
    r.pending = pending;
    auto v = m.Add(r);
    EXPECT_TRUE(v) << (v ? "" : v.error().msg);
    return v ? v->id : "";
  }
  // Returns a copy by value, which later updates do not touch, so tests can keep it as the
  // "before" state. The id must exist, as the result of get is dereferenced.
  Download record(Manager& m, const std::string& id) { return m.copyOf(*m.get(id)); }
  // Edits the record through the manager's own update instead of writing to the item directly. The
  // tests on names depend on this: a status set here has to free or take the download's name.
  void change(Manager& m, const std::string& id, const std::function<void(Download&)>& fn) {
    m.update(*m.get(id), [&](Item& i) { fn(i.d); });
  }
  // Tells whether the download has a run at this moment; run is read under the manager's mutex
  // because other threads may change it. An unknown id gives false.
  bool has_run(Manager& m, const std::string& id) {
    auto it = m.get(id);
    std::lock_guard lock(m.mu);
    return it && it->run != nullptr;
  }
  // Returns the last matching runner in the list, so after a restart a later runner wins over an
  // earlier one. Null means that none was made yet, which is what the eventually() loops wait for.
  std::shared_ptr<qlm::testing::ScriptedRunner> runner_of(const std::string& id) {
    std::shared_ptr<qlm::testing::ScriptedRunner> found;
    for (auto& r : runners_.made()) {
      if (r->item()->d.id == id) found = r;
    }
    return found;
  }
  // Counts the runners made for the download, stopped ones included. A count of 2 therefore shows
  // that the run was stopped and started again, and 1 that it was left alone.
  size_t runners_for(const std::string& id) {
    size_t n = 0;
    for (auto& r : runners_.made()) n += r->item()->d.id == id;
    return n;
  }
  std::shared_ptr<Manager> open_listening() {
    auto m = open_scripted();
    // The events are kept apart from the fixture: deliveries run on the manager's threads.
    m->Listen([events = events_](const Event& e) {
      std::lock_guard lock(events->mu);
      events->list.push_back(e);
    });
    return m;
  }
  // Gives the download's event types in the order they were delivered, copied under the lock
  // because deliveries may still be arriving.
  std::vector<std::string> event_types(const std::string& id) {
    std::lock_guard lock(events_->mu);
    std::vector<std::string> out;
    for (const auto& e : events_->list) {
      if (e.id == id) out.push_back(e.type);
    }
    return out;
  }
  struct Events {
    std::mutex mu;
    std::vector<Event> list;
  };
  // Shared with the listener, which holds its own copy of the pointer, so the list stays valid for
  // a delivery that comes after the test object is gone.
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
};

// Every file below a folder with its content, by path relative to it.
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) {
      out[fs::relative(e.path(), dir).string()] = read_file(e.path().string());
    }
  }
  return out;
}

// Each row prepares one paused download with files on disk, applies a single Update and then
// compares record and disk. A row that fails must leave both as they were; a row that succeeds
// must leave nothing at the old place.
TEST_F(EditTest, MoveTable) {
  struct Row {
    std::string name;
    std::string volume;    // same, other (8 MiB tmpfs), full (64 KiB tmpfs)
    std::string state;     // part, stream, partstream, completed, shared
    std::string wantName;  // the asked name; empty keeps it
    bool existing;         // a file of that name is already in the target folder
    bool ok;
    std::string error;  // expected message on failure
  };
  // At 200 KiB this cannot fit the 64 KiB volume, so the copy runs out of space partway, while the
  // short payloads of the other rows fit easily.
  const std::string big(200 * 1024, 'b');
  const Row rows[] = {
      {"part file, same volume", "same", "part", "", false, true, ""},
      {"part file, other volume", "other", "part", "", false, true, ""},
      {"stream folder without part file, same volume", "same", "stream", "", false, true, ""},
      {"stream folder without part file, other volume", "other", "stream", "", false, true, ""},
      {"part file and folder, other volume", "other", "partstream", "", false, true, ""},
      {"finished file, other volume", "other", "completed", "", false, true, ""},
      {"finished file onto a taken name", "same", "completed", "taken-a.bin", true, true, ""},
      {"part file onto a taken name", "same", "part", "taken-b.bin", true, true, ""},
      {"renamed with separators", "same", "completed", "a/b\\c:d?.bin", false, true, ""},
      {"full disk, part file", "full", "part", "", false, false, "cannot move the file: "},
      {"full disk, stream folder", "full", "partstream", "", false, false,
       "cannot move the file: "},
      {"full disk, finished file", "full", "completed", "", false, false, "cannot move the file: "},
      {"finished file of another download too", "other", "shared", "", false, false,
       "cannot move the file: another download uses this file"},
  };
  auto m = open_scripted();
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string base = tmp_.file("vol" + std::to_string(n));
    // Declared inside the loop so that the volume is unmounted at the end of each row, also when
    // the row leaves through continue. For "same" it stays empty and base is a plain path in the
    // test's temporary folder.
    std::optional<Volume> vol;
    if (row.volume != "same") {
      vol.emplace(base, row.volume == "full" ? "64k" : "8m");
      ASSERT_TRUE(vol->ok()) << "a private tmpfs mount needs CAP_SYS_ADMIN";
    }
    std::string target = join(base, "deeper/still");  // missing: created by the move
    bool stream = row.state == "stream" || row.state == "partstream";
    // The counter goes up here, after base has used it, so row 0 has vol0 and file0.bin. Distinct
    // names keep the downloads of earlier rows from pushing a later one to a numbered name.
    std::string url = "https://h.test/file" + std::to_string(n++) + ".bin";
    std::string id = add(*m, url, stream ? "hls" : "");
    // Paused, so that the files written below belong to no run and the move deals with them alone.
    change(*m, id, [&](Download& d) { d.status = status::paused; });
    Download before = record(*m, id);
    std::string oldPath = join(before.dir, before.fileName);
    std::string payload = row.volume == "full" ? big : "payload";
    bool completed = row.state == "completed" || row.state == "shared";
    if (completed) {
      change(*m, id, [](Download& d) {
        d.status = status::completed;
        d.partPath.clear();
      });
      write_file(oldPath, payload);
      // Taken again because the status and partPath have just changed; the failure checks compare
      // against this copy.
      before = record(*m, id);
    }
    if (row.state == "shared") {
      // A second record is pointed at the very same finished file. Moving the file for one
      // download would leave the other with a path to nothing, so the manager has to refuse,
      // although the target volume has room.
      std::string other = add(*m, url);
      change(*m, other, [&](Download& d) {
        d.status = status::completed;
        d.dir = before.dir;
        d.fileName = before.fileName;
      });
    }
    // The "stream" rows write no part file, so the move has to accept that partPath names a file
    // that does not exist and still carry the folder beside it.
    if (row.state == "part" || row.state == "partstream") {
      write_file(before.partPath, row.state == "part" ? payload : "part bytes");
    }
    if (stream) {
      // A prepared working folder: fetched pieces that must not be fetched again.
      write_file(before.partPath + ".d/meta.json", "{}");
      // In the full disk row the part file holds 10 bytes and fits, while this piece does not. The
      // move thus fails on the folder, and the part file must still be found at its old place
      // afterwards.
      write_file(before.partPath + ".d/v/00001.ts", row.volume == "full" ? big : "piece 1");
      write_file(before.partPath + ".d/v/00002.ts", "piece 2");
    }
    auto piecesBefore = tree(before.partPath + ".d");
    // Rows that ask for a name on the same volume test a pure rename: no folder is sent in the
    // patch, and the file is expected to stay in before.dir. The other rows move to target.
    bool inPlace = row.volume == "same" && !row.wantName.empty();
    std::string folder = inPlace ? before.dir : target;
    if (row.existing) write_file(join(folder, row.wantName), "someone else's");
    uint64_t rev = m->revision();

    Patch p;
    if (!inPlace) p.dir = target;
    if (!row.wantName.empty()) p.fileName = row.wantName;
    auto r = m->Update(id, p);
    Download after = record(*m, id);
    // Checked ahead of the split into success and failure: a refused move must raise the record's
    // revision too.
    EXPECT_GT(m->Get(id)->rev, rev);
    if (!row.ok) {
      ASSERT_FALSE(r);
      // rfind with position 0 is a prefix test. The message may go on with a reason after the
      // prefix, and that part is not compared.
      EXPECT_EQ(r.error().msg.rfind(row.error, 0), 0u) << r.error().msg;
      EXPECT_EQ(after.dir, before.dir);
      EXPECT_EQ(after.fileName, before.fileName);
      EXPECT_EQ(after.partPath, before.partPath);
      EXPECT_FALSE(after.nameLocked);
      // Nothing lost at the old place, nothing half-copied at the new one.
      if (completed) {
        EXPECT_EQ(read_file(oldPath), payload);
      } else {
        EXPECT_EQ(read_file(before.partPath), row.state == "part" ? payload : "part bytes");
      }
      EXPECT_EQ(tree(before.partPath + ".d"), piecesBefore);
      // Looks for files only, so folders created on the way to the target may remain after a
      // failed move.
      EXPECT_TRUE(tree(target).empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error().msg;
    std::string wantName = row.wantName.empty() ? before.fileName : SanitizeFileName(row.wantName);
    // Cuts the four characters of ".bin" and puts the number before the extension: "taken-a.bin"
    // becomes "taken-a (1).bin". The rows with an existing file must therefore use a name with a
    // four-character ending that is already clean.
    if (row.existing) wantName = row.wantName.substr(0, row.wantName.size() - 4) + " (1).bin";
    EXPECT_EQ(after.dir, folder);
    EXPECT_EQ(after.fileName, wantName);
    // Both locks are expected after any successful row, so a rename alone also fixes the folder,
    // and a move alone also fixes the name.
    EXPECT_TRUE(after.nameLocked);
    EXPECT_TRUE(after.dirLocked);
    if (row.existing) {
      EXPECT_EQ(read_file(join(folder, row.wantName)), "someone else's");
    }
    if (completed) {
      EXPECT_EQ(after.partPath, "");
      EXPECT_EQ(read_file(join(folder, wantName)), payload);
      EXPECT_FALSE(file_exists(oldPath));
      continue;
    }
    // The work paths follow the final name, not the one asked for: "taken-b (1).bin" gives
    // "taken-b (1).bin.qlmpart", and the pieces lie in the same path with ".d" added.
    EXPECT_EQ(after.partPath, join(folder, wantName + ".qlmpart"));
    if (row.state != "stream") {
      EXPECT_EQ(read_file(after.partPath), row.state == "part" ? payload : "part bytes");
    }
    EXPECT_FALSE(file_exists(before.partPath));
    EXPECT_FALSE(fs::exists(before.partPath + ".d"));
    EXPECT_EQ(tree(after.partPath + ".d"), piecesBefore);
  }
}

// The names a download takes follow every change of its folder, its name and its status: after
// each operation, new downloads that want its old name, its new name and its name in the other
// folder get the names the rules give.
TEST_F(EditTest, OperationsFreeAndTakeNames) {
  auto m = open_scripted();
  struct Case {
    std::string label;
    std::function<void(const std::string& id, const std::string& other)> op;
    // Patterns in which {} stands for the case's base name. In the first case, c0, "{}-new
    // (1).bin" means that c0-new.bin was found taken.
    std::string wantOld, wantNew, wantOther;  // for <n>.bin and <n>-new.bin here, <n>.bin there
  };
  Manager& mm = *m;
  std::vector<Case> cases = {
      {"rename",
       [&](const std::string& id, const std::string&) {
         Patch p;
         // The first two characters are the base name, "c0" from "c0.bin". This holds while the
         // case numbers have one digit; an eleventh case would need a longer cut.
         p.fileName = record(mm, id).fileName.substr(0, 2) + "-new.bin";
         ASSERT_TRUE(mm.Update(id, p));
       },
       "{}.bin", "{}-new (1).bin", "{}.bin"},
      {"move",
       [&](const std::string& id, const std::string& other) {
         // The name is held per folder: once c1.bin has moved, it is free in the old folder, and a
         // newcomer in the other folder gets "c1 (1).bin".
         Patch p;
         p.dir = other;
         ASSERT_TRUE(mm.Update(id, p));
       },
       "{}.bin", "{}-new.bin", "{} (1).bin"},
      {"removal",
       [&](const std::string& id, const std::string&) { ASSERT_TRUE(mm.Remove(id, false)); },
       "{}.bin", "{}-new.bin", "{}.bin"},
      {"edit",
       [&](const std::string& id, const std::string&) {
         // A new address does not rename the download, even though it ends in elsewhere.bin. The
         // old name stays taken, so the newcomer is numbered.
         Patch p;
         p.desc = "notes";
         p.url = "https://mirror.test/elsewhere.bin";
         ASSERT_TRUE(mm.Update(id, p));
       },
       "{} (1).bin", "{}-new.bin", "{}.bin"},
      {"completion",
       [&](const std::string& id, const std::string&) {
         // A completed download stops holding its name in the record. No file was ever written
         // here, so nothing on disk blocks the name either and the newcomer gets it without a
         // number.
         change(mm, id, [](Download& d) { d.status = status::completed; });
       },
       "{}.bin", "{}-new.bin", "{}.bin"},
      {"restart after completion",
       [&](const std::string& id, const std::string&) {
         // Completion frees the name and Restart must take it back; otherwise the newcomer would
         // be given the same path as the restarted download.
         change(mm, id, [](Download& d) { d.status = status::completed; });
         ASSERT_TRUE(mm.Restart(id));
       },
       "{} (1).bin", "{}-new.bin", "{}.bin"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string base = fmt::format("c{}", n++);
    std::string id = add(*m, "https://h.test/" + base + ".bin");
    Download first = record(*m, id);
    ASSERT_EQ(first.fileName, base + ".bin");
    std::string other = tmp_.file("other-" + base);
    c.op(id, other);
    // Asking for a name also takes it, as this adds a real download. The three questions below use
    // different pairs of name and folder, so no answer affects the next.
    auto wanting = [&](const std::string& name, const std::string& dir) {
      AddRequest r = req("https://h.test/" + name);
      r.dir = dir;
      auto v = m->Add(r);
      EXPECT_TRUE(v);
      return v ? v->fileName : std::string();
    };
    // The pattern is known only at run time, so fmt::runtime is needed to get past fmt's
    // compile-time check of format strings.
    EXPECT_EQ(wanting(base + ".bin", first.dir), fmt::format(fmt::runtime(c.wantOld), base));
    EXPECT_EQ(wanting(base + "-new.bin", first.dir), fmt::format(fmt::runtime(c.wantNew), base));
    EXPECT_EQ(wanting(base + ".bin", other), fmt::format(fmt::runtime(c.wantOther), base));
  }
}

// Numbered names freed in the middle of a run of numbers are found again, whatever the case of
// the letters the downloads were named with.
TEST_F(EditTest, FreedNumbersAreTakenAgain) {
  auto m = open_scripted();
  std::vector<std::string> ids;
  for (const char* url : {"https://h.test/Photo.JPG", "https://h.test/photo.jpg",
                          "https://h.test/PHOTO.jpg", "https://h.test/photo.jpg"}) {
    ids.push_back(add(*m, url));
  }
  std::vector<std::string> names;
  for (const auto& id : ids) names.push_back(record(*m, id).fileName);
  // Names that differ only in case count as the same, so the numbers run on across the spellings
  // while each download keeps its own letters.
  EXPECT_EQ(names, (std::vector<std::string>{"Photo.JPG", "photo (1).jpg", "PHOTO (2).jpg",
                                             "photo (3).jpg"}));
  // Each call adds a download that keeps the name it got, so the calls build on one another and
  // their order matters.
  auto next = [&] {
    auto v = m->Add(req("https://h.test/photo.jpg"));
    EXPECT_TRUE(v);
    return v ? v->fileName : std::string();
  };
  // With 1 freed and 0, 2 and 3 still held, the lowest gap must be found, not the number after the
  // highest.
  ASSERT_TRUE(m->Remove(ids[1], false));
  EXPECT_EQ(next(), "photo (1).jpg");
  Patch p;
  p.fileName = "elsewhere.jpg";
  ASSERT_TRUE(m->Update(ids[2], p));
  EXPECT_EQ(next(), "photo (2).jpg");
  // Frees the name without a number. The next call takes it, which leaves 0 to 3 all held again,
  // so the call after that has to go on to 4.
  change(*m, ids[0], [](Download& d) { d.status = status::completed; });
  EXPECT_EQ(next(), "photo.jpg");
  EXPECT_EQ(next(), "photo (4).jpg");
}

TEST_F(EditTest, RenamesWithoutEffect) {
  auto m = open_scripted();
  std::string id = add(*m, "https://h.test/same.zip");
  change(*m, id, [](Download& d) { d.status = status::paused; });
  Download before = record(*m, id);
  write_file(before.partPath, "x");
  std::string upper = before.dir;
  // The cast to unsigned char is required: toupper has undefined behaviour for a negative char,
  // which a byte of a non-ASCII path can be.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Patch p;
  p.dir = upper;
  ASSERT_TRUE(m->Update(id, p));
  // The folder in capitals is taken as the same folder: the stored spelling stays, and nameLocked
  // remains false because nothing was moved.
  EXPECT_EQ(record(*m, id).dir, before.dir);
  EXPECT_FALSE(record(*m, id).nameLocked);
  EXPECT_EQ(read_file(before.partPath), "x");

  // A name that cleans to "download" or to a safe form never escapes the folder.
  Patch q;
  // Combines steps out of the folder with a name that Windows reserves for a device. The rename
  // must go through under the cleaned name, and the part file must follow it.
  q.fileName = "../../CON";
  ASSERT_TRUE(m->Update(id, q));
  Download after = record(*m, id);
  EXPECT_EQ(after.dir, before.dir);
  EXPECT_EQ(after.fileName, SanitizeFileName("../../CON"));
  EXPECT_EQ(after.fileName.find('/'), std::string::npos);
  EXPECT_EQ(read_file(after.partPath), "x");
}

TEST_F(EditTest, UpdateFields) {
  auto m = open_scripted();
  std::string id = add(*m, "https://h.test/a.bin");
  // Fills in what a failed run leaves behind, so that the checks after the address change show
  // real resets and not fields that were empty from the start.
  change(*m, id, [](Download& d) {
    d.status = status::error;
    d.err = "boom";
    d.errCode = code::network;
    d.retryAt = 5;
    d.retries = 3;
    d.etag = "\"e\"";
    d.lastMod = "yesterday";
    d.finalURL = "https://h.test/final";
  });
  for (const std::string bad : {"", "   ", "nonsense", "mailto:x@y", "file:///etc/passwd",
                                "http://", "https:///path", "gopher://h/"}) {
    Patch p;
    p.url = bad;
    auto r = m->Update(id, p);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().msg, "the address is not valid") << bad;
  }
  // The refused patches must not have touched the record; a valid new address would have turned
  // the error into paused.
  EXPECT_EQ(record(*m, id).status, status::error);

  Patch p;
  // Spaces around the address and the referer are trimmed. Numbers out of range are clamped
  // instead of refused: a limit of -5 becomes 0 and 99 connections become 32.
  p.url = "  ftp://files.test/a.bin ";
  p.limit = -5;
  p.maxConns = 99;
  p.referer = "  https://page.test/ ";
  p.checksum = "sha1:" + std::string(40, 'a');
  ASSERT_TRUE(m->Update(id, p));
  Download d = record(*m, id);
  EXPECT_EQ(d.url, "ftp://files.test/a.bin");
  EXPECT_EQ(d.kind, kind::ftp);
  EXPECT_EQ(d.status, status::paused);
  // What was learned from the old address, such as its etag and final address, says nothing about
  // the new one and must go, while sampleCheck is set.
  EXPECT_TRUE(d.finalURL.empty() && d.etag.empty() && d.lastMod.empty() && d.err.empty());
  EXPECT_TRUE(d.sampleCheck);
  EXPECT_EQ(d.retries, 0);
  EXPECT_EQ(d.limitBps, 0);
  EXPECT_EQ(d.maxConns, 32);
  EXPECT_EQ(d.referer, "https://page.test/");
  ASSERT_TRUE(d.checksum);
  EXPECT_EQ(d.checksum->algo, "sha1");
  EXPECT_FALSE(has_run(*m, id));

  Patch back;
  // The scheme is recognised in capitals too. A checksum that cannot be parsed does not fail the
  // update; it clears the sha1 value set before.
  back.url = "HTTPS://h.test/a.bin";
  back.maxConns = -3;
  back.checksum = "junk";
  ASSERT_TRUE(m->Update(id, back));
  d = record(*m, id);
  EXPECT_EQ(d.kind, kind::http);
  EXPECT_EQ(d.maxConns, 0);
  EXPECT_FALSE(d.checksum);

  // A stream download exists only over HTTP.
  std::string hls = add(*m, "https://h.test/v.m3u8", "hls");
  Patch ftp;
  ftp.url = "ftp://h.test/v.m3u8";
  EXPECT_EQ(m->Update(hls, ftp).error().msg, "the address is not valid");
  Patch other;
  other.url = "http://h2.test/v.m3u8";
  ASSERT_TRUE(m->Update(hls, other));
  // The kind is not worked out from the scheme here: an http address would give kind::http for a
  // plain download, but a stream stays hls.
  EXPECT_EQ(record(*m, hls).kind, kind::hls);
}

TEST_F(EditTest, UpdateQueueAndRestarts) {
  auto m = open_scripted();
  std::string id = add(*m, "https://h.test/q.bin");
  ASSERT_EQ(record(*m, id).status, status::queued);
  Patch none;
  // An unknown queue is no error, and the download is still in "main" afterwards.
  none.queue = "no-such-queue";
  ASSERT_TRUE(m->Update(id, none));
  EXPECT_EQ(record(*m, id).queue, "main");
  Patch out;
  // A blank name, unlike an unknown one, takes the download out of its queue: its position drops
  // to 0, and a queued download becomes paused since no queue will start it.
  out.queue = " ";
  ASSERT_TRUE(m->Update(id, out));
  EXPECT_EQ(record(*m, id).queue, "");
  EXPECT_EQ(record(*m, id).qPos, 0);
  EXPECT_EQ(record(*m, id).status, status::paused);
  Patch in;
  in.queue = "main";
  ASSERT_TRUE(m->Update(id, in));
  EXPECT_GT(record(*m, id).qPos, 0);

  ASSERT_TRUE(m->Start(id));
  ASSERT_TRUE(eventually([&] { return runner_of(id) != nullptr; }));
  // Fields that need no new connection leave the run alone.
  Patch quiet;
  quiet.desc = "note";
  quiet.limit = 1000;
  quiet.openDone = true;
  ASSERT_TRUE(m->Update(id, quiet));
  EXPECT_EQ(runners_for(id), 1u);
  EXPECT_EQ(runner_of(id)->stops(), 0);
  // A folder present but empty stops the run and starts it again without moving.
  Download before = record(*m, id);
  Patch dir;
  // An empty string that is present differs from a field left out: it goes through the stop and
  // restart of a folder change, but the folder stays and nothing is locked.
  dir.dir = "";
  ASSERT_TRUE(m->Update(id, dir));
  EXPECT_EQ(runners_for(id), 2u);
  EXPECT_TRUE(has_run(*m, id));
  EXPECT_EQ(record(*m, id).dir, before.dir);
  EXPECT_FALSE(record(*m, id).nameLocked);
}

TEST_F(EditTest, ConfirmLaterAndUndisturbed) {
  auto m = open_listening();
  // A pending download starts to run even with start false, while the dialog is still open, and is
  // not announced until it is confirmed.
  std::string later = add(*m, "https://h.test/later.bin", "", false, true);
  std::string now = add(*m, "https://h.test/now.bin", "", false, true);
  ASSERT_TRUE(eventually([&] { return runner_of(later) && runner_of(now); }));
  EXPECT_TRUE(event_types(later).empty());

  ConfirmRequest c;
  c.later = true;
  c.desc = "for tonight";
  ASSERT_TRUE(m->Confirm(later, c));
  Download d = record(*m, later);
  EXPECT_FALSE(d.pending);
  EXPECT_EQ(d.status, status::queued);
  EXPECT_EQ(d.queue, "main");
  EXPECT_GT(d.qPos, 0);
  EXPECT_EQ(d.desc, "for tonight");
  EXPECT_FALSE(has_run(*m, later));

  // An empty answer changes nothing the run depends on, so the same runner must go on without a
  // single stop.
  ASSERT_TRUE(m->Confirm(now, ConfirmRequest{}));
  EXPECT_EQ(runners_for(now), 1u);
  EXPECT_EQ(runner_of(now)->stops(), 0);
  EXPECT_TRUE(has_run(*m, now));
  EXPECT_FALSE(record(*m, now).pending);
  ASSERT_TRUE(eventually([&] { return event_types(now) == std::vector<std::string>{"added"}; }));

  // A folder that cannot be made leaves the download pending and unchanged.
  std::string third = add(*m, "https://h.test/third.bin", "", false, true);
  // A plain file stands where a parent folder is needed, so creating "blocker/sub" fails whatever
  // the user's rights are.
  write_file(tmp_.file("blocker"), "a file, not a folder");
  ConfirmRequest bad;
  bad.dir = tmp_.file("blocker/sub");
  bad.later = true;
  auto r = m->Confirm(third, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, code::folder);
  EXPECT_TRUE(record(*m, third).pending);
  // The request also asked for later, so an empty queue shows that no part of a failed answer is
  // applied.
  EXPECT_EQ(record(*m, third).queue, "");
  EXPECT_EQ(m->Confirm("nope", ConfirmRequest{}).error().msg, "download not found");
}

TEST_F(EditTest, ConfirmWithCategoryMovesTheWork) {
  auto m = open_listening();
  std::string id = add(*m, "https://h.test/show.m3u8", "hls", false, true);
  ASSERT_TRUE(eventually([&] { return runner_of(id) != nullptr; }));
  Download before = record(*m, id);
  // Written while the run is active; the piece must turn up in the category's folder, which shows
  // that the fetched work was carried over and not dropped.
  write_file(before.partPath + ".d/v/00001.ts", "piece");
  ConfirmRequest c;
  c.category = "documents";
  ASSERT_TRUE(m->Confirm(id, c));
  Download after = record(*m, id);
  EXPECT_EQ(after.category, "documents");
  EXPECT_EQ(after.dir, m->settings()->CategoryByID("documents")->dir);
  EXPECT_TRUE(after.nameLocked && after.dirLocked);
  EXPECT_EQ(read_file(after.partPath + ".d/v/00001.ts"), "piece");
  EXPECT_FALSE(fs::exists(before.partPath + ".d"));
  EXPECT_EQ(runners_for(id), 2u);  // stopped for the move and started again
  EXPECT_TRUE(has_run(*m, id));
}

TEST_F(EditTest, ConfirmAnotherVariant) {
  auto m = open_listening();
  // Running: progress and working folder go, the run starts again with the new variant.
  std::string id = add(*m, "https://h.test/a.m3u8", "hls", false, true);
  ASSERT_TRUE(eventually([&] { return runner_of(id) != nullptr; }));
  // Gives the run some progress, so that the zeros and the size of -1 expected later can only come
  // from a reset.
  change(*m, id, [](Download& d) {
    d.done = 500;
    d.size = 1000;
    d.hls->variant = "low";
    d.hls->total = 10;
    d.hls->doneSeg = 5;
  });
  Download before = record(*m, id);
  write_file(before.partPath + ".d/v/00001.ts", "old variant");
  ConfirmRequest c;
  c.variant = "high";
  c.audioURL = "https://h.test/audio.m3u8";
  c.label = "1080p";
  ASSERT_TRUE(m->Confirm(id, c));
  Download d = record(*m, id);
  EXPECT_EQ(d.hls->variant, "high");
  EXPECT_EQ(d.hls->audio, "https://h.test/audio.m3u8");
  EXPECT_EQ(d.hls->label, "1080p");
  EXPECT_EQ(d.done, 0);
  EXPECT_EQ(d.size, -1);
  EXPECT_EQ(d.hls->doneSeg, 0);
  EXPECT_FALSE(fs::exists(before.partPath + ".d"));
  EXPECT_EQ(runners_for(id), 2u);

  // Completed while the dialog was open: the old variant's file is not what was chosen, so
  // the download starts again and may replace only its own old file.
  runners_.set_script([](const Item&) {
    Script s;
    s.ok = true;
    return s;
  });
  std::string done = add(*m, "https://h.test/b.m3u8", "hls", false, true);
  ASSERT_TRUE(eventually([&] { return runner_of(done) != nullptr; }));
  runner_of(done)->release();
  ASSERT_TRUE(eventually([&] { return record(*m, done).status == status::completed; }));
  // Put back before Confirm, so that the run it starts does not get the script that ends with
  // success.
  runners_.set_script([](const Item&) { return Script{}; });
  ConfirmRequest v;
  v.variant = "other";
  ASSERT_TRUE(m->Confirm(done, v));
  EXPECT_NE(record(*m, done).status, status::completed);
  EXPECT_EQ(runners_for(done), 2u);
  {
    // replace and replacePath belong to the item, not to the copied Download, so they are read
    // directly under the manager's lock.
    auto it = m->get(done);
    std::lock_guard lock(m->mu);
    EXPECT_TRUE(it->replace);
    EXPECT_EQ(it->replacePath, join(it->d.dir, it->d.fileName));
  }
  ASSERT_TRUE(eventually([&] { return !event_types(done).empty(); }));
  // The absence of an event cannot be waited for, so this leaves time for a wrong "completed" to
  // arrive before the exact comparison.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(event_types(done), std::vector<std::string>{"added"});

  // Completed and the same variant: announced with both events.
  runners_.set_script([](const Item&) {
    Script s;
    s.ok = true;
    return s;
  });
  std::string same = add(*m, "https://h.test/c.bin", "", false, true);
  ASSERT_TRUE(eventually([&] { return runner_of(same) != nullptr; }));
  runner_of(same)->release();
  ASSERT_TRUE(eventually([&] { return record(*m, same).status == status::completed; }));
  ASSERT_TRUE(m->Confirm(same, ConfirmRequest{}));
  EXPECT_EQ(record(*m, same).status, status::completed);
  ASSERT_TRUE(eventually([&] {
    auto t = event_types(same);
    // Compared as sets because the two events may be delivered in either order; the wait ends once
    // both have come and no other type is present.
    return std::set<std::string>(t.begin(), t.end()) == std::set<std::string>{"added", "completed"};
  }));
}

}  // namespace
}  // namespace qlm::core
