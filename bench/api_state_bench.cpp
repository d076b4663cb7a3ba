// The state poll over the control server with 10,000 downloads: a changes-since request after
// 10 changes against the full list, each over a kept-alive loopback connection as a page polls.
// Prints the medians and the ratios against the full answer and against the 600 ms poll period,
// the server's processor time of a poll since the current revision and of one after 10 changes,
// and the processor share of one core that 50 clients polling every 100 ms (in a process of
// their own) cost with 2,000 downloads; each goal as met or missed. Beside the last two, the same
// measures against a floor that does nothing but read requests and write an answer of the same
// size, and the ratios against it.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/server.h"
#include "bench/long_list.h"
#include "core/manager.h"
#include "core/store.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

size_t keep(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double cpuNow(clockid_t id) {
  timespec t{};
  clock_gettime(id, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// The processor time of the whole process in microseconds.
double processCPU() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  };
  return us(u.ru_utime) + us(u.ru_stime);
}

uint64_t revOf(const std::string& body) {
  auto at = body.find("\"rev\":");
  if (at == std::string::npos) return 0;
  return std::strtoull(body.c_str() + at + 6, nullptr, 10);
}

// The client side of the many-clients figure, in its own process: n pages, each polling with
// its own client ID and the revision it last got, every period, for the given time.
int pollers(const std::string& base, const std::string& token, int n, int periodMs, int forMs) {
  std::vector<std::jthread> pages;
  auto end = Clock::now() + std::chrono::milliseconds(forMs);
  for (int p = 0; p < n; ++p) {
    pages.emplace_back([&, p] {
      CURL* c = curl_easy_init();
      std::string body;
      curl_slist* hs = curl_slist_append(nullptr, ("X-QLM-Token: " + token).c_str());
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
      curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
      curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
      uint64_t rev = 0;
      auto next = Clock::now() + std::chrono::milliseconds(p * periodMs / n);
      while (next < end) {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(periodMs);
        body.clear();
        std::string u = fmt::format("{}/api/state?since={}&cid=page{}&view=main", base, rev, p);
        curl_easy_setopt(c, CURLOPT_URL, u.c_str());
        if (curl_easy_perform(c) == CURLE_OK) {
          if (uint64_t r = revOf(body)) rev = r;
        }
      }
      curl_slist_free_all(hs);
      curl_easy_cleanup(c);
    });
  }
  return 0;
}

// A control server over the list on one of five ports from firstPort; ends the benchmark when
// none is free.
std::shared_ptr<qlm::api::Server> serverFor(const std::shared_ptr<qlm::core::Manager>& m,
                                            int firstPort) {
  qlm::api::Options so;
  so.manager = m;
  for (int p = firstPort; p < firstPort + 5; ++p) so.ports.push_back(p);
  auto srv = qlm::api::Server::New(so);
  if (!srv) {
    std::fprintf(stderr, "cannot start the server: %s\n", srv.error().msg.c_str());
    std::exit(1);
  }
  return *srv;
}

// The floor beneath the server's figures: loopback sockets that only read a request's head and
// write a fixed answer of the same size, a thread per connection and nothing else. What the
// control server costs above it is its own; the rest is the system's cost of the exchange.
class FloorServer {
 public:
  explicit FloorServer(std::string answer) : answer_(std::move(answer)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        listen(listener_, 128) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::fprintf(stderr, "cannot start the floor server\n");
      std::exit(1);
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::jthread([this] { acceptLoop(); });
  }
  ~FloorServer() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    close(listener_);
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    conns_.clear();  // joined
    for (int fd : fds_) close(fd);
  }
  FloorServer(const FloorServer&) = delete;
  FloorServer& operator=(const FloorServer&) = delete;

  std::string base() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  void acceptLoop() {
    while (!stopping_) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      conns_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    std::string in;
    char chunk[4096];
    for (;;) {
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      in.append(chunk, static_cast<size_t>(n));
      for (auto end = in.find("\r\n\r\n"); end != std::string::npos; end = in.find("\r\n\r\n")) {
        in.erase(0, end + 4);
        if (send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL) < 0) return;
      }
    }
  }

  std::string answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::jthread acceptor_;
  std::mutex mu_;  // guards the two lists
  std::vector<int> fds_;
  std::vector<std::jthread> conns_;
};

// The whole answer of a poll with the given body, its head as the control server writes it.
std::string answerWith(const std::string& body) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: "
      "no-referrer\r\nX-Frame-Options: DENY\r\nCross-Origin-Resource-Policy: "
      "same-origin\r\nCross-Origin-Opener-Policy: same-origin\r\nContent-Type: "
      "application/json; charset=utf-8\r\nCache-Control: no-store\r\nContent-Length: "
      "{}\r\n\r\n{}",
      body.size(), body);
}

// 50 pages that poll base every 100 ms: the share of one core this process uses while they
// poll.
double pollersShare(char* self, std::string base, std::string token) {
  const int warmMs = 2000, measureMs = 10000;
  std::string n = "50", period = "100", total = std::to_string(warmMs + measureMs + 1000);
  char* args[] = {self,         const_cast<char*>("--pollers"),
                  base.data(),  token.data(),
                  n.data(),     period.data(),
                  total.data(), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, args, environ) != 0) {
    std::fprintf(stderr, "cannot start the pollers\n");
    std::exit(1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(warmMs));
  double c0 = processCPU();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(measureMs));
  double used = processCPU() - c0;
  double wall = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  int status = 0;
  waitpid(child, &status, 0);
  return 100.0 * used / wall;
}

// Stops a served list made for a measurement and removes its folder.
void closeServed(auto& srv, std::jthread& serving, auto& m, const std::string& root) {
  srv->Close();
  serving.join();
  srv.reset();
  m->Close();
  m.reset();
  fs::remove_all(root);
}

// 2,000 downloads served to 50 pages that poll every 100 ms: the share of one core the program
// (this process: manager and server) uses while they poll.
double manyClients(char* self) {
  std::string root;
  auto m = qlm::bench::openLongList(2000, &root);
  auto srv = serverFor(m, 28660);
  std::jthread serving([s = srv] { (void)s->Serve(); });
  double share = pollersShare(self, srv->BaseURL(), m->UIToken());
  closeServed(srv, serving, m, root);
  return share;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--pollers") {
    return pollers(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));
  }
  const int n = 10000;
  std::string root;
  auto m = qlm::bench::openLongList(n, &root);
  auto srv = serverFor(m, 28650);
  std::jthread serving([s = srv] { (void)s->Serve(); });

  CURL* c = curl_easy_init();
  std::string body;
  curl_slist* hs = curl_slist_append(nullptr, ("X-QLM-Token: " + m->UIToken()).c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  std::string base = srv->BaseURL();
  auto get = [&](uint64_t since, size_t* bytes) {
    body.clear();
    std::string u = fmt::format("{}/api/state?since={}&cid=bench&view=main", base, since);
    curl_easy_setopt(c, CURLOPT_URL, u.c_str());
    auto t0 = Clock::now();
    CURLcode rc = curl_easy_perform(c);
    auto took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200) {
      std::fprintf(stderr, "state poll failed: %s %ld\n", curl_easy_strerror(rc), status);
      std::exit(1);
    }
    *bytes = body.size();
    return took;
  };

  std::vector<double> since, full;
  size_t sinceBytes = 0, fullBytes = 0;
  auto records = m->records();
  for (int round = 0; round < 15; round++) {
    uint64_t before = m->revision();
    for (size_t k = 0; k < 10; ++k) {
      auto it = m->get(records[k * records.size() / 10].id);
      m->update(*it, [k, round](qlm::core::Item& i) {
        i.d.desc = fmt::format("changed {} {}", k, round);
      });
    }
    // Alternate the order so that neither side always runs on a warm cache.
    if (round % 2 == 0) {
      since.push_back(get(before, &sinceBytes));
      full.push_back(get(0, &fullBytes));
    } else {
      full.push_back(get(0, &fullBytes));
      since.push_back(get(before, &sinceBytes));
    }
  }
  // The server's processor time of one poll: the process's time less the polling thread's
  // own, so the loopback client is not counted.
  auto serverTime = [&](uint64_t rev) {
    size_t bytes = 0;
    double p0 = cpuNow(CLOCK_PROCESS_CPUTIME_ID), t0 = cpuNow(CLOCK_THREAD_CPUTIME_ID);
    (void)get(rev, &bytes);
    double p1 = cpuNow(CLOCK_PROCESS_CPUTIME_ID), t1 = cpuNow(CLOCK_THREAD_CPUTIME_ID);
    return (p1 - p0) - (t1 - t0);
  };
  std::vector<double> still, ten;
  for (int round = 0; round < 101; round++) {
    still.push_back(serverTime(m->revision()));
    uint64_t before = m->revision();
    for (size_t k = 0; k < 10; ++k) {
      auto it = m->get(records[(k * 997 + static_cast<size_t>(round)) % records.size()].id);
      m->update(
          *it, [k, round](qlm::core::Item& i) { i.d.desc = fmt::format("again {} {}", k, round); });
    }
    ten.push_back(serverTime(before));
  }
  double stillUs = median(still), tenUs = median(ten);

  // The same polls against the floor, answered with the last answer of no change.
  size_t stillBytes = 0;
  (void)get(m->revision(), &stillBytes);
  std::string stillAnswer = answerWith(body);
  std::vector<double> floorTimes;
  {
    FloorServer floor(stillAnswer);
    base = floor.base();
    for (int round = 0; round < 101; round++) floorTimes.push_back(serverTime(m->revision()));
  }
  double floorUs = median(floorTimes);

  double s = median(since), f = median(full);
  std::printf("state_since_ms_median=%.3f\n", s);
  std::printf("state_full_ms_median=%.3f\n", f);
  std::printf("state_since_bytes=%zu\n", sinceBytes);
  std::printf("state_full_bytes=%zu\n", fullBytes);
  std::printf("since_vs_full_ratio=%.4f\n", s / f);
  std::printf("since_vs_poll_period_ratio=%.4f\n", s / 600.0);
  std::printf("state_server_us_nochange_median=%.1f\n", stillUs);
  std::printf("state_server_us_changes10_median=%.1f\n", tenUs);
  std::printf("state_server_us_floor_median=%.1f\n", floorUs);
  std::printf("state_server_nochange_vs_floor_ratio=%.2f\n", stillUs / floorUs);
  std::printf("goal_state_server_nochange_le_20us=%s\n", stillUs <= 20 ? "met" : "missed");
  std::printf("goal_state_server_changes10_le_100us=%s\n", tenUs <= 100 ? "met" : "missed");

  curl_slist_free_all(hs);
  curl_easy_cleanup(c);
  closeServed(srv, serving, m, root);

  double share = manyClients(argv[0]);
  double floorShare = 0;
  {
    FloorServer floor(stillAnswer);
    floorShare = pollersShare(argv[0], floor.base(), "none");
  }
  std::printf("poll50_every100ms_2000_cpu_pct_of_core=%.2f\n", share);
  std::printf("poll50_every100ms_floor_cpu_pct_of_core=%.2f\n", floorShare);
  std::printf("poll50_vs_floor_ratio=%.2f\n", share / floorShare);
  std::printf("goal_poll50_every100ms_2000_le_5pct=%s\n", share <= 5 ? "met" : "missed");
  return 0;
}
