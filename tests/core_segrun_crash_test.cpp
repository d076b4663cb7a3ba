// The segmented engine in a child process: killed at random moments and restarted, it resumes
// from its journal without fetching again what the journal had recorded; on a small disk of its
// own (a tmpfs in a private mount namespace) it reports a full disk and keeps what it wrote.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "core/manager.h"
#include "core/segrun.h"
#include "plat/plat.h"
#include "support/fault_server.h"
#include "support/peers.h"
#include "support/plat_helpers.h"
#include "support/temp_dir.h"
#include "util/encoding.h"

namespace qlm::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qlm::testing::Body;
using qlm::testing::FaultServer;
using qlm::testing::Resource;

std::string env(const char* name) {
  // getenv gives null for an unset variable, and a std::string must not be built from null.
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The short intervals make the journal and the timeouts act within a test's time. Automatic
// resuming is off, so a restarted child takes its download up again through addOrStart and at no
// other moment. Null means the manager could not be opened; the reason is on stdout, which the
// parent reads.
std::shared_ptr<Manager> openChildManager() {
  Options o;
  o.dataDir = env("QLM_DATA_DIR");
  o.journalEvery = 500ms;
  o.retryBase = 20ms;
  o.connectTimeout = 3s;
  o.idleTimeout = 3s;
  o.noAutoResume = true;
  auto m = Manager::NewManager(o);
  if (!m) {
    std::cout << "manager: " << m.error().msg << std::endl;
    return nullptr;
  }
  Settings s = *(*m)->settings();
  // A failed download is not to be tried again by itself, so the error that waitEnd reports is the
  // end of it.
  s.autoRetry = false;
  s.maxRetries = 5;
  (void)(*m)->SetSettings(s);
  return *m;
}

// Polls until the download has ended or the limit is over. After a timeout the last copy is
// returned, still with the status it had then, so callers have to look at the status. The callback
// sees a record only while the download is going on.
Download waitEnd(const std::shared_ptr<Manager>& m, const std::string& id,
                 std::chrono::seconds limit,
                 const std::function<void(const Download&)>& each = {}) {
  auto until = std::chrono::steady_clock::now() + limit;
  Download d;
  while (std::chrono::steady_clock::now() < until) {
    d = m->copyOf(*m->get(id));
    bool running;
    {
      auto it = m->get(id);
      std::lock_guard lock(m->mu);
      running = it->run != nullptr;
    }
    // Both conditions are needed: a record may already show its final status while the runner is
    // still there, and a record without a runner may still be in an active status.
    if (!running && !Active(d.status)) return d;
    if (each) each(d);
    std::this_thread::sleep_for(20ms);
  }
  return d;
}

// Looking the download up by URL lets the same child command serve for the first run and for the
// later ones: the first adds it, the others find it in the stored list and start it. Directory and
// connection count matter only when it is added.
std::string addOrStart(const std::shared_ptr<Manager>& m, const std::string& url,
                       const std::string& dir, int64_t conns) {
  auto recs = m->records();
  for (const auto& r : recs) {
    if (r.url == url) {
      (void)m->Start(r.id);
      return r.id;
    }
  }
  AddRequest a;
  a.url = url;
  a.dir = dir;
  a.start = true;
  a.maxConns = conns;
  auto v = m->Add(a);
  return v ? v->id : "";
}

// Downloads QLM_SEG_URL into QLM_SEG_DIR, resuming the list's download of it when there is one.
QLM_CHILD_MODE(segrun_download) {
  auto m = openChildManager();
  if (!m) return 3;
  std::string id = addOrStart(m, env("QLM_SEG_URL"), env("QLM_SEG_DIR"), 4);
  Download d = waitEnd(m, id, 60s);
  std::cout << d.status << "|" << d.errCode << "|" << d.err << std::endl;
  m->Close();
  return d.status == status::completed ? 0 : 1;
}

// Three downloads on a small disk (QLM_SEG_DIR, 8 MiB); one line per case.
QLM_CHILD_MODE(segrun_small_disk) {
  auto m = openChildManager();
  if (!m) return 3;
  std::string dir = env("QLM_SEG_DIR");
  std::string base = env("QLM_SEG_URL");
  // Writes seven fields split by bars, in the order in which the parent indexes them. A bar inside
  // the error text would change the count, and the parent would then drop the line.
  auto report = [&](const char* name, const Download& d) {
    bool part = !d.partPath.empty() && fs::exists(d.partPath);
    std::cout << name << "|" << d.status << "|" << d.errCode << "|" << d.err << "|"
              << (part ? "part" : "nopart") << "|" << d.segments.size() << "|" << d.done
              << std::endl;
  };
  // Too large from the start: refused before any part file exists.
  {
    std::string id = addOrStart(m, base + "/big.bin", dir, 4);
    report("big", waitEnd(m, id, 20s));
  }
  // The disk fills while the download runs.
  {
    std::string id = addOrStart(m, base + "/fills.bin", dir, 2);
    bool filled = false;
    // The 6 MiB file would fit on the 8 MiB disk alone. Once 1 MiB is recorded, the filler takes
    // what is left in blocks of 1 MiB until a write fails; the flag keeps this to one time.
    Download d = waitEnd(m, id, 30s, [&](const Download& now) {
      if (filled || now.done < (1 << 20)) return;
      filled = true;
      std::ofstream f(dir + "/filler", std::ios::binary);
      std::string block(1 << 20, 'f');
      for (int i = 0; i < 8 && f; ++i) f.write(block.data(), block.size());
    });
    report("fills", d);
    (void)m->Remove(id, true);
    // The next case needs the disk empty, so both the download with its files and the filler go.
    fs::remove(dir + "/filler");
  }
  // A download that cannot resume leaves a large part file behind; its fresh start must count
  // the space that emptying that file gives back.
  {
    std::string id = addOrStart(m, base + "/again.bin", dir, 1);
    Download d = m->copyOf(*m->get(id));
    auto until = std::chrono::steady_clock::now() + 20s;
    // More than 3 MiB kept in the part file leave less free space than a fresh start of
    // 6 MiB needs unless emptying the file is counted.
    while (d.done < (3 << 20) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
      d = m->copyOf(*m->get(id));
    }
    (void)m->Pause(id);
    report("paused", m->copyOf(*m->get(id)));
    (void)m->Start(id);
    report("again", waitEnd(m, id, 30s));
  }
  m->Close();
  return 0;
}

struct ChildRun {
  plat::Process proc;
  std::string outPath;
};

// A program that cannot be started is recorded as a test failure, yet a ChildRun comes back all
// the same, so the process ID must be checked before a signal is sent. Errors go to a second file
// with ".err" added to the name.
ChildRun launch(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& envs, const std::string& out) {
  plat::Command c;
  c.program = program;
  c.args = args;
  c.env = envs;
  c.out = plat::Stdio::file(out);
  c.err = plat::Stdio::file(out + ".err");
  auto p = plat::Process::start(c);
  EXPECT_TRUE(p) << (p ? "" : p.error().msg);
  ChildRun r;
  if (p) r.proc = std::move(*p);
  r.outPath = out;
  return r;
}

// Reads the list from the disk exactly as the dead child left it, without opening a manager on it.
// Text that does not parse, or has no downloads array, gives an empty list.
std::vector<Download> storedList(const std::string& dataDir) {
  std::string text = qlm::testing::read_file(dataDir + "/state.json");
  std::vector<Download> out;
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return out;
  auto* list = v.as_object().if_contains("downloads");
  if (!list || !list->is_array()) return out;
  for (const auto& e : list->as_array()) {
    Download d;
    read(e, d);
    out.push_back(std::move(d));
  }
  return out;
}

// Computed straight from the served bytes with OpenSSL, so the expected value does not depend on
// the hashFile that it is compared with.
std::string sha256(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return util::hex_encode(std::string_view(reinterpret_cast<char*>(out), len));
}

class SegChildTest : public qlm::testing::DataDirTest {};

TEST_F(SegChildTest, KilledFiveTimesItResumesWithoutFetchingWrittenRangesAgain) {
  FaultServer srv;
  Resource r;
  r.body = Body::generated(int64_t{32} << 20, 77);
  r.etag = "\"k\"";
  r.faults.throttle = 1 << 20;
  srv.add("/k.bin", r);
  std::string dl = tmp_.file("dl");
  auto envs = qlm::testing::child_env("segrun_download",
                                      {{"QLM_SEG_URL", srv.url("/k.bin")}, {"QLM_SEG_DIR", dl}});
  std::mt19937 rng(std::random_device{}());
  // Even the shortest wait is longer than two journal intervals of 500 ms, which leaves time for
  // progress to be saved before the kill.
  std::uniform_int_distribution<int> moment(1200, 2000);
  int written_journals = 0;
  // Runs 0 to 4 are killed, and run 5 is left to finish the download.
  for (int k = 0; k <= 5; ++k) {
    SCOPED_TRACE("run " + std::to_string(k));
    std::vector<Segment> journal;
    if (k > 0) {
      // Has to be read before the launch, since the new child goes on to rewrite the file. The
      // list holds one download, so the assignment keeps that one's segments.
      for (const auto& d : storedList(data())) journal = d.segments;
    }
    auto child = launch(qlm::testing::self_exe(), {}, envs, tmp_.file("out" + std::to_string(k)));
    if (k < 5) {
      std::this_thread::sleep_for(std::chrono::milliseconds(moment(rng)));
      // A child that never started has no process ID; kill(-1) would end every process.
      ASSERT_GT(child.proc.pid(), 1);
      // SIGKILL cannot be caught, so the child saves nothing on its way out and the next run has
      // just what the journal already held.
      ASSERT_EQ(::kill(static_cast<pid_t>(child.proc.pid()), SIGKILL), 0);
      auto st = child.proc.wait();
      ASSERT_TRUE(st);
      ASSERT_EQ(st->signal, SIGKILL) << "the download ended before the kill";
    } else {
      auto st = child.proc.wait();
      ASSERT_TRUE(st);
      EXPECT_TRUE(st->success()) << qlm::testing::read_file(child.outPath);
    }
    // Every answer of this run is on record once its connection has closed.
    EXPECT_TRUE(srv.wait_for_open_connections(0, 5s));
    std::this_thread::sleep_for(50ms);
    for (const auto& s : srv.served("/k.bin")) {
      for (const auto& j : journal) {
        // Both ranges exclude their end. With a journal of 0..4096, an answer that starts at 4096
        // does not overlap, because 4096 < 4096 is false, while one that starts at 4000 does.
        // Answers that sent no body are left out.
        bool overlap = s.written > 0 && s.start < j.p && j.s < s.start + s.written;
        EXPECT_FALSE(overlap) << "fetched " << s.start << "+" << s.written << " again; journal had "
                              << j.s << ".." << j.p;
      }
    }
    // Counts the runs that began with recorded progress. Run 0 has no journal, so five is the
    // most, and fewer than three would mean that resuming was hardly put to the test.
    int64_t inJournal = 0;
    for (const auto& j : journal) inJournal += j.p - j.s;
    if (inJournal > 0) ++written_journals;
    // The next run's answers must be compared with its own journal alone, so the record of this
    // run's is dropped.
    srv.reset_counters();
  }
  EXPECT_GE(written_journals, 3) << "the kills did not fall mid-transfer";
  auto list = storedList(data());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].status, status::completed);
  std::string file = list[0].dir + "/" + list[0].fileName;
  auto h = hashFile(util::Context(), file, "sha256");
  ASSERT_TRUE(h);
  // Equal hashes show that the pieces written across six processes fit together without holes or
  // misplaced bytes.
  EXPECT_EQ(*h, sha256(r.body.all()));
}

TEST_F(SegChildTest, ASmallDiskFailsWithNoSpaceAndLosesNothing) {
  std::string unshare = qlm::testing::require_program("unshare", "util-linux");
  std::string mount = qlm::testing::require_program("mount", "mount");
  FaultServer srv;
  Resource big;
  big.body = Body::generated(16 << 20, 1);
  srv.add("/big.bin", big);
  Resource fills;
  fills.body = Body::generated(6 << 20, 2);
  fills.faults.throttle = 2 << 20;
  srv.add("/fills.bin", fills);
  Resource again;
  again.body = Body::generated(6 << 20, 3);
  // The server neither offers ranges nor obeys them, so a restart after the pause has to begin
  // again at byte 0.
  again.accept_ranges = false;
  again.faults.ignore_range = true;
  // Slow enough that the pause, taken once the recorded progress (updated every half second)
  // passes 3 MiB, always comes before the end.
  again.faults.throttle = 2 << 20;
  srv.add("/again.bin", again);

  std::string disk = tmp_.file("disk");
  fs::create_directories(disk);
  auto envs = qlm::testing::child_env("segrun_small_disk",
                                      {{"QLM_SEG_URL", srv.url("")}, {"QLM_SEG_DIR", disk}});
  // The tmpfs is mounted inside the namespaces that unshare makes, where the user counts as root,
  // and it goes away with them. exec puts the test program in the shell's place, so its exit
  // status is the one that is waited for. The paths stand in single quotes and must not contain
  // one.
  std::string script = mount + " -t tmpfs -o size=8m tmpfs '" + disk + "' && exec '" +
                       qlm::testing::self_exe() + "'";
  auto child = launch(unshare, {"-Urm", "/bin/sh", "-c", script}, envs, tmp_.file("out"));
  util::Context ctx = util::Context().with_timeout(90s);
  auto st = child.proc.wait(ctx);
  ASSERT_TRUE(st) << "the child did not end";
  std::string out = qlm::testing::read_file(child.outPath);
  ASSERT_TRUE(st->success()) << out << qlm::testing::read_file(child.outPath + ".err");

  std::map<std::string, std::vector<std::string>> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    size_t at = 0;
    // Empty fields are kept, as a download without an error has two of them:
    // "paused|paused|||part|1|3200000" still splits into seven. The text after the last bar is
    // added once the loop is over.
    for (size_t bar; (bar = line.find('|', at)) != std::string::npos; at = bar + 1) {
      f.push_back(line.substr(at, bar - at));
    }
    f.push_back(line.substr(at));
    // Other lines that the child prints, such as a manager error, do not have seven fields and are
    // passed over.
    if (f.size() == 7) lines[f[0]] = f;
  }
  ASSERT_EQ(lines.size(), 4u) << out;
  EXPECT_EQ(lines["big"][1], status::error);
  EXPECT_EQ(lines["big"][2], code::nospace);
  // 16777216 is the 16 << 20 bytes of the served body. The free space that follows in the message
  // varies, so only the start is compared.
  EXPECT_TRUE(lines["big"][3].starts_with("not enough free disk space: need 16777216 bytes, "))
      << lines["big"][3];
  EXPECT_EQ(lines["big"][4], "nopart");

  EXPECT_EQ(lines["fills"][1], status::error);
  EXPECT_EQ(lines["fills"][2], code::nospace);
  EXPECT_EQ(lines["fills"][3], "not enough free disk space (cannot write the file)");
  // The part file must survive the full disk, with its segments and its progress still in the
  // record, so that what was written can be used later.
  EXPECT_EQ(lines["fills"][4], "part");
  EXPECT_NE(lines["fills"][5], "0") << "the journal was lost";
  EXPECT_NE(lines["fills"][6], "0");

  EXPECT_EQ(lines["paused"][1], status::paused);
  // Completion shows that the fresh start got past the free space check while the old part file
  // still took up more than 3 MiB of the disk.
  EXPECT_EQ(lines["again"][1], status::completed) << lines["again"][3];
}

}  // namespace
}  // namespace qlm::core
