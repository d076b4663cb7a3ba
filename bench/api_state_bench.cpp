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
  char tmpl[] = "/tmp/qlm-apibench-XXXXXX";
  std::string root = mkdtemp(tmpl);
  setenv("HOME", (root + "/home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root + "/home/.config").c_str(), 1);
  setenv("XDG_DOWNLOAD_DIR", (root + "/home/Downloads").c_str(), 1);
  std::string data = root + "/data";
  fs::create_directories(data);
  qlm::core::bj::array list;
  const char* statuses[] = {"completed", "completed", "completed", "paused", "error", "queued"};
  for (int i = 0; i < n; ++i) {
    qlm::core::Download d;
    d.id = fmt::format("{:012x}", 0x100000 + i);
    d.url = fmt::format("https://files.example/dir/archive-{}.zip", i);
    d.kind = "http";
    d.dir = root + "/home/Downloads";
    d.fileName = fmt::format("archive-{}.zip", i);
    d.category = "compressed";
    d.status = statuses[i % 6];
    d.queue = d.status == std::string("queued") ? "main" : "";
    d.size = 1000000 + i;
    d.done = d.status == std::string("completed") ? d.size : i;
    d.created = 1700000000000 + i;
    d.title = "A title of the page it came from";
    list.push_back(qlm::core::bj::value_from(d));
  }
  qlm::core::bj::object o;
  o["version"] = 1;
  o["downloads"] = std::move(list);
  (void)qlm::core::writeFileAtomic(data + "/state.json", qlm::util::to_compact(o), 0600);

  qlm::core::Options mo;
  mo.dataDir = data;
  mo.noAutoResume = true;
  auto made = qlm::core::Manager::NewManager(std::move(mo));
  if (!made) {
    std::fprintf(stderr, "cannot open the manager: %s\n", made.error().msg.c_str());
    return 1;
  }
  auto m = *made;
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
