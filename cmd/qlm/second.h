// The second start: how a start that finds the data folder taken finds the running copy through
// its instance file, checks that it answers, and hands the command line over to it; with the
// loopback HTTP client that these requests (and the look for other copies) go through.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/log.h"

namespace qlm::shell {

// One answer of the loopback client: the status and at most the asked-for number of bytes.
struct LoopbackAnswer {
  long status = 0;
  std::string body;
};

// A request to 127.0.0.1 at the port, never through a proxy, bounded by 5 s in all. An empty
// body makes a GET; otherwise a POST of the JSON body with the headers given (name: value).
util::Result<LoopbackAnswer> loopbackRequest(int port, const std::string& path,
                                             const std::optional<std::string>& jsonBody,
                                             const std::vector<std::string>& headers,
                                             size_t maxBytes);

// True when a copy of this program answers /api/ping on that loopback port.
bool ping(int port);

// Hands the command line over to the copy that holds the data folder; the process's exit code.
int talkToRunning(const std::string& dataDir, const std::vector<std::string>& addresses, bool quit,
                  bool printURL);

// Warns (in the log, and in a message unless noUI) when a copy of this program with another data
// folder answers on one of the ports other than its own; ports defaults to the usual ones.
void warnAboutOtherCopy(int ownPort, bool noUI, const util::Logf& logf,
                        const std::vector<int>& ports = {});

// True when dotted version a is older than b.
bool olderVersion(const std::string& a, const std::string& b);

}  // namespace qlm::shell
