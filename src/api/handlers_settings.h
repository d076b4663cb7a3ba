// The options, limiter, queue, statistics and browser routes, and the dialogs' services: link
// batches, the in-page folder browser and the one system folder dialog. Other route files use
// the batch table and the folder helpers declared here.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "api/server.h"

namespace qlm::api {

// One stored link batch. Cookie, user agent and time never leave the server.
struct BatchInfo {
  std::vector<std::string> urls;
  std::string referrer;
  std::string cookie;
  std::string ua;
  std::string title;
  std::string pageUrl;
  std::chrono::system_clock::time_point at;
};

// Stores a batch under a new 16-hex-digit ID; batches stored more than 30 minutes before it are
// dropped.
std::string putBatch(Server& s, BatchInfo b);
std::optional<BatchInfo> getBatch(const std::string& id);

// One folder of a listing, or one starting place.
struct FsEntry {
  std::string name;
  std::string path;
};

struct FsList {
  std::string path;
  std::string parent;
  std::string sep;
  std::vector<FsEntry> entries;
  std::vector<FsEntry> roots;
  std::string error;
};
bj::value toJSON(const FsList& l);

// The interface language of texts the server makes: the language setting when it is "vi" or
// "en", else the system's.
std::string language(core::Manager& m);
// The nearest existing folder of an absolute path; empty when there is none.
std::string existingDir(const std::string& folder);
std::vector<FsEntry> fsRoots(core::Manager& m);
FsList listDir(core::Manager& m, const std::string& folder);

}  // namespace qlm::api
