// The tool launcher on Linux: the small process that every child the program does not leave to
// the user runs under. It leads the child's process group, asks the kernel for a signal when its
// parent dies, starts the tool inside its group, passes the program's kill on to it, and ends as
// the tool ended. When the program ends in any way, even by SIGKILL, the launcher ends the whole
// group, so no tool and nothing a tool started (yt-dlp's ffmpeg and deno) outlives it.
//
// It runs as the qlm-launch executable beside the program, small and quick to start; where that
// file is missing, the program's own executable (/proc/self/exe) is started again with the
// launcher's arguments, which are recognised before main.
#pragma once

#include <signal.h>

#include <string>

namespace qlm::plat::launcher {

// argv[1] of a launcher; argv[2] is the parent's process ID, argv[3] the tool's path, the rest
// the tool's own argv.
inline constexpr const char* kMark = "--qlm-internal-tool-launcher";
inline constexpr int kArgs = 4;  // the entries before the tool's own argv
// The launcher's descriptor for its report: the errno of a failed start of the tool, or only its
// end (close-on-exec) once the tool runs.
inline constexpr int kReportFd = 3;
// Process::kill asks the launcher to end the tool itself with SIGKILL.
inline constexpr int kKillTool = SIGUSR2;

// The signals a launcher takes with sigwaitinfo; the parent starts it with them blocked, so that
// none comes before it waits.
sigset_t signals();

// The launcher executable to start: qlm-launch beside the running executable, else the running
// executable itself.
const std::string& program();

// The launcher itself, given its argv and environment; only system calls, since it may run
// before the program's own initialisation. Never returns.
[[noreturn]] void run(char** argv, char** envp);

}  // namespace qlm::plat::launcher
