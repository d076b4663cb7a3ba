// Helpers of the Windows contract test program: temporary folders, environment changes undone
// at the end of a test, the program's own child modes, and the few Windows calls the tests make
// themselves to look at what the platform layer did.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "plat/plat.h"
#include "plat/plat_windows.h"
#include "support/temp_dir.h"

namespace qlm::contract {

// The shared test helpers: a fresh temporary folder, environment variables set for a while.
using qlm::testing::ScopedEnv;
using qlm::testing::TempDir;

std::optional<std::string> get_env(const std::string& name);

// This test program's own path; its child modes start with "--child".
std::string self();
// A command that runs this program in a child mode.
plat::Command child(std::vector<std::string> args);

// True while a process with that ID runs.
bool process_alive(int64_t pid);
// Ends a process by its ID (a test's own grandchild).
void end_process(int64_t pid);

// Polls until the condition holds or the time is up; true when it held.
bool eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds within = std::chrono::seconds(10));

void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);

// The security descriptor of a file or folder in its text form (D:P(A;;FA;;;S-1-...)...).
std::string access_list(const std::string& path);
// The text form of the current user's SID.
std::string user_sid();

// The child modes of this program (argv after "--child").
int child_main(const std::vector<std::string>& args);
// The folder-dialog process of the tests: answers from the environment instead of a dialog.
int fake_pick_folder(const std::vector<std::string>& args);

}  // namespace qlm::contract
