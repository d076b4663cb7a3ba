// Crash output and quit signals on Linux: fatal signals and unhandled failures are reported with
// the failing thread's call stack through async-signal-safe calls only; interrupt and
// termination signals are turned into a wake-up that the shell waits for.
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "plat/plat.h"

namespace qlm::plat {

namespace {

std::atomic<int> crash_fd{-1};
std::atomic<bool> reporting{false};

void put(int fd, const char* s) {
  if (fd < 0) return;
  size_t n = std::strlen(s);
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

void put_both(const char* s) {
  put(2, s);
  put(crash_fd.load(), s);
}

// A decimal number without allocation.
void put_number(long v) {
  char buf[24];
  int i = 23;
  buf[i] = '\0';
  bool neg = v < 0;
  unsigned long u = neg ? static_cast<unsigned long>(-v) : static_cast<unsigned long>(v);
  do {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0 && i > 1);
  if (neg) buf[--i] = '-';
  put_both(buf + i);
}

void put_stack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  put_both("call stack of the failing thread:\n");
  ::backtrace_symbols_fd(frames, n, 2);
  int fd = crash_fd.load();
  if (fd >= 0) ::backtrace_symbols_fd(frames, n, fd);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV (invalid memory access)";
    case SIGBUS:
      return "SIGBUS (bus error)";
    case SIGILL:
      return "SIGILL (illegal instruction)";
    case SIGFPE:
      return "SIGFPE (arithmetic error)";
    case SIGABRT:
      return "SIGABRT (aborted)";
    default:
      return "fatal signal";
  }
}

void on_fatal_signal(int sig) {
  if (!reporting.exchange(true)) {
    put_both("Quillmere ended with a failure of the program: signal ");
    put_number(sig);
    put_both(" ");
    put_both(signal_name(sig));
    put_both("\n");
    put_stack();
  }
  // End as the failure would have without us.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void on_terminate() {
  if (!reporting.exchange(true)) {
    put_both("Quillmere ended with a failure of the program: ");
    if (auto e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        put_both("unhandled exception: ");
        put_both(ex.what());
      } catch (...) {
        put_both("unhandled exception of an unknown type");
      }
    } else {
      put_both("terminate called without an exception");
    }
    put_both("\n");
    put_stack();
  }
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

std::once_flag install_once;

void install_handlers() {
  // backtrace() loads its unwinder on first use, which is not safe inside a handler.
  void* warm[2];
  (void)::backtrace(warm, 2);
  struct sigaction sa {};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(sig, &sa, nullptr);
  std::set_terminate(on_terminate);
}

// ---- Quit signals ----

int quit_pipe[2] = {-1, -1};
std::once_flag quit_once;

void on_quit_signal(int) {
  int saved = errno;
  if (quit_pipe[1] >= 0) (void)!::write(quit_pipe[1], "q", 1);
  errno = saved;
}

}  // namespace

Result<> SetCrashReport(const std::string& path) {
  auto f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (f < 0) return std::unexpected(util::sys_error("open", path, errno));
  ::fchmod(f, 0600);
  int old = crash_fd.exchange(f);
  if (old >= 0) ::close(old);
  std::call_once(install_once, install_handlers);
  return {};
}

void CatchQuitSignals() {
  std::call_once(quit_once, [] {
    if (::pipe2(quit_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = on_quit_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  });
}

bool WaitForQuitSignal(const util::Context& ctx) {
  CatchQuitSignals();
  if (quit_pipe[0] < 0) {
    ctx.wait();
    return false;
  }
  while (!ctx.stopped()) {
    pollfd p{quit_pipe[0], POLLIN, 0};
    int r = ::poll(&p, 1, 200);
    if (r > 0) {
      char c;
      while (::read(quit_pipe[0], &c, 1) > 0) {
      }
      return true;
    }
  }
  return false;
}

}  // namespace qlm::plat
