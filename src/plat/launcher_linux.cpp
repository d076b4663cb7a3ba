#include "plat/launcher_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace qlm::plat::launcher {

namespace {

// What the kernel sends the launcher when its parent thread ends.
constexpr int kParentGone = SIGUSR1;

// Ends the launcher as the tool ended, so that the parent reads the tool's own exit status.
[[noreturn]] void end_as(int st) {
  if (WIFEXITED(st)) ::_exit(WEXITSTATUS(st));
  int sig = WIFSIGNALED(st) ? WTERMSIG(st) : SIGKILL;
  struct rlimit none {};
  ::setrlimit(RLIMIT_CORE, &none);  // the tool left its own core file, if any
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
  ::kill(::getpid(), sig);
  ::_exit(128 + sig);
}

}  // namespace

sigset_t signals() {
  sigset_t set;
  sigemptyset(&set);
  // Interrupt, termination, hang-up and quit are passed on to the tool.
  for (int sig : {SIGCHLD, kParentGone, kKillTool, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    sigaddset(&set, sig);
  }
  return set;
}

void run(char** argv, char** envp) {
  pid_t parent = 0;
  for (const char* c = argv[2]; *c >= '0' && *c <= '9'; ++c) parent = parent * 10 + (*c - '0');
  const char* path = argv[3];
  char** tool_argv = argv + kArgs;
  sigset_t waited = signals();
  ::sigprocmask(SIG_BLOCK, &waited, nullptr);
  // The group it ends must be its own, never the one of whoever started it by hand.
  if (::getpgrp() != ::getpid() && ::setpgid(0, 0) != 0) ::_exit(127);
  ::prctl(PR_SET_PDEATHSIG, kParentGone);
  // The parent may have gone before the request took effect; then no signal comes.
  if (::getppid() != parent) ::kill(0, SIGKILL);
  ::fcntl(kReportFd, F_SETFD, FD_CLOEXEC);

  // The tool gets SIGKILL should the launcher itself be killed, so that a kill of the child's
  // process ID still ends the tool, as it did before there was a launcher.
  pid_t self = ::getpid();
  pid_t tool = ::fork();
  if (tool == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != self) ::_exit(127);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path, tool_argv, envp);
    int err = errno;
    ssize_t n = ::write(kReportFd, &err, sizeof err);
    (void)n;
    ::_exit(127);
  }
  if (tool < 0) {
    int err = errno;
    ssize_t n = ::write(kReportFd, &err, sizeof err);
    (void)n;
    ::_exit(127);
  }
  ::close(kReportFd);
  // The tool's streams are the tool's alone: a pipe end held here would keep a writer from
  // learning that the tool stopped reading, or a reader from seeing the end of its output.
  for (int fd = 0; fd <= 2; ++fd) ::close(fd);

  for (;;) {
    siginfo_t si{};
    int sig = ::sigwaitinfo(&waited, &si);
    if (sig < 0) continue;
    if (sig == SIGCHLD) {
      int st = 0;
      if (::waitpid(tool, &st, WNOHANG) == tool) end_as(st);
    } else if (sig == kParentGone) {
      // The signal also comes when only the thread that started the launcher ends; the program
      // lives on while it is still the parent. Once it is gone, another process is.
      if (::getppid() != parent) ::kill(0, SIGKILL);
    } else if (sig == kKillTool) {
      ::kill(tool, SIGKILL);
    } else {
      ::kill(tool, sig);
    }
  }
}

}  // namespace qlm::plat::launcher
