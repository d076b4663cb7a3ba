// What clients see of the download list: the View of one download, its Detail with segment
// views, the Snapshot of the whole list or of its changes, the queue summaries, and the daily
// transfer statistics kept in stats.json with their StatsView answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/types.h"
#include "util/error.h"

namespace qlm::core {

// One segment, piece or phase of a download.
struct SegView {
  int64_t start = 0;
  int64_t end = 0;  // exclusive; negative while not learned
  int64_t recv = 0;
  bool busy = false;
  std::string state;  // connecting, receiving, retry, waiting, done, merging, converting
  bool operator==(const SegView&) const = default;
};

struct View {
  std::string id;
  std::string url;
  std::string finalURL;
  std::string kind;
  std::string dir;
  std::string fileName;
  std::string path;
  std::string category;
  std::string queue;
  int64_t qPos = 0;
  int64_t size = -1;
  int64_t done = 0;
  std::string status;
  std::string err;
  std::string errCode;
  int64_t resumable = 0;
  int64_t maxConns = 0;
  int64_t conns = 0;
  int64_t speed = 0;
  int64_t eta = -1;
  std::string referer;
  std::string desc;
  std::string title;
  std::string pageURL;
  std::string contentType;
  int64_t created = 0;
  int64_t lastTry = 0;
  int64_t finished = 0;
  int64_t activeMs = 0;
  int64_t avgSpeed = 0;
  int64_t limit = 0;
  std::optional<Checksum> checksum;
  bool pending = false;
  int64_t retryAt = 0;
  std::string user;
  bool hasPass = false;
  bool openDone = false;
  std::optional<HLSInfo> hls;
  std::optional<YTInfo> yt;
  bool exists = false;
  uint64_t rev = 0;
};

void tag_invoke(const bj::value_from_tag&, bj::value& v, const SegView& s);
void tag_invoke(const bj::value_from_tag&, bj::value& v, const View& w);

// One download for its progress window: the view and its segments.
struct Detail {
  View view;
  std::vector<SegView> segs;  // always a list
};

// The summary of one configured queue.
struct QueueState {
  std::string id;
  bool running = false;
  int64_t total = 0;    // not completed
  int64_t waiting = 0;  // queued
  int64_t active = 0;   // with a runner
  bool operator==(const QueueState&) const = default;
};

// The answer of a state poll: the whole list, or what changed since the client's revision.
struct Snapshot {
  uint64_t rev = 0;
  bool full = false;
  std::vector<View> items;           // list order
  std::vector<std::string> removed;  // left out of the JSON when empty
  int64_t speed = 0;                 // over the downloads with a runner
  int64_t active = 0;                // downloads with a runner
  std::vector<QueueState> queues;
  uint64_t settingsRev = 0;
  bool limitOn = false;
  int64_t limitKB = 0;
};

struct DayStat {
  int64_t bytes = 0;
  int64_t files = 0;
  bool operator==(const DayStat&) const = default;
};

struct DayStatView {
  std::string day;  // YYYY-MM-DD
  int64_t bytes = 0;
  int64_t files = 0;
  bool operator==(const DayStatView&) const = default;
};

// The answer of the statistics page.
struct StatsView {
  int64_t totalBytes = 0;
  int64_t totalFiles = 0;
  int64_t since = 0;
  std::vector<DayStatView> days;  // oldest first, today last
  std::map<std::string, int64_t> byCategory;
  std::map<std::string, int64_t> byStatus;
  int64_t listBytes = 0;
  int64_t listCount = 0;
};

void tag_invoke(const bj::value_from_tag&, bj::value& v, const Detail& d);
void tag_invoke(const bj::value_from_tag&, bj::value& v, const QueueState& q);
void tag_invoke(const bj::value_from_tag&, bj::value& v, const Snapshot& s);
void tag_invoke(const bj::value_from_tag&, bj::value& v, const DayStatView& d);
void tag_invoke(const bj::value_from_tag&, bj::value& v, const StatsView& s);

// The local calendar date of a time as YYYY-MM-DD.
std::string dayKey(std::chrono::system_clock::time_point t);

// Daily transfer statistics with their totals; stats.json in the data folder. The lock is a
// leaf: taken after the manager lock, never while another is taken.
class Stats {
 public:
  static constexpr size_t kMaxDays = 400;   // a further day trims the table
  static constexpr size_t kKeepDays = 370;  // to this many, the newest

  // Fresh statistics counted from now, or those of stats.json (with its backup).
  void load(const std::string& dataDir);
  // Writes stats.json when anything was added since the last write; failures are dropped.
  void save(const std::string& dataDir);
  void addBytes(std::chrono::system_clock::time_point t, int64_t bytes);
  void addFile(std::chrono::system_clock::time_point t);
  // Totals, since and the n days up to the date of `today`, oldest first.
  void fill(StatsView& out, std::chrono::system_clock::time_point today, int n);

  // The JSON text of stats.json; for tests and the writer.
  std::string encode();
  // Number of days held; for tests.
  size_t dayCount();

 private:
  DayStat& dayLocked(std::chrono::system_clock::time_point t);
  std::string encodeLocked() const;

  std::mutex mu_;  // guards every field below
  std::map<std::string, DayStat> days_;
  int64_t totalBytes_ = 0;
  int64_t totalFiles_ = 0;
  int64_t since_ = 0;
  bool changed_ = false;
};

}  // namespace qlm::core
