/*
 * Lets a test program run itself again as a child in a chosen mode, and offers scripts, polling
 * and process checks around that. child_env puts the mode into QLM_TEST_CHILD, and run_child_mode
 * in the new process compares it with each registered name. The process checks read /proc, so they
 * depend on Linux.
 */
#include "support/plat_helpers.h"

#include "support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace qlm::testing {

namespace fs = std::filesystem;

bool run_child_mode(const char* name, int (*fn)()) {
  const char* mode = std::getenv("QLM_TEST_CHILD");
  if (!mode || std::strcmp(mode, name) != 0) return false;
  // _exit skips exit handlers and static destructors, so buffered output must be flushed by hand
  // or it is lost.
  int rc = fn();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(rc);
}

std::string self_exe() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).string();
}

std::vector<std::string> child_env(const std::string& mode,
                                   const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  vars["QLM_TEST_CHILD"] = mode;
  // Applied after the mode, so an entry for QLM_TEST_CHILD here would replace or remove it.
  for (const auto& [k, v] : extra) {
    if (v.empty()) {
      vars.erase(k);
    } else {
      vars[k] = v;
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

std::string write_script(const std::string& path, const std::string& body) {
  fs::create_directories(fs::path(path).parent_path());
  {
    // The inner block closes the stream before the path is returned; Linux refuses to execute a
    // file that is still open for writing.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << body << "\n";
  }
  ::chmod(path.c_str(), 0755);
  return path;
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    // One last check, so a condition that came true since the previous one still counts.
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string proc_stat_field(long pid, int n) {
  // A process that ends while it is read reads as empty.
  std::string text = read_file_if_any("/proc/" + std::to_string(pid) + "/stat");
  // The command name (field 2) is in parentheses and may hold blanks.
  auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  if (n == 1) return text.substr(0, text.find(' '));
  if (n == 2) return text.substr(text.find('(') + 1, close - text.find('(') - 1);
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  // Counting restarts at field 3 behind the last parenthesis: for "12 (a b) S 1", n = 3 reads once
  // and gives S, n = 4 reads twice and gives 1.
  for (int i = 3; i <= n; ++i) {
    if (!(rest >> field)) return {};
  }
  return field;
}

bool process_gone(long pid) {
  std::string state = proc_stat_field(pid, 3);
  return state.empty() || state == "Z" || state == "X";
}

}  // namespace qlm::testing
