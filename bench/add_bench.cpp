// The cost of adding downloads that all want one file name in one folder, where every add
// must find the next free numbered name: 3,000 adds one by one through the manager, and a batch
// of 5,000 addresses through the control server's batch endpoint, as the batch dialog sends it.
// Prints the totals, the mean of the last 100 adds against the first 100 (1.0 when an add does
// not grow with the list), and each goal as met or missed.
#include <curl/curl.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/server.h"
#include "core/manager.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A manager on an empty data folder of its own, with HOME and the XDG folders inside it.
struct Fresh {
  std::string root;
  std::shared_ptr<qlm::core::Manager> m;

  Fresh() {
    char tmpl[] = "/tmp/qlm-bench-add-XXXXXX";
    root = mkdtemp(tmpl);
    setenv("HOME", (root + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/home/.config").c_str(), 1);
    setenv("XDG_DOWNLOAD_DIR", (root + "/home/Downloads").c_str(), 1);
    fs::create_directories(root + "/data");
    qlm::core::Options opts;
    opts.dataDir = root + "/data";
    opts.noAutoResume = true;
    auto made = qlm::core::Manager::NewManager(std::move(opts));
    if (!made) {
      std::fprintf(stderr, "cannot open the manager: %s\n", made.error().msg.c_str());
      std::exit(1);
    }
    m = *made;
  }
  ~Fresh() {
    m->Close();
    m.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

const char* verdict(bool met) { return met ? "met" : "missed"; }

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// Adds n downloads of photo.jpg one by one; gives the total and the ratio of the mean of the
// last 100 adds against the first 100.
std::pair<double, double> oneByOne(int n) {
  Fresh f;
  std::string dir = f.root + "/home/Downloads/photos";
  std::vector<double> each;
  each.reserve(static_cast<size_t>(n));
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    qlm::core::AddRequest req;
    req.url = fmt::format("https://h{}.example/album/photo.jpg", i);
    req.dir = dir;
    auto a = Clock::now();
    auto v = f.m->Add(req);
    each.push_back(seconds(Clock::now() - a));
    if (!v) {
      std::fprintf(stderr, "add failed: %s\n", v.error().msg.c_str());
      std::exit(1);
    }
    if (i == n - 1 && v->fileName != fmt::format("photo ({}).jpg", n - 1)) {
      std::fprintf(stderr, "unexpected last name %s\n", v->fileName.c_str());
      std::exit(1);
    }
  }
  double total = seconds(Clock::now() - t0);
  double first = 0, last = 0;
  for (int i = 0; i < 100; ++i) {
    first += each[static_cast<size_t>(i)];
    last += each[each.size() - 1 - static_cast<size_t>(i)];
  }
  return {total, last / first};
}

// Sends one batch of n addresses that end in photo.jpg to the control server; gives the time
// of the request.
double batch(int n) {
  Fresh f;
  qlm::api::Options so;
  so.manager = f.m;
  so.ports = {28655, 28656, 28657, 28658, 28659};
  auto srv = qlm::api::Server::New(so);
  if (!srv) {
    std::fprintf(stderr, "cannot start the server: %s\n", srv.error().msg.c_str());
    std::exit(1);
  }
  std::jthread serving([s = *srv] { (void)s->Serve(); });

  qlm::util::bj::array urls;
  for (int i = 0; i < n; ++i)
    urls.push_back(qlm::util::bj::value(fmt::format("https://cdn.example/p/{}/photo.jpg", i)));
  qlm::util::bj::object body{
      {"urls", std::move(urls)}, {"dir", f.root + "/home/Downloads/batch"}, {"queue", "main"}};
  std::string text = qlm::util::to_compact(body);

  CURL* c = curl_easy_init();
  curl_slist* hs = curl_slist_append(nullptr, ("X-QLM-Token: " + f.m->UIToken()).c_str());
  hs = curl_slist_append(hs, "Content-Type: application/json");
  std::string u = (*srv)->BaseURL() + "/api/batch/add";
  curl_easy_setopt(c, CURLOPT_URL, u.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, text.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(text.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 600L);
  auto t0 = Clock::now();
  CURLcode rc = curl_easy_perform(c);
  double took = seconds(Clock::now() - t0);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(hs);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK || status != 200) {
    std::fprintf(stderr, "batch failed: %s %ld\n", curl_easy_strerror(rc), status);
    std::exit(1);
  }
  size_t listed = f.m->records().size();
  (*srv)->Close();
  serving.join();
  if (listed != static_cast<size_t>(n)) {
    std::fprintf(stderr, "batch added %zu of %d\n", listed, n);
    std::exit(1);
  }
  return took;
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto [total, growth] = oneByOne(3000);
  std::printf("add_one_name_3000_s=%.3f\n", total);
  std::printf("add_one_name_last100_vs_first100_ratio=%.2f\n", growth);
  std::printf("goal_add_one_name_3000_le_3s=%s\n", verdict(total <= 3.0));
  double b = batch(5000);
  std::printf("batch_one_name_5000_s=%.3f\n", b);
  std::printf("goal_batch_one_name_5000_le_3s=%s\n", verdict(b <= 3.0));
  curl_global_cleanup();
  return 0;
}
