// Helpers for the platform layer's tests: child modes of the test program itself (a second
// process that holds a lock or reads a secret back), small shell scripts that stand in for outside
// programs, bounded waits, and process checks.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qlm::testing {

// Runs fn and ends the process with its result when the environment variable QLM_TEST_CHILD
// equals name; otherwise does nothing. Called from static initialisers (QLM_CHILD_MODE), so a
// child never reaches the test runner.
bool run_child_mode(const char* name, int (*fn)());

// Defines a child mode: QLM_CHILD_MODE(hold_lock) { ...; return 0; }
#define QLM_CHILD_MODE(name)                                            \
  static int qlm_child_mode_##name();                                   \
  [[maybe_unused]] static const bool qlm_child_mode_registered_##name = \
      ::qlm::testing::run_child_mode(#name, &qlm_child_mode_##name);    \
  static int qlm_child_mode_##name()

// The running test program.
std::string self_exe();

// The environment of this process with QLM_TEST_CHILD set to the mode and the extra variables
// set (an empty value removes the variable).
std::vector<std::string> child_env(const std::string& mode,
                                   const std::map<std::string, std::string>& extra = {});

// Writes an executable /bin/sh script with the body and gives its path.
std::string write_script(const std::string& path, const std::string& body);

// Polls the condition every 10 ms until it holds or the time is up; gives its last value.
bool wait_until(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// True when no live process has that ID (none at all, or only a zombie left).
bool process_gone(long pid);

// Field n (1-based, as in proc(5)) of /proc/<pid>/stat; empty when unreadable.
std::string proc_stat_field(long pid, int n);

}  // namespace qlm::testing
