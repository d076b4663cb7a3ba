/*
 * Gives the benchmarks their shared tools: starting a child program and measuring its time and
 * memory, sampling a live process, and making, hashing and comparing large files. A measured run
 * starts the child with its output sent to files, polls until it ends or runs out of time, and
 * turns the kernel's resource record into a Usage. The chosen program path and the environment are
 * process-wide state, so set_qlm_binary and isolate_home belong before the first child that should
 * see them.
 */
#include "bench/whole_run.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "support/peers.h"
#include "support/temp_dir.h"

extern char** environ;

namespace qlm::bench {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
// The path lives in a local static that is filled on the first call and handed out by reference.
// That is how set_qlm_binary can replace it for every later qlm_binary call.
std::string& binaryPath() {
  static std::string path = testing::qlm_binary();
  return path;
}
}  // namespace

std::string qlm_binary() { return binaryPath(); }
void set_qlm_binary(std::string path) { binaryPath() = std::move(path); }

// Changes the environment of this process, which spawn passes on through environ, so children
// started earlier keep the old one. The folders are made first so that the variables name folders
// that exist.
void isolate_home(const std::string& dir) {
  fs::create_directories(dir + "/.config");
  fs::create_directories(dir + "/Downloads");
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir + "/.config").c_str(), 1);
  ::setenv("XDG_DOWNLOAD_DIR", (dir + "/Downloads").c_str(), 1);
  ::unsetenv("QLM_DATA_DIR");
  // Proxies of the environment would take loopback traffic elsewhere.
  for (const char* v :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    ::unsetenv(v);
  }
}

namespace {

// Starts the child with stdin from /dev/null and stdout and stderr in freshly truncated files. The
// argv entries point into args, which has to stay unchanged during the call. The caller owns the
// returned pid and must wait for it, or a zombie stays behind.
int spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number instead of setting errno, so rc is what strerror gets.
  if (rc != 0 || pid <= 0) {
    throw std::runtime_error(fmt::format("cannot start {}: {}", args[0], std::strerror(rc)));
  }
  return pid;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

Usage run_measured(const std::vector<std::string>& argv, const std::string& log,
                   std::chrono::seconds limit) {
  Usage u;
  auto t0 = Clock::now();
  int pid = spawn(argv, log, log + ".err");
  auto deadline = t0 + limit;
  int status = 0;
  rusage ru{};
  // Polling without blocking lets one thread watch both the child and the deadline. The 2 ms sleep
  // bounds the precision: a child's end is noticed up to about that much late, and wall includes
  // the delay.
  for (;;) {
    pid_t r = wait4(pid, &status, WNOHANG, &ru);
    if (r == pid) break;
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      // The blocking wait reaps the killed child. A run cut off here returns with ok false and
      // with wall, cpu and peakRss still 0, so its figures are no measurement.
      wait4(pid, &status, 0, &ru);
      u.why = "ran out of time";
      return u;
    }
    std::this_thread::sleep_for(2ms);
  }
  u.wall = seconds(Clock::now() - t0);
  // Seconds and microseconds are summed apart: 1 s + 2 s and 300000 us + 400000 us give 3.7 s.
  u.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  // Linux reports ru_maxrss in KiB, hence the factor 1024.
  u.peakRss = static_cast<int64_t>(ru.ru_maxrss) * 1024;
  // A child ended by a signal has no exit code and counts as failed too.
  u.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!u.ok) {
    u.why = fmt::format("exit status {}: {}", status,
                        testing::read_file_if_any(log + ".err").substr(0, 400));
  }
  return u;
}

std::optional<ProcUsage> proc_usage(int pid) {
  if (pid <= 0) return std::nullopt;
  std::string stat = testing::read_file_if_any(fmt::format("/proc/{}/stat", pid));
  // The command name may hold spaces: the fields are counted after its closing parenthesis.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skips the parenthesis and the space after it, so the first word read is the state.
  std::istringstream in(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  // Field 3 (state) is f[0]; utime is field 14, stime field 15.
  if (f.size() < 13) return std::nullopt;
  double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  ProcUsage u;
  // Both counters are in clock ticks: 250 user and 50 system ticks at 100 per second make 3.0 s.
  u.cpu = (std::stod(f[11]) + std::stod(f[12])) / tick;
  std::istringstream status(testing::read_file_if_any(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(status, line);) {
    // The value is in kB; stoll skips the blanks before the number and stops at the unit. Without
    // such a line peakRss stays 0 while cpu is still reported.
    if (line.starts_with("VmHWM:")) u.peakRss = std::stoll(line.substr(6)) * 1024;
  }
  return u;
}

// ---- Files -------------------------------------------------------------------------------------

void make_random_file(const std::string& path, int64_t size, uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  // The same seed and size give the same file again, so a run can be repeated.
  std::mt19937_64 gen(seed);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  int64_t left = size;
  while (left > 0) {
    for (auto& w : block) w = gen();
    // Cuts the last block to what is left: 1.5 MiB is written as 1048576 and then 524288 bytes.
    auto n = static_cast<std::streamsize>(std::min<int64_t>(left, block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    left -= n;
  }
  // A stream keeps its error state, so this one check after the flush also catches a write that
  // failed in the loop.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

// Reads in 1 MiB pieces, so memory use does not grow with the file. A file that cannot be opened
// gives an empty string, which equals no digest.
std::string sha256_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

bool same_sampled(const std::string& want, const std::string& got, std::string* why) {
  std::error_code ec;
  auto a = fs::file_size(want, ec);
  auto b = fs::file_size(got, ec);
  if (ec || a != b) {
    *why = fmt::format("size {} instead of {}", ec ? -1 : static_cast<int64_t>(b), a);
    return false;
  }
  int fa = ::open(want.c_str(), O_RDONLY), fb = ::open(got.c_str(), O_RDONLY);
  bool same = fa >= 0 && fb >= 0;
  // Seeded with the size, so files of one size are compared at the same places in each run.
  std::mt19937_64 gen(a);
  std::vector<char> x(4096), y(4096);
  for (int i = 0; same && i < 64; ++i) {
    // The first and last blocks, then places all over the file.
    off_t off = i == 0   ? 0
                : i == 1 ? static_cast<off_t>(a > 4096 ? a - 4096 : 0)
                         : static_cast<off_t>(gen() % (a > 4096 ? a - 4096 : 1));
    // For 10000 bytes the offsets are 0, then 5904, then random ones below 5904. Up to 4096 bytes
    // each offset is 0 and one read covers the file.
    ssize_t n1 = ::pread(fa, x.data(), x.size(), off);
    ssize_t n2 = ::pread(fb, y.data(), y.size(), off);
    if (n1 != n2 || n1 < 0 || std::memcmp(x.data(), y.data(), static_cast<size_t>(n1)) != 0) {
      *why = fmt::format("different bytes at {}", off);
      same = false;
    }
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return same;
}

// Sorts its own copy. An even count gives the upper of the two middle values, not their mean: 1,
// 2, 3, 4 gives 3. An empty list gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The first match wins. A bare flag at the very end has no value after it and is passed over, so
// the fallback is returned.
std::string arg(int argc, char** argv, const std::string& name, const std::string& fallback) {
  std::string flag = "--" + name;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == flag && i + 1 < argc) return argv[i + 1];
    if (a.starts_with(flag + "=")) return a.substr(flag.size() + 1);
  }
  return fallback;
}

}  // namespace qlm::bench
