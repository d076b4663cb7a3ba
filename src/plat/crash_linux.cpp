// Crash output and quit signals on Linux: fatal signals and unhandled failures are reported with
// the call stack of every thread, each frame as its module and offset, through async-signal-safe
// calls only; interrupt and termination signals are turned into a wake-up that the shell waits
// for.
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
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
std::atomic<bool> report_written{false};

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

void put_hex(uintptr_t v) {
  char buf[20];
  int i = 19;
  buf[i] = '\0';
  do {
    buf[--i] = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v > 0 && i > 2);
  buf[--i] = 'x';
  buf[--i] = '0';
  put_both(buf + i);
}

pid_t thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Nanoseconds of the monotonic clock.
int64_t now_ns() {
  struct timespec t {};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

void nap_ms(long ms) {
  struct timespec t {
    0, ms * 1000000
  };
  ::nanosleep(&t, nullptr);
}

// The whole of a small /proc file into buf (NUL-terminated); its length, 0 when unreadable.
size_t read_proc(const char* path, char* buf, size_t size) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t n = 0;
  while (n + 1 < size) {
    ssize_t got = ::read(fd, buf + n, size - 1 - n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    n += static_cast<size_t>(got);
  }
  ::close(fd);
  buf[n] = '\0';
  return n;
}

// The process's memory map, read once a report starts: it names the module of every frame.
// Static, since nothing may be allocated in a signal handler.
char maps[1 << 20];
size_t maps_len = 0;

uintptr_t parse_hex(const char*& p) {
  uintptr_t v = 0;
  for (;; ++p) {
    char c = *p;
    if (c >= '0' && c <= '9') {
      v = v * 16 + static_cast<uintptr_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = v * 16 + static_cast<uintptr_t>(c - 'a' + 10);
    } else {
      return v;
    }
  }
}

// One line of the map: "start-end perms offset dev inode path".
struct Mapping {
  uintptr_t start = 0, end = 0, offset = 0;
  const char* path = nullptr;  // into maps; runs to the end of the line
  size_t path_len = 0;
};

bool parse_mapping(const char* line, const char* stop, Mapping& m) {
  const char* p = line;
  m.start = parse_hex(p);
  if (*p++ != '-') return false;
  m.end = parse_hex(p);
  for (int field = 0; field < 4; ++field) {  // perms, offset, dev, inode
    while (p < stop && *p == ' ') ++p;
    if (field == 1) {
      m.offset = parse_hex(p);
    } else {
      while (p < stop && *p != ' ') ++p;
    }
  }
  while (p < stop && *p == ' ') ++p;
  m.path = p;
  m.path_len = static_cast<size_t>(stop - p);
  return true;
}

// Writes the frame as "module+0xoffset": the offset from where the module's file is mapped
// from its start, the address that addr2line and the like take.
void put_frame(int index, void* frame) {
  auto addr = reinterpret_cast<uintptr_t>(frame);
  put_both("  #");
  put_number(index);
  put_both(" ");
  const char* line = maps;
  const char* end = maps + maps_len;
  Mapping base;  // the module's first mapping seen so far
  while (line < end) {
    const char* stop = line;
    while (stop < end && *stop != '\n') ++stop;
    Mapping m;
    if (parse_mapping(line, stop, m)) {
      bool same = base.path_len == m.path_len && base.path &&
                  std::strncmp(base.path, m.path, m.path_len) == 0;
      if (!same) base = m;
      if (addr >= m.start && addr < m.end) {
        if (m.path_len == 0 || m.path[0] != '/') break;  // anonymous memory: no module
        const char* name = m.path + m.path_len;
        while (name > m.path && name[-1] != '/') --name;
        char buf[256];
        size_t n = std::min(static_cast<size_t>(m.path + m.path_len - name), sizeof buf - 1);
        std::memcpy(buf, name, n);
        buf[n] = '\0';
        put_both(buf);
        put_both("+");
        put_hex(addr - (base.start - base.offset));
        put_both("\n");
        return;
      }
    }
    line = stop + 1;
  }
  put_hex(addr);
  put_both("\n");
}

void put_frames(void* const* frames, int n) {
  for (int i = 0; i < n; ++i) put_frame(i, frames[i]);
}

// ---- The other threads' stacks ----

// Each other thread is asked in turn, with this signal, to take its own stack into dump_frames;
// the failing thread waits for it (bounded) and writes it out.
int dump_signal = 0;
std::atomic<pid_t> dump_target{0};
std::atomic<bool> dump_done{false};
void* dump_frames[64];
int dump_count = 0;

void on_dump_signal(int) {
  int saved = errno;
  if (dump_target.load() == thread_id()) {
    dump_count = ::backtrace(dump_frames, 64);
    dump_done.store(true);
  }
  errno = saved;
}

void put_thread_name(pid_t tid) {
  char path[64] = "/proc/self/task/";
  char num[16];
  int i = 15;
  num[i] = '\0';
  for (long v = tid; v > 0 && i > 0; v /= 10) num[--i] = static_cast<char>('0' + v % 10);
  std::strcat(path, num + i);
  std::strcat(path, "/comm");
  char comm[32];
  size_t n = read_proc(path, comm, sizeof comm);
  while (n > 0 && (comm[n - 1] == '\n' || comm[n - 1] == '\0')) comm[--n] = '\0';
  if (n == 0) return;
  put_both(" (");
  put_both(comm);
  put_both(")");
}

void put_other_threads(pid_t self) {
  if (dump_signal == 0) return;
  int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buf[4096];
  for (;;) {
    long got = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (got <= 0) break;
    for (long off = 0; off < got;) {
      // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
      unsigned short reclen;
      std::memcpy(&reclen, buf + off + 16, sizeof reclen);
      const char* name = buf + off + 19;
      off += reclen;
      if (name[0] < '0' || name[0] > '9') continue;
      pid_t tid = 0;
      for (const char* c = name; *c >= '0' && *c <= '9'; ++c) tid = tid * 10 + (*c - '0');
      if (tid == self) continue;
      put_both("call stack of thread ");
      put_number(tid);
      put_thread_name(tid);
      put_both(":\n");
      dump_done.store(false);
      dump_target.store(tid);
      if (::syscall(SYS_tgkill, ::getpid(), tid, dump_signal) != 0) {
        put_both("  (the thread ended)\n");
        continue;
      }
      int64_t until = now_ns() + 500 * 1000000LL;
      while (!dump_done.load() && now_ns() < until) nap_ms(1);
      dump_target.store(0);
      if (!dump_done.load()) {
        put_both("  (the thread did not answer)\n");
        continue;
      }
      put_frames(dump_frames, dump_count);
    }
  }
  ::close(dir);
}

void put_stack() {
  maps_len = read_proc("/proc/self/maps", maps, sizeof maps);
  void* frames[64];
  int n = ::backtrace(frames, 64);
  put_both("call stack of the failing thread ");
  pid_t self = thread_id();
  put_number(self);
  put_thread_name(self);
  put_both(":\n");
  put_frames(frames, n);
  put_other_threads(self);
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
  if (reporting.exchange(true)) {
    // Another thread writes the report: give it the time to finish before the process ends.
    for (int i = 0; i < 3000 && !report_written.load(); ++i) nap_ms(1);
  } else {
    put_both("Quillmere ended with a failure of the program: signal ");
    put_number(sig);
    put_both(" ");
    put_both(signal_name(sig));
    put_both("\n");
    put_stack();
    report_written.store(true);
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
    report_written.store(true);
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
  struct sigaction dump {};
  dump.sa_handler = on_dump_signal;
  sigemptyset(&dump.sa_mask);
  dump.sa_flags = SA_RESTART;
  if (::sigaction(SIGRTMIN + 4, &dump, nullptr) == 0) dump_signal = SIGRTMIN + 4;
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
