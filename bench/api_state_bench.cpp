// The state poll over the control server with 10,000 downloads: a changes-since request after
// 10 changes against the full list, each over a kept-alive loopback connection as a page polls.
// Prints the medians and the ratios against the full answer and against the 600 ms poll period.
#include <curl/curl.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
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

}  // namespace

int main() {
  const int n = 10000;
  std::string root;
  auto m = qlm::bench::openLongList(n, &root);
  qlm::api::Options so;
  so.manager = m;
  so.ports = {28650, 28651, 28652, 28653, 28654};
  auto srv = qlm::api::Server::New(so);
  if (!srv) {
    std::fprintf(stderr, "cannot start the server: %s\n", srv.error().msg.c_str());
    return 1;
  }
  std::jthread serving([s = *srv] { (void)s->Serve(); });

  CURL* c = curl_easy_init();
  std::string body;
  curl_slist* hs = curl_slist_append(nullptr, ("X-QLM-Token: " + m->UIToken()).c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  auto get = [&](uint64_t since, size_t* bytes) {
    body.clear();
    std::string u =
        fmt::format("{}/api/state?since={}&cid=bench&view=main", (*srv)->BaseURL(), since);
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
  double s = median(since), f = median(full);
  std::printf("state_since_ms_median=%.3f\n", s);
  std::printf("state_full_ms_median=%.3f\n", f);
  std::printf("state_since_bytes=%zu\n", sinceBytes);
  std::printf("state_full_bytes=%zu\n", fullBytes);
  std::printf("since_vs_full_ratio=%.4f\n", s / f);
  std::printf("since_vs_poll_period_ratio=%.4f\n", s / 600.0);

  curl_slist_free_all(hs);
  curl_easy_cleanup(c);
  (*srv)->Close();
  serving.join();
  srv->reset();
  m->Close();
  m.reset();
  fs::remove_all(root);
  return 0;
}
