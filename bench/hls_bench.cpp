// The cost of a long stream: the set-up of a run over a playlist of 200,000 pieces (fetch,
// parse, the scan of the working folder, the first record update) and the progress and segment
// views the manager asks for every half second, each against the same for 2,000 pieces. Prints
// one line per figure with the median of 5 runs, and the per-piece ratio long / short (1 means
// the cost grows with the pieces and no faster). Runs on 127.0.0.1 in a temporary folder.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/hls_runner.h"
#include "core/manager.h"
#include "support/fault_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qlm::core::Manager;
using qlm::testing::Body;
using qlm::testing::FaultServer;
using qlm::testing::Resource;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Figures {
  double setupMs = 0, progressUs = 0, detailUs = 0;
};

Figures measure(const std::shared_ptr<Manager>& m, FaultServer& srv, const std::string& dir,
                int pieces, int round) {
  std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
  text.reserve(static_cast<size_t>(pieces) * 40);
  for (int k = 0; k < pieces; ++k) text += "#EXTINF:1.0,\np" + std::to_string(k) + ".ts\n";
  text += "#EXT-X-ENDLIST\n";
  std::string path = "/l" + std::to_string(pieces) + "_" + std::to_string(round) + ".m3u8";
  Resource pl;
  pl.body = Body::bytes(text);
  srv.add(path, pl);

  qlm::core::AddRequest r;
  r.url = srv.url(path);
  r.dir = dir;
  r.kind = "hls";
  r.maxConns = 8;
  auto v = m->Add(r);
  if (!v) {
    std::fprintf(stderr, "add: %s\n", v.error().msg.c_str());
    std::exit(1);
  }
  auto it = m->get(v->id);
  auto t0 = Clock::now();
  (void)m->Start(v->id);
  std::shared_ptr<qlm::core::hls_detail::HLSRunner> run;
  while (true) {
    {
      std::lock_guard lock(m->mu);
      run = std::dynamic_pointer_cast<qlm::core::hls_detail::HLSRunner>(it->run);
      if (it->d.hls && it->d.hls->total == pieces) break;
    }
    if (Clock::now() - t0 > 120s) {
      std::fprintf(stderr, "the set-up did not end\n");
      std::exit(1);
    }
    std::this_thread::sleep_for(200us);
  }
  Figures f;
  f.setupMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  while (run->progress().second <= 0 || run->connCount() < 8) {
    if (Clock::now() - t0 > 120s) {
      std::fprintf(stderr, "the first pieces did not come\n");
      std::exit(1);
    }
    std::this_thread::sleep_for(1ms);
  }
  const int calls = 50;
  auto t1 = Clock::now();
  for (int k = 0; k < calls; ++k) (void)run->progress();
  f.progressUs = std::chrono::duration<double, std::micro>(Clock::now() - t1).count() / calls;
  auto t2 = Clock::now();
  size_t views = 0;
  for (int k = 0; k < calls; ++k) views += run->detail().size();
  f.detailUs = std::chrono::duration<double, std::micro>(Clock::now() - t2).count() / calls;
  if (views < 3 * calls) std::fprintf(stderr, "too few views: %zu\n", views);
  (void)m->Remove(v->id, true);
  return f;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/qlm-hls-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string root = tmpl;
  // Nothing of the real user's: home, configuration and data all inside the folder.
  ::setenv("HOME", (root + "/home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root + "/home/.config").c_str(), 1);
  ::setenv("QLM_DATA_DIR", (root + "/data").c_str(), 1);
  fs::create_directories(root + "/home/.config");

  FaultServer srv;
  // The first 16 pieces come at once, so that the views have an estimate; the next 8 wait
  // long, so that the views are asked while all 8 workers are busy.
  qlm::testing::Faults slow;
  slow.delay = 10s;
  for (int k = 0; k < 24; ++k) {
    Resource p;
    p.body = Body::generated(1000, 1);
    if (k >= 16) p.faults = slow;
    srv.add("/p" + std::to_string(k) + ".ts", p);
  }
  qlm::core::Options o;
  o.dataDir = root + "/data";
  o.noAutoResume = true;
  auto made = Manager::NewManager(o);
  if (!made) return 1;
  auto m = *made;

  std::vector<Figures> small, large;
  for (int round = 0; round < 5; ++round) {
    small.push_back(measure(m, srv, root + "/dl", 2000, round));
    large.push_back(measure(m, srv, root + "/dl", 200000, round));
  }
  auto pick = [](const std::vector<Figures>& v, double Figures::*f) {
    std::vector<double> x;
    for (const auto& e : v) x.push_back(e.*f);
    return median(x);
  };
  struct Row {
    const char* name;
    double Figures::*field;
    const char* unit;
  };
  const Row rows[] = {{"setup", &Figures::setupMs, "ms"},
                      {"progress", &Figures::progressUs, "us"},
                      {"detail", &Figures::detailUs, "us"}};
  for (const auto& row : rows) {
    double s = pick(small, row.field), l = pick(large, row.field);
    std::printf("%s_2000=%.3f%s %s_200000=%.3f%s per_piece_ratio_200000_vs_2000=%.2f\n", row.name,
                s, row.unit, row.name, l, row.unit, (l / 200000) / (s / 2000));
  }
  m->Close();
  srv.stop();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
