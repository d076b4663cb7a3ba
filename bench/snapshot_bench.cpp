// The cost of the state poll that every open page makes every 600 ms: a full snapshot against a
// snapshot of 10 changes and one since the current revision (nothing changed), for lists of
// 1,000 and 10,000 downloads. Prints one line per figure, the ratios against the full snapshot
// for each size, and the goals for the long list as met or missed. The machines are shared: run it
// with
// --benchmark_repetitions=5 for medians.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "bench/long_list.h"
#include "core/manager.h"
#include "core/store.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;
using qlm::core::Manager;

// A data folder of its own with a list of n downloads, mostly finished as long lists are.
struct Fixture {
  std::string root;
  std::shared_ptr<Manager> m;
  uint64_t before = 0;  // the revision before the last 10 changes

  explicit Fixture(int n) {
    m = qlm::bench::openLongList(n, &root);
    before = m->revision();
    auto records = m->records();
    for (size_t k = 0; k < 10; ++k) {
      auto it = m->get(records[k * records.size() / 10].id);
      m->update(*it, [k](qlm::core::Item& i) { i.d.desc = fmt::format("changed {}", k); });
    }
  }
  ~Fixture() {
    m->Close();
    m.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& fixture(int n) {
  static std::map<int, std::unique_ptr<Fixture>> made;
  auto& f = made[n];
  if (!f) f = std::make_unique<Fixture>(n);
  return *f;
}

void Full(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto s = f.m->Snapshot(0);
    benchmark::DoNotOptimize(s);
  }
}

void Changes(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto s = f.m->Snapshot(f.before);
    if (s.items.size() != 10) state.SkipWithError("expected 10 changes");
    benchmark::DoNotOptimize(s);
  }
}

// A poll since the current revision: nothing changed, nothing to send but the totals.
void NoChange(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  uint64_t now = f.m->revision();
  for (auto _ : state) {
    auto s = f.m->Snapshot(now);
    if (!s.items.empty()) state.SkipWithError("expected no changes");
    benchmark::DoNotOptimize(s);
  }
}

// The same with the JSON text the control server sends.
void FullJSON(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string text = qlm::util::to_compact(qlm::core::bj::value_from(f.m->Snapshot(0)));
    benchmark::DoNotOptimize(text);
  }
}

void ChangesJSON(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string text = qlm::util::to_compact(qlm::core::bj::value_from(f.m->Snapshot(f.before)));
    benchmark::DoNotOptimize(text);
  }
}

void NoChangeJSON(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  uint64_t now = f.m->revision();
  for (auto _ : state) {
    std::string text = qlm::util::to_compact(qlm::core::bj::value_from(f.m->Snapshot(now)));
    benchmark::DoNotOptimize(text);
  }
}

BENCHMARK(Full)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(NoChange)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(NoChangeJSON)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(Changes)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(FullJSON)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(ChangesJSON)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Keeps each run's time per iteration by name, to print the ratios after the table.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions the median stands for the run; without, the one run does.
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      std::string name = r.run_name.str();
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        medians[name] = r.GetAdjustedCPUTime();
      } else if (r.run_type == Run::RT_Iteration) {
        times[name] = r.GetAdjustedCPUTime();
      }
    }
    for (const auto& [name, t] : medians) times[name] = t;
  }
  std::map<std::string, double> times, medians;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  for (int n : {1000, 10000}) {
    for (std::string suffix : {"", "JSON"}) {
      auto full = rec.times.find(fmt::format("Full{}/{}", suffix, n));
      auto changes = rec.times.find(fmt::format("Changes{}/{}", suffix, n));
      if (full == rec.times.end() || changes == rec.times.end()) continue;
      std::string tag = suffix.empty() ? "snapshot" : "snapshot_json";
      std::printf("%s_full_us_%d=%.1f\n", tag.c_str(), n, full->second);
      std::printf("%s_changes10_us_%d=%.1f\n", tag.c_str(), n, changes->second);
      std::printf("%s_ratio_changes_vs_full_%d=%.4f\n", tag.c_str(), n,
                  changes->second / full->second);
      auto still = rec.times.find(fmt::format("NoChange{}/{}", suffix, n));
      if (still == rec.times.end()) continue;
      std::printf("%s_nochange_us_%d=%.2f\n", tag.c_str(), n, still->second);
      std::printf("%s_ratio_nochange_vs_full_%d=%.5f\n", tag.c_str(), n,
                  still->second / full->second);
      // The goals hold for the long list: the cost of a poll must follow what changed.
      if (n == 10000) {
        std::printf("goal_%s_nochange_le_20us_%d=%s\n", tag.c_str(), n,
                    still->second <= 20 ? "met" : "missed");
        std::printf("goal_%s_changes10_le_100us_%d=%s\n", tag.c_str(), n,
                    changes->second <= 100 ? "met" : "missed");
      }
    }
  }
  benchmark::Shutdown();
  return 0;
}
