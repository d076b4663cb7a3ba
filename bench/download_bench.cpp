// One large download from nginx on 127.0.0.1, side by side with the download tools users know:
// the real program (its API, a data folder of its own) with 1, 16 and 32 connections, aria2c
// with 16 connections and 1 MiB pieces, curl and wget2 with one connection, axel with 16, and
// the floor: 16 connections read by one thread straight into the file (bench/raw_client.cpp).
// Scenarios: plain HTTP as fast as loopback goes, HTTP with nginx limiting each connection to
// 20 MiB/s, and HTTPS with a test certificate. The tools take turns, each several times; the
// figures are medians, printed as name=value lines: wall time against aria2c and curl, CPU time
// per GiB and against aria2c's, peak resident memory, and each goal with whether it was met.
//
//   bench_download [--qlm PROGRAM] [--size BYTES] [--runs N] [--scenarios http,limited,https]
//                  [--tools qlm1,qlm4,qlm8,qlm16,qlm32,aria2c,curl,raw1,raw16,wget2,axel16]
//                  [--work DIR]
//
// The file is made at run time in a temporary folder under --work (default /dev/shm, where
// writes cost no disk time for any tool; the program's fsync calls are free there too).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "bench/whole_run.h"
#include "support/peers.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qlm::bench::Clock;
using qlm::bench::Usage;

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

struct Scenario {
  std::string name;
  bool tls = false;
  std::string limit;  // nginx limit_rate, empty for none
};

struct Env {
  std::string work;    // the benchmark's temporary folder
  std::string source;  // the served file
  std::string url;
  std::string caCert;  // for HTTPS
  std::string bundle;  // the system's roots plus the test CA, for the program
  int64_t size = 0;
  int runNo = 0;
  std::string accessLog;  // nginx's log of this scenario, where body bytes sent are summed
};

// The body bytes nginx logged as sent since the log was last emptied (the combined format:
// status, then $body_bytes_sent, after the quoted request line).
int64_t sentBytes(const std::string& log) {
  std::ifstream in(log);
  int64_t sum = 0;
  for (std::string line; std::getline(in, line);) {
    size_t q = line.find('"');
    if (q == std::string::npos) continue;
    q = line.find('"', q + 1);
    if (q == std::string::npos) continue;
    std::istringstream rest(line.substr(q + 1));
    int status = 0;
    int64_t bytes = 0;
    if (rest >> status >> bytes) sum += bytes;
  }
  return sum;
}

void emptyLog(const std::string& log) {
  if (!log.empty()) fs::resize_file(log, 0);
}

struct Tool {
  std::string name;
  int qlmConns = 0;  // > 0: the program with this many connections
  // The command line for the address into the output path (peers only).
  std::function<std::vector<std::string>(const Env&, const std::string& out)> command;
};

Usage run_qlm(Env& env, int conns, bool tls) {
  std::string base = fmt::format("{}/qlm-{}", env.work, ++env.runNo);
  std::string dataDir = base + "/data", outDir = base + "/out";
  fs::create_directories(outDir);
  std::vector<std::string> prefix;
  // The program trusts the system's roots only: it is shown a bundle with the test CA added.
  if (tls) prefix = qlm::testing::system_bundle_launcher(env.bundle);
  Usage u;
  qlm::testing::Program q;
  qlm::testing::ProgramSpec spec;
  spec.dataDir = dataDir;
  spec.launcher = prefix;
  spec.binary = qlm::bench::qlm_binary();
  q.start(spec);
  auto before = qlm::bench::proc_usage(q.pid());
  emptyLog(env.accessLog);
  std::string final = outDir + "/big.bin";
  auto t0 = Clock::now();
  std::string id =
      q.add(bj::object{{"url", env.url}, {"dir", outDir}, {"maxConns", conns}, {"start", true}});
  auto deadline = t0 + 900s;
  auto nextLook = t0 + 500ms;
  for (;;) {
    // The finished file appears by a rename; looking for it costs the program nothing.
    if (fs::exists(final)) break;
    auto now = Clock::now();
    if (now >= deadline) {
      u.why = "ran out of time";
      break;
    }
    if (now >= nextLook) {
      nextLook = now + 500ms;
      auto it = q.item(id);
      if (it && it->at("status").as_string() == "error") {
        u.why = "the download failed: " + bj::serialize(*it);
        break;
      }
      if (q.wait(0ms)) {
        u.why = "the program ended:\n" + q.output();
        break;
      }
    }
    std::this_thread::sleep_for(2ms);
  }
  auto t1 = Clock::now();
  auto after = qlm::bench::proc_usage(q.pid());
  if (u.why.empty()) {
    u.wall = std::chrono::duration<double>(t1 - t0).count();
    if (before && after) {
      u.cpu = after->cpu - before->cpu;
      u.peakRss = after->peakRss;
    }
    std::string why;
    u.ok = qlm::bench::same_sampled(env.source, final, &why);
    if (!u.ok) u.why = "the file differs: " + why;
  }
  q.stop();
  // The log's lines are written as requests end: the last ones once the program has gone.
  if (!env.accessLog.empty()) u.sent = sentBytes(env.accessLog);
  fs::remove_all(base);
  return u;
}

Usage run_peer(Env& env, const Tool& t) {
  std::string base = fmt::format("{}/{}-{}", env.work, t.name, ++env.runNo);
  fs::create_directories(base);
  std::string out = base + "/big.bin";
  Usage u = qlm::bench::run_measured(t.command(env, out), base + "/log", 900s);
  if (u.ok) {
    std::string why;
    u.ok = qlm::bench::same_sampled(env.source, out, &why);
    if (!u.ok) u.why = "the file differs: " + why;
  }
  fs::remove_all(base);
  return u;
}

// The floor: sockets straight into the file (bench/raw_client.cpp), built beside this program.
std::string rawClient() {
  std::error_code ec;
  return (fs::read_symlink("/proc/self/exe", ec).parent_path() / "bench_raw_client").string();
}

std::vector<Tool> toolsFor(const Scenario& s) {
  std::vector<Tool> tools;
  auto onPath = [](const std::string& p) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
      if (fs::exists(std::string(dir) + "/" + p)) return true;
    }
    return false;
  };
  tools.push_back({"qlm1", 1, {}});
  tools.push_back({"qlm4", 4, {}});
  tools.push_back({"qlm8", 8, {}});
  tools.push_back({"qlm16", 16, {}});
  if (!s.tls) tools.push_back({"qlm32", 32, {}});
  tools.push_back({"aria2c", 0, [](const Env& e, const std::string& out) {
                     std::vector<std::string> a = {"aria2c",
                                                   "-x16",
                                                   "-s16",
                                                   "-k1M",
                                                   "--quiet=true",
                                                   "--allow-overwrite=true",
                                                   "--auto-file-renaming=false",
                                                   "-d",
                                                   fs::path(out).parent_path().string(),
                                                   "-o",
                                                   fs::path(out).filename().string()};
                     if (!e.caCert.empty()) a.push_back("--ca-certificate=" + e.caCert);
                     a.push_back(e.url);
                     return a;
                   }});
  tools.push_back({"curl", 0, [](const Env& e, const std::string& out) {
                     std::vector<std::string> a = {"curl", "-sS", "-f", "-o", out};
                     if (!e.caCert.empty()) a.insert(a.end(), {"--cacert", e.caCert});
                     a.push_back(e.url);
                     return a;
                   }});
  if (s.limit.empty()) {
    for (const char* conns : {"1", "16"}) {
      tools.push_back(
          {fmt::format("raw{}", conns), 0, [conns](const Env& e, const std::string& out) {
             std::vector<std::string> a = {
                 rawClient(), "--url", e.url,   "--size", fmt::format("{}", e.size),
                 "--conns",   conns,   "--out", out};
             if (!e.caCert.empty()) a.insert(a.end(), {"--cacert", e.caCert});
             return a;
           }});
    }
  }
  if (onPath("wget2") && !s.tls) {
    tools.push_back({"wget2", 0, [](const Env& e, const std::string& out) {
                       return std::vector<std::string>{"wget2", "-q", "--no-config",
                                                       "-O",    out,  e.url};
                     }});
  }
  if (onPath("axel") && !s.tls) {
    tools.push_back({"axel16", 0, [](const Env& e, const std::string& out) {
                       return std::vector<std::string>{"axel", "-q", "-n", "16", "-o", out, e.url};
                     }});
  }
  return tools;
}

struct Figures {
  double wall = 0, cpu = 0, rss = 0, sent = 0;
  int ok = 0, runs = 0;
};

std::set<std::string> words(const std::string& list) {
  std::set<std::string> out;
  std::stringstream in(list);
  for (std::string w; std::getline(in, w, ',');) {
    if (!w.empty()) out.insert(w);
  }
  return out;
}

std::string fix(double v) { return fmt::format("{:.3f}", v); }

void printGoal(const std::string& name, double measured, double goal) {
  std::printf("goal.%s=%s (at most %s) %s\n", name.c_str(), fix(measured).c_str(),
              fix(goal).c_str(), measured <= goal ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  using qlm::bench::arg;
  int64_t size = std::stoll(arg(argc, argv, "size", std::to_string(int64_t{2} << 30)));
  int runs = std::stoi(arg(argc, argv, "runs", "3"));
  auto wanted = words(arg(argc, argv, "scenarios", "http,limited,https"));
  auto onlyTools = words(arg(argc, argv, "tools", ""));
  std::string workRoot = arg(argc, argv, "work", fs::exists("/dev/shm") ? "/dev/shm" : "/tmp");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (auto b = arg(argc, argv, "qlm", ""); !b.empty()) qlm::bench::set_qlm_binary(b);

  if (!fs::exists(qlm::bench::qlm_binary())) {
    std::fprintf(stderr, "bench_download: %s is not built\n", qlm::bench::qlm_binary().c_str());
    return 1;
  }
  try {
    for (auto [p, pkg] : {std::pair{"nginx", "nginx"},
                          {"aria2c", "aria2"},
                          {"curl", "curl"},
                          {"unshare", "util-linux"}}) {
      qlm::testing::require_program(p, pkg);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_download: %s\n", e.what());
    return 1;
  }

  std::string tmpl = workRoot + "/qlm-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "bench_download: cannot make a folder under %s\n", workRoot.c_str());
    return 1;
  }
  Env env;
  env.work = tmpl;
  env.size = size;
  qlm::bench::isolate_home(env.work + "/home");
  ::setenv("TMPDIR", env.work.c_str(), 1);
  int rc = 0;
  try {
    std::string site = env.work + "/site";
    fs::create_directories(site);
    env.source = site + "/big.bin";
    auto t0 = Clock::now();
    qlm::bench::make_random_file(env.source, size, 15);
    std::printf("file_bytes=%lld\nfile_made_s=%s\nruns=%d\n", static_cast<long long>(size),
                fix(std::chrono::duration<double>(Clock::now() - t0).count()).c_str(), runs);

    std::vector<Scenario> scenarios = {
        {"http", false, ""}, {"limited", false, "20m"}, {"https", true, ""}};
    std::map<std::string, std::map<std::string, Figures>> all;
    for (const auto& s : scenarios) {
      if (!wanted.count(s.name)) continue;
      qlm::testing::NginxSite ns;
      ns.root = site;
      ns.extra = "    sendfile on;\n    tcp_nopush on;\n";
      if (!s.limit.empty()) ns.extra += "    limit_rate " + s.limit + ";\n";
      env.caCert.clear();
      if (s.tls) {
        fs::create_directories(env.work + "/certs");
        auto certs = qlm::testing::make_test_certs(env.work + "/certs", {"IP:127.0.0.1"});
        ns.tls = certs;
        env.caCert = certs.ca_cert;
        env.bundle = env.work + "/certs/bundle.pem";
        std::ofstream b(env.bundle, std::ios::binary);
        b << std::ifstream(qlm::testing::kSystemBundle, std::ios::binary).rdbuf();
        b << "\n" << std::ifstream(certs.ca_cert, std::ios::binary).rdbuf();
      }
      // A log of the scenario's own, so that the bytes sent for each run of the program add up.
      env.accessLog = fmt::format("{}/access-{}.log", env.work, s.name);
      ns.extra += "    access_log " + env.accessLog + " combined;\n";
      auto nginx = qlm::testing::start_nginx(ns);
      env.url = fmt::format("{}://127.0.0.1:{}/big.bin", s.tls ? "https" : "http", nginx->port());
      auto tools = toolsFor(s);
      if (!onlyTools.empty()) {
        std::erase_if(tools, [&](const Tool& t) { return !onlyTools.count(t.name); });
      }
      std::map<std::string, std::vector<Usage>> got;
      for (int r = 0; r < runs; ++r) {
        // Each round starts with another tool, so that no tool always follows the same one.
        for (size_t k = 0; k < tools.size(); ++k) {
          const Tool& t = tools[(k + static_cast<size_t>(r)) % tools.size()];
          Usage u = t.qlmConns > 0 ? run_qlm(env, t.qlmConns, s.tls) : run_peer(env, t);
          std::fprintf(stderr, "%s %s run %d: %s wall %.2fs cpu %.2fs rss %.1f MiB %s\n",
                       s.name.c_str(), t.name.c_str(), r + 1, u.ok ? "ok" : "FAILED", u.wall, u.cpu,
                       static_cast<double>(u.peakRss) / 1048576.0, u.why.c_str());
          got[t.name].push_back(u);
        }
      }
      nginx.reset();
      for (auto& [name, us] : got) {
        std::vector<double> w, c, m, b;
        Figures f;
        for (const auto& u : us) {
          ++f.runs;
          if (!u.ok) continue;
          ++f.ok;
          w.push_back(u.wall);
          c.push_back(u.cpu);
          m.push_back(static_cast<double>(u.peakRss));
          if (u.sent > 0) b.push_back(static_cast<double>(u.sent));
        }
        f.sent = b.empty() ? 0 : *std::max_element(b.begin(), b.end());
        f.wall = qlm::bench::median(w);
        f.cpu = qlm::bench::median(c);
        f.rss = m.empty() ? 0 : *std::max_element(m.begin(), m.end());
        all[s.name][name] = f;
      }
      auto& fs_ = all[s.name];
      double gib = static_cast<double>(size) / kGiB;
      const Figures* aria = fs_.count("aria2c") && fs_["aria2c"].ok ? &fs_["aria2c"] : nullptr;
      const Figures* curl = fs_.count("curl") && fs_["curl"].ok ? &fs_["curl"] : nullptr;
      for (const auto& t : tools) {
        const Figures& f = fs_[t.name];
        std::string p = s.name + "." + t.name + ".";
        std::printf("%sruns_ok=%d/%d\n", p.c_str(), f.ok, f.runs);
        if (!f.ok) {
          rc = 1;
          continue;
        }
        std::printf("%swall_s=%s\n", p.c_str(), fix(f.wall).c_str());
        std::printf("%sMiB_per_s=%s\n", p.c_str(),
                    fix(static_cast<double>(size) / 1048576.0 / f.wall).c_str());
        if (aria) {
          std::printf("%swall_ratio_vs_aria2c=%s\n", p.c_str(), fix(f.wall / aria->wall).c_str());
        }
        if (curl) {
          std::printf("%swall_ratio_vs_curl=%s\n", p.c_str(), fix(f.wall / curl->wall).c_str());
        }
        std::printf("%scpu_s_per_GiB=%s\n", p.c_str(), fix(f.cpu / gib).c_str());
        if (aria && aria->cpu > 0) {
          std::printf("%scpu_ratio_vs_aria2c=%s\n", p.c_str(), fix(f.cpu / aria->cpu).c_str());
        }
        std::printf("%speak_rss_MiB=%s\n", p.c_str(), fix(f.rss / 1048576.0).c_str());
        if (f.sent > 0) {
          std::printf("%sserver_sent_vs_file=%s\n", p.c_str(),
                      fix(f.sent / static_cast<double>(size)).c_str());
        }
      }
    }

    // The goals, from the figures above.
    auto ratio = [&](const std::string& s, const std::string& a, const std::string& b,
                     bool cpu) -> std::optional<double> {
      if (!all.count(s) || !all[s].count(a) || !all[s].count(b)) return std::nullopt;
      const Figures &x = all[s][a], &y = all[s][b];
      if (!x.ok || !y.ok) return std::nullopt;
      double d = cpu ? y.cpu : y.wall;
      if (d <= 0) return std::nullopt;
      return (cpu ? x.cpu : x.wall) / d;
    };
    if (auto r = ratio("http", "qlm16", "aria2c", false))
      printGoal("http_wall16_vs_aria2c", *r, 0.5);
    if (auto r = ratio("limited", "qlm16", "aria2c", false)) {
      printGoal("limited_wall16_vs_aria2c", *r, 1.0);
    }
    if (auto r = ratio("http", "qlm1", "curl", false)) printGoal("http_wall1_vs_curl", *r, 1.0);
    if (auto r = ratio("limited", "qlm1", "curl", false))
      printGoal("limited_wall1_vs_curl", *r, 1.0);
    if (auto r = ratio("http", "qlm16", "aria2c", true)) printGoal("http_cpu16_vs_aria2c", *r, 0.5);
    if (auto r = ratio("https", "qlm16", "aria2c", true))
      printGoal("https_cpu16_vs_aria2c", *r, 0.8);
    // The least that 16 connections cost on this machine: the CPU goals read against it.
    for (const char* s : {"http", "https"}) {
      if (auto r = ratio(s, "raw16", "aria2c", true)) {
        std::printf("floor.%s_cpu16_vs_aria2c=%s\n", s, fix(*r).c_str());
      }
      if (auto r = ratio(s, "qlm16", "raw16", true)) {
        std::printf("floor.%s_cpu16_qlm_vs_floor=%s\n", s, fix(*r).c_str());
      }
    }
    if (auto r = ratio("http", "qlm32", "qlm16", true)) printGoal("http_cpu32_vs_cpu16", *r, 1.2);
    if (auto r = ratio("http", "qlm16", "raw16", true)) printGoal("http_cpu16_vs_floor", *r, 1.15);
    if (auto r = ratio("http", "qlm32", "qlm16", false)) {
      printGoal("http_wall32_vs_wall16", *r, 1.05);
    }
    for (const char* s : {"http", "limited"}) {
      for (const char* t : {"qlm16", "qlm32"}) {
        if (all.count(s) && all[s].count(t) && all[s][t].ok) {
          printGoal(fmt::format("{}_rss{}_MiB", s, t + 3), all[s][t].rss / 1048576.0, 32);
        }
      }
    }
    for (const char* t : {"qlm16", "qlm32"}) {
      if (all.count("http") && all["http"].count(t) && all["http"][t].sent > 0) {
        printGoal(fmt::format("http_sent{}_vs_file", t + 3),
                  all["http"][t].sent / static_cast<double>(size), 1.02);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_download: %s\n", e.what());
    rc = 1;
  }
  std::error_code ec;
  fs::remove_all(env.work, ec);
  return rc;
}
