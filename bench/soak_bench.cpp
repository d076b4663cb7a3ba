// Kill-and-resume soak: rounds of one download of a large file over many connections from nginx
// on 127.0.0.1, limited so that one download takes about `--seconds`; the real program is killed
// with SIGKILL at a random moment, started again over the same data folder, and the download is
// waited for. A round is good when the finished file's SHA-256 is the served file's and the
// bytes nginx sent beyond the file stay within what the journal allows: the bytes received since
// the last journal pass (its period plus the time a pass takes to write state.json, at the
// limited rate) plus one read buffer per connection.
//
//   bench_soak [--qlm PROGRAM] [--rounds N] [--size BYTES] [--conns N] [--seconds S] [--seed N]
//   [--work DIR]
//              [--journal-ms MS] [--journal-write-ms MS]
//
// Prints rounds_ok=N/M, the worst extra bytes per kill and the allowance.
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "bench/whole_run.h"
#include "support/peers.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qlm::bench::Clock;

constexpr int64_t kReadBuffer = 512 * 1024;  // the engine's buffer per connection

// The body bytes nginx sent for the requests logged from byte `from` of its access log on
// (the combined format: ... "GET /big.bin HTTP/1.1" status bytes "referer" "agent").
int64_t bytesSent(const std::string& log, std::streamoff from, int* requests) {
  std::ifstream in(log, std::ios::binary);
  in.seekg(from);
  int64_t total = 0;
  *requests = 0;
  for (std::string line; std::getline(in, line);) {
    auto q = line.find("HTTP/1.1\" ");
    if (q == std::string::npos) continue;
    std::istringstream rest(line.substr(q + 10));
    int status = 0;
    int64_t bytes = 0;
    rest >> status >> bytes;
    total += bytes;
    ++*requests;
  }
  return total;
}

std::streamoff fileLength(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::streamoff>(n);
}

}  // namespace

int main(int argc, char** argv) {
  using qlm::bench::arg;
  int rounds = std::stoi(arg(argc, argv, "rounds", "100"));
  int64_t size = std::stoll(arg(argc, argv, "size", std::to_string(int64_t{512} << 20)));
  int conns = std::stoi(arg(argc, argv, "conns", "16"));
  double seconds = std::stod(arg(argc, argv, "seconds", "30"));
  uint64_t seed = std::stoull(arg(argc, argv, "seed", std::to_string(::time(nullptr))));
  std::string workRoot = arg(argc, argv, "work", "/tmp");
  int64_t journalMs = std::stoll(arg(argc, argv, "journal-ms", "4000"));
  int64_t journalWriteMs = std::stoll(arg(argc, argv, "journal-write-ms", "500"));
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (auto b = arg(argc, argv, "qlm", ""); !b.empty()) qlm::bench::set_qlm_binary(b);

  if (!fs::exists(qlm::bench::qlm_binary())) {
    std::fprintf(stderr, "bench_soak: %s is not built\n", qlm::bench::qlm_binary().c_str());
    return 1;
  }
  std::string tmpl = workRoot + "/qlm-soak-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "bench_soak: cannot make a folder under %s\n", workRoot.c_str());
    return 1;
  }
  std::string work = tmpl;
  qlm::bench::isolate_home(work + "/home");
  ::setenv("TMPDIR", work.c_str(), 1);

  int ok = 0;
  int64_t worst = 0;
  int rc = 0;
  try {
    std::string site = work + "/site";
    fs::create_directories(site);
    std::string source = site + "/big.bin";
    qlm::bench::make_random_file(source, size, seed);
    std::string want = qlm::bench::sha256_file(source);

    // The per-connection rate that makes one download take about `seconds`.
    int64_t perConn = static_cast<int64_t>(static_cast<double>(size) / seconds / conns);
    int64_t rate = perConn * conns;
    int64_t allowed = rate * (journalMs + journalWriteMs) / 1000 + conns * kReadBuffer;
    std::printf(
        "seed=%llu\nfile_bytes=%lld\nconns=%d\nrate_bytes_per_s=%lld\n"
        "allowed_extra_bytes=%lld\n",
        static_cast<unsigned long long>(seed), static_cast<long long>(size), conns,
        static_cast<long long>(rate), static_cast<long long>(allowed));

    qlm::testing::NginxSite ns;
    ns.root = site;
    ns.extra = fmt::format("    sendfile on;\n    limit_rate {};\n", perConn);
    auto nginx = qlm::testing::start_nginx(ns);
    std::string log = nginx->dir() + "/logs/access.log";
    std::string url = fmt::format("http://127.0.0.1:{}/big.bin", nginx->port());

    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> when(0.05 * seconds, 0.95 * seconds);
    for (int r = 1; r <= rounds; ++r) {
      std::string base = fmt::format("{}/round-{}", work, r);
      std::string dataDir = base + "/data", outDir = base + "/out";
      std::string final = outDir + "/big.bin";
      fs::create_directories(outDir);
      std::streamoff logFrom = fileLength(log);
      double killAt = when(gen);
      std::string why;
      bool finished = false;
      {
        qlm::testing::Program q;
        qlm::testing::ProgramSpec spec;
        spec.dataDir = dataDir;
        spec.binary = qlm::bench::qlm_binary();
        q.start(spec);
        std::string id =
            q.add(bj::object{{"url", url}, {"dir", outDir}, {"maxConns", conns}, {"start", true}});
        auto t0 = Clock::now();
        auto killTime =
            t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(killAt));
        while (Clock::now() < killTime && !fs::exists(final)) std::this_thread::sleep_for(5ms);
        q.kill();
        if (fs::exists(final)) why = "finished before the kill";

        q.start(spec);
        auto deadline = Clock::now() + std::chrono::seconds(static_cast<int>(4 * seconds + 60));
        auto nextLook = Clock::now();
        while (!finished && why.empty()) {
          if (fs::exists(final)) {
            finished = true;
            break;
          }
          if (Clock::now() >= deadline) {
            why = "not finished in time";
            break;
          }
          if (Clock::now() >= nextLook) {
            nextLook = Clock::now() + 1s;
            auto it = q.item(id);
            bool ended = !it && q.wait(0ms).has_value();
            if (!it && !ended) {
              why = "the download is gone after the restart";
            } else if (it && it->at("status").as_string() == "error") {
              why = "the download failed: " + bj::serialize(*it);
            } else if (ended) {
              why = "the program ended:\n" + q.output();
            }
          }
          std::this_thread::sleep_for(20ms);
        }
        if (q.stop() != 0 && why.empty()) why = "the program did not stop cleanly";
      }
      // nginx logs a cut connection once it notices; wait until the log stops growing.
      auto settle = Clock::now() + 5s;
      for (std::streamoff last = -1; Clock::now() < settle;) {
        std::streamoff now = fileLength(log);
        if (now == last) break;
        last = now;
        std::this_thread::sleep_for(300ms);
      }
      int requests = 0;
      int64_t extra = bytesSent(log, logFrom, &requests) - size;
      if (finished) {
        std::string got = qlm::bench::sha256_file(final);
        if (got != want) why = "SHA-256 " + got + " instead of " + want;
        if (extra > allowed && why.empty()) {
          why = fmt::format("{} bytes fetched beyond the file", extra);
        }
      }
      if (why.empty()) ++ok;
      worst = std::max(worst, extra);
      std::fprintf(stderr, "round %d: kill at %.1fs, %d requests, extra %lld bytes: %s\n", r,
                   killAt, requests, static_cast<long long>(extra),
                   why.empty() ? "ok" : why.c_str());
      // A failed round keeps its data folder for a look, not the large files.
      fs::remove_all(why.empty() ? base : outDir);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_soak: %s\n", e.what());
    rc = 1;
  }
  std::printf("rounds_ok=%d/%d\nworst_extra_bytes_per_kill=%lld\n", ok, rounds,
              static_cast<long long>(worst));
  if (ok == rounds && rc == 0) {
    std::error_code ec;
    fs::remove_all(work, ec);
  } else {
    std::fprintf(stderr, "bench_soak: failed rounds kept under %s\n", work.c_str());
    rc = 1;
  }
  return rc;
}
