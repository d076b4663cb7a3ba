// Helpers shared by the Linux files of the platform layer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "plat/plat.h"

namespace qlm::plat {

// The environment variable's value; empty when unset.
std::string env(const char* name);
// The user's configuration folder by the XDG rules; empty when no home folder is known.
std::string ConfigHome();
// True when the path names an existing folder.
bool is_dir(const std::string& path);
// True when the path names an existing file that is not a folder.
bool is_file(const std::string& path);

// Runs a helper program of the system (xdg-open, xclip, wmctrl, shutdown) hidden, for at most
// the time limit; a failure to start, a non-zero exit or the time limit give an error that names
// the program.
Result<Output> run_tool(const Command& cmd, std::chrono::milliseconds limit,
                        size_t maxOutput = size_t{1} << 20);

}  // namespace qlm::plat
