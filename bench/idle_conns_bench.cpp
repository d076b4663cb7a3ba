// Many idle connections against the real program: connections from this process (the user's
// own) are opened and left idle, half of them after one request on a kept-alive connection and
// half without a byte; then /api/ping is asked on a new connection at a time, and the program's
// thread count and log are watched. A second round starts the program with a descriptor limit
// far below the connection count, so that it has to make room for each new client.
//
//   bench_idle_conns [--conns N] [--pings N] [--cap-limit N]
//
// Prints the p99 and the worst of the pings, the program's most threads, its log lines that came
// more than once, and each goal as met or missed.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/program.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the text holds marker, the peer closes or the time is up.
bool readUntil(int fd, const std::string& marker, std::chrono::milliseconds limit) {
  std::string got;
  auto deadline = Clock::now() + limit;
  char buf[4096];
  while (got.find(marker) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

int threadsOf(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// The log lines whose text, with every number blanked, came more than once.
std::vector<std::string> repeatedLines(const std::string& path) {
  std::map<std::string, int> seen;
  std::ifstream in(path);
  static const std::regex digits("[0-9]+");
  for (std::string line; std::getline(in, line);) {
    seen[std::regex_replace(line, digits, "#")]++;
  }
  std::vector<std::string> out;
  for (auto& [text, n] : seen) {
    if (n > 1) out.push_back(fmt::format("{}x {}", n, text));
  }
  return out;
}

struct Round {
  bool ok = false;
  int opened = 0;
  double p99ms = 0;
  double worstMs = 0;
  int failedPings = 0;
  int maxThreads = 0;
  std::vector<std::string> repeated;
};

Round runRound(int conns, int pings, const std::vector<std::string>& launcher) {
  Round r;
  qlm::testing::TempDir dir;
  qlm::testing::Program prog;
  qlm::testing::ProgramSpec spec;
  spec.dataDir = dir.path() + "/data";
  spec.launcher = launcher;
  try {
    prog.start(spec);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot start the program: %s\n", e.what());
    return r;
  }
  const uint16_t port = prog.port();
  const std::string ping =
      fmt::format("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
  auto sample = [&] { r.maxThreads = std::max(r.maxThreads, threadsOf(prog.pid())); };

  std::vector<int> idle;
  idle.reserve(static_cast<size_t>(conns));
  auto opening = Clock::now();
  for (int i = 0; i < conns; i++) {
    int fd = connectTo(port);
    if (fd < 0) break;
    idle.push_back(fd);
    // Every other one asks once and then stays on, kept alive.
    if (i % 2 == 0) sendAll(fd, ping);
    if (i % 500 == 0) sample();
  }
  r.opened = static_cast<int>(idle.size());
  for (size_t i = 0; i < idle.size(); i += 2) {
    // Answers are drained so that the kept-alive ones are idle, not waiting to write.
    readUntil(idle[i], "}\n", 200ms);
  }
  std::fprintf(stderr, "opened %d connections in %.1f s\n", r.opened,
               std::chrono::duration<double>(Clock::now() - opening).count());
  sample();

  std::vector<double> times;
  for (int i = 0; i < pings; i++) {
    auto t0 = Clock::now();
    int fd = connectTo(port);
    bool answered = fd >= 0 && sendAll(fd, ping) && readUntil(fd, "1.0.3\"}\n", 5s);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (fd >= 0) ::close(fd);
    if (!answered) {
      r.failedPings++;
      ms = 5000;
    }
    times.push_back(ms);
    if (i % 10 == 0) sample();
  }
  std::sort(times.begin(), times.end());
  if (!times.empty()) {
    r.p99ms = times[std::min(times.size() - 1, (times.size() * 99 + 99) / 100 - 1)];
    r.worstMs = times.back();
  }
  sample();
  for (int fd : idle) ::close(fd);
  prog.stop();
  r.repeated = repeatedLines(spec.dataDir + "/qlm.log");
  r.ok = true;
  return r;
}

void raiseOwnLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int conns = 10000;
  int pings = 100;
  int capLimit = 2048;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (k == "--conns") conns = v;
    if (k == "--pings") pings = v;
    if (k == "--cap-limit") capLimit = v;
  }
  raiseOwnLimit();
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (static_cast<int64_t>(lim.rlim_cur) < static_cast<int64_t>(conns) + 256) {
    std::fprintf(stderr, "the descriptor limit %lld is too low for %d connections\n",
                 static_cast<long long>(lim.rlim_cur), conns);
    return 1;
  }

  bool allMet = true;
  auto report = [&](const std::string& name, const Round& r) {
    if (!r.ok) {
      std::printf("%s_run=failed\n", name.c_str());
      allMet = false;
      return;
    }
    bool pingMet = r.p99ms <= 50 && r.failedPings == 0;
    bool threadsMet = r.maxThreads > 0 && r.maxThreads < 64;
    bool logMet = r.repeated.empty();
    std::printf("%s_idle_connections=%d\n", name.c_str(), r.opened);
    std::printf("%s_ping_p99_ms=%.2f\n", name.c_str(), r.p99ms);
    std::printf("%s_ping_worst_ms=%.2f\n", name.c_str(), r.worstMs);
    std::printf("%s_ping_failed=%d\n", name.c_str(), r.failedPings);
    std::printf("%s_ping_p99_ratio_vs_50ms=%.3f\n", name.c_str(), r.p99ms / 50);
    std::printf("%s_max_threads=%d\n", name.c_str(), r.maxThreads);
    std::printf("%s_log_lines_repeated=%zu\n", name.c_str(), r.repeated.size());
    for (const auto& l : r.repeated) std::fprintf(stderr, "  repeated: %s\n", l.c_str());
    std::printf("goal_%s_ping_p99_at_most_50ms=%s\n", name.c_str(), pingMet ? "met" : "missed");
    std::printf("goal_%s_threads_below_64=%s\n", name.c_str(), threadsMet ? "met" : "missed");
    std::printf("goal_%s_nothing_logged_twice_a_minute=%s\n", name.c_str(),
                logMet ? "met" : "missed");
    allMet = allMet && pingMet && threadsMet && logMet;
    std::fflush(stdout);
  };

  report("idle", runRound(conns, pings, {}));
  // The program's descriptors capped far below the connections: it makes room for each new one.
  report("at_cap", runRound(conns, pings,
                            {"prlimit", fmt::format("--nofile={}:{}", capLimit, capLimit), "--"}));
  return allMet ? 0 : 1;
}
