// A data folder of its own holding a list of n downloads, mostly finished as long lists are,
// opened by a Manager: what the snapshot benchmarks measure against.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/manager.h"
#include "core/store.h"
#include "util/json.h"

namespace qlm::bench {

// Points HOME and the XDG folders into a new temporary folder, writes its state.json and opens
// the manager on it; ends the program with a message when that fails.
inline std::shared_ptr<core::Manager> openLongList(int n, std::string* root_out = nullptr) {
  char tmpl[] = "/tmp/qlm-bench-XXXXXX";
  std::string root = mkdtemp(tmpl);
  setenv("HOME", (root + "/home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root + "/home/.config").c_str(), 1);
  setenv("XDG_DOWNLOAD_DIR", (root + "/home/Downloads").c_str(), 1);
  std::string data = root + "/data";
  std::filesystem::create_directories(data);
  core::bj::array list;
  const char* statuses[] = {"completed", "completed", "completed", "paused", "error", "queued"};
  for (int i = 0; i < n; ++i) {
    core::Download d;
    d.id = fmt::format("{:012x}", 0x100000 + i);
    d.url = fmt::format("https://files.example/dir/archive-{}.zip", i);
    d.kind = "http";
    d.dir = root + "/home/Downloads";
    d.fileName = fmt::format("archive-{}.zip", i);
    d.category = "compressed";
    d.status = statuses[i % 6];
    d.queue = d.status == "queued" ? "main" : "";
    d.qPos = d.queue.empty() ? 0 : i;
    d.size = 1000000 + i;
    d.done = d.status == "completed" ? d.size : i;
    d.created = 1700000000000 + i;
    d.title = "A title of the page it came from";
    list.push_back(core::bj::value_from(d));
  }
  core::bj::object o;
  o["version"] = 1;
  o["downloads"] = std::move(list);
  (void)core::writeFileAtomic(data + "/state.json", util::to_compact(o), 0600);
  core::Options opts;
  opts.dataDir = data;
  opts.noAutoResume = true;
  auto made = core::Manager::NewManager(std::move(opts));
  if (!made) {
    std::fprintf(stderr, "cannot open the manager: %s\n", made.error().msg.c_str());
    std::exit(1);
  }
  if (root_out) *root_out = root;
  return *made;
}

}  // namespace qlm::bench
