// What the whole-program benchmarks share (the real program itself runs as the tests'
// testing::Program): other programs run to their end with their CPU time and peak memory, the
// CPU time and peak memory of a running process read from /proc, a large file of random bytes
// made at run time, and medians. Every child runs in the benchmark's own temporary folders with
// HOME and XDG_CONFIG_HOME pointing there.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "support/program.h"

namespace qlm::bench {

using Clock = std::chrono::steady_clock;

// The program built beside the benchmarks, or the one set_qlm_binary named.
std::string qlm_binary();
void set_qlm_binary(std::string path);

// Points HOME, XDG_CONFIG_HOME and XDG_DOWNLOAD_DIR of this process (and so of every child)
// into `dir`, so that no run reads or writes the real user's folders or settings.
void isolate_home(const std::string& dir);

struct Usage {
  double wall = 0;      // seconds
  double cpu = 0;       // user + system seconds
  int64_t peakRss = 0;  // bytes
  bool ok = false;
  std::string why;   // when not ok
  int64_t sent = 0;  // body bytes the server logged as sent, where it was asked; 0: not known
};

// Runs argv[0] (a full path) with the arguments to its end, at most `limit`; its output goes
// to `log`. The usage is the child's own (wait4).
Usage run_measured(const std::vector<std::string>& argv, const std::string& log,
                   std::chrono::seconds limit);

// CPU seconds (user + system) and peak resident bytes of a running process.
struct ProcUsage {
  double cpu = 0;
  int64_t peakRss = 0;
};
std::optional<ProcUsage> proc_usage(int pid);

// Writes `size` bytes of random data (a fast generator; not for secrets) to `path`.
void make_random_file(const std::string& path, int64_t size, uint64_t seed);

// The SHA-256 of a file, lower-case hex.
std::string sha256_file(const std::string& path);

// True when `got` has the size of `want` and the same bytes at a few dozen places.
bool same_sampled(const std::string& want, const std::string& got, std::string* why);

double median(std::vector<double> v);

// The value of --name=value or --name value among the arguments; `fallback` when absent.
std::string arg(int argc, char** argv, const std::string& name, const std::string& fallback);

}  // namespace qlm::bench
