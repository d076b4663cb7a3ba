// The shell's log file and crash report: qlm.log in the data folder with one older generation,
// and crash.log with the report of the previous run kept as crash-prev.log.
#pragma once

#include <functional>
#include <string>

#include "util/log.h"

namespace qlm::shell {

struct OpenedLog {
  util::Logf logf;              // never empty: drops every line when the file cannot be opened
  std::function<void()> close;  // closes the file; lines logged afterwards are lost
};

OpenedLog openLog(const std::string& dataDir);

// Sets the previous run's crash report aside and directs this run's crash output to crash.log.
void keepCrashReport(const std::string& dataDir, const util::Logf& logf);

}  // namespace qlm::shell
