// What clients see of the download list: the View of one download, segment views, and the
// daily statistics kept in stats.json.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/types.h"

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

// Daily transfer statistics. Counting and stats.json come with the statistics page; until then
// nothing is counted and the file is neither read nor written.
class Stats {
 public:
  void load(const std::string& dataDir);
  util::Result<> save(const std::string& dataDir);
  void addBytes(int64_t bytes);
  void addFile();

 private:
  std::mutex mu_;
};

}  // namespace qlm::core
