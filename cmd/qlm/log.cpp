/*
 * Opens the program's log for appending and sets aside the crash output of the run before. The
 * logging and closing functions share one record with the file and its mutex, so it lives as long
 * as either of them, and lines logged from several threads stay whole. keepCrashReport writes its
 * notice through a logging function it is given.
 */
#include "qlm/log.h"

#include <memory>
#include <mutex>

#include "core/filename.h"
#include "plat/plat.h"

namespace qlm::shell {

namespace {

struct LogFile {
  std::mutex mu;
  plat::File file;  // guarded by mu
};

std::string in(const std::string& dir, const char* name) { return dir + "/" + name; }

}  // namespace

OpenedLog openLog(const std::string& dataDir) {
  std::string path = in(dataDir, "qlm.log");
  // Size is checked only at opening, so one run may grow the file past 2097152 bytes; the next
  // start then moves it to qlm.log.1.
  if (core::fileSize(path) > 2 * 1024 * 1024) {
    (void)plat::RemoveFile(path + ".1");
    (void)plat::RenameFile(path, path + ".1");
  }
  auto f = plat::File::open(path, plat::OpenMode::Append, 0600);
  if (!f) return {util::Logf([](std::string_view) {}), [] {}};
  auto log = std::make_shared<LogFile>();
  log->file = std::move(*f);
  util::Logf logf([log](std::string_view msg) {
    std::string line = util::log_timestamp();
    line += ' ';
    line += msg;
    if (line.empty() || line.back() != '\n') line += '\n';
    // The line is built before locking, so threads wait only for the write itself.
    std::lock_guard lock(log->mu);
    if (log->file.is_open()) (void)log->file.write_all(line);
  });
  return {logf, [log] {
            std::lock_guard lock(log->mu);
            (void)log->file.close();
          }};
}

void keepCrashReport(const std::string& dataDir, const util::Logf& logf) {
  std::string crash = in(dataDir, "crash.log");
  std::string prev = in(dataDir, "crash-prev.log");
  if (core::fileSize(crash) > 0) {
    (void)plat::RemoveFile(prev);
    if (plat::RenameFile(crash, prev)) {
      logf("the previous run of QLM ended with a failure of the program; the report is in {}",
           prev);
    }
  }
  // A crash.log that cannot be opened leaves this run without a report, without a word.
  (void)plat::SetCrashReport(crash);
}

}  // namespace qlm::shell
