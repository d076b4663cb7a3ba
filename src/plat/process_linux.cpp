// Child processes on Linux: posix_spawn with each child in a process group of its own (a session
// of its own when hidden, so that it has no controlling terminal), pipes or files for its standard
// streams, waits that a cancellation context can end, and kills of the child or its whole group.
//
// A child that is not one the user keeps runs under a launcher (launcher_linux.h), which ends the
// child's whole group when this program ends in any way, even by SIGKILL.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "plat/launcher_linux.h"
#include "plat/plat.h"
#include "plat/plat_linux.h"
#include "util/encoding.h"
#include "util/strings.h"

extern char** environ;

namespace qlm::plat {

namespace {

using Clock = std::chrono::steady_clock;

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

util::Error spawn_error(std::string_view program, int err) {
  return util::sys_error("fork/exec", program, err);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The standard streams must be open before pipes are made: a pipe that came back as fd 0, 1 or 2
// would be overwritten by the child's own stream set-up.
void ensure_std_streams() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int fd = 0; fd <= 2; ++fd) {
      if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
        int n = ::open("/dev/null", O_RDWR);
        if (n >= 0 && n != fd) {
          ::dup2(n, fd);
          ::close(n);
        }
      }
    }
  });
}

}  // namespace

const std::string& launcher::program() {
  static const std::string path = [] {
    std::string exe = ExecutablePath();
    if (!exe.empty()) {
      std::string beside = exe.substr(0, exe.rfind('/') + 1) + "qlm-launch";
      if (::access(beside.c_str(), X_OK) == 0) return beside;
    }
    return std::string("/proc/self/exe");
  }();
  return path;
}

namespace {

// A program started again as its own launcher (no qlm-launch beside it) is recognised here,
// before main and the program's own static objects, with the arguments glibc gives an ELF
// constructor: such a launcher never reaches the program itself.
__attribute__((constructor(101))) void launcher_entry(int argc, char** argv, char** envp) {
  if (argc > launcher::kArgs && argv && argv[1] && std::strcmp(argv[1], launcher::kMark) == 0) {
    launcher::run(argv, envp);
  }
}

// ---- Children nobody waits for ----

// Children that were left to run on their own (a browser, a file's program) are reaped by one
// thread as soon as each ends, so that none stays a zombie until the next start of a child.
class Reaper {
 public:
  Reaper() {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  }
  ~Reaper() {
    thread_.request_stop();
    ring();
    if (thread_.joinable()) thread_.join();
    for (auto& k : kids_) close_fd(k.pidfd);
    close_fd(wake_);
  }
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  void add(pid_t pid, int pidfd) {
    {
      std::lock_guard lock(mu_);
      kids_.push_back({pid, pidfd});
    }
    ring();
  }

 private:
  struct Kid {
    pid_t pid;
    int pidfd;  // -1 when the kernel offers none; then the thread looks every so often
  };

  void ring() {
    if (wake_ < 0) return;
    uint64_t one = 1;
    ssize_t n = ::write(wake_, &one, sizeof one);
    (void)n;
  }

  void loop(std::stop_token st) {
    std::vector<pollfd> fds;
    while (!st.stop_requested()) {
      bool blind = wake_ < 0;
      fds.clear();
      fds.push_back({wake_, POLLIN, 0});
      {
        std::lock_guard lock(mu_);
        std::erase_if(kids_, [](Kid& k) {
          int status = 0;
          pid_t r = ::waitpid(k.pid, &status, WNOHANG);
          bool gone = r == k.pid || (r < 0 && errno == ECHILD);
          if (gone) close_fd(k.pidfd);
          return gone;
        });
        for (const Kid& k : kids_) {
          fds.push_back({k.pidfd, POLLIN, 0});
          blind = blind || k.pidfd < 0;
        }
      }
      ::poll(fds.data(), fds.size(), blind ? 200 : -1);
      if (wake_ >= 0) {
        uint64_t v;
        ssize_t n = ::read(wake_, &v, sizeof v);
        (void)n;
      }
    }
  }

  std::mutex mu_;  // guards kids_
  std::vector<Kid> kids_;
  int wake_ = -1;
  std::jthread thread_;
};

Reaper& reaper() {
  static Reaper r;
  return r;
}

ExitStatus status_from(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

// Wakes a poll() when a context is cancelled; the deadline of a context is handled by the poll's
// time-out, since reaching it requests no stop.
class Waker {
 public:
  explicit Waker(const util::Context& ctx) {
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ >= 0) {
      int fd = fd_;
      cb_ = ctx.on_cancel([fd] {
        uint64_t one = 1;
        ssize_t n = ::write(fd, &one, sizeof one);
        (void)n;
      });
    }
  }
  ~Waker() {
    cb_.reset();
    close_fd(fd_);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  util::Context::Hook cb_;
};

// Milliseconds for poll() until the time point, at least 0, rounded up so that a wait never
// wakes just before its end.
int ms_until(Clock::time_point t) {
  auto d = t - Clock::now();
  if (d <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

int min_timeout(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

}  // namespace

std::string ExitStatus::text() const {
  if (signal != 0) {
    const char* name = ::strsignal(signal);
    return "signal: " + util::to_lower(name ? name : std::to_string(signal));
  }
  return "exit status " + std::to_string(code);
}

struct Process::State {
  pid_t pid = -1;
  int pidfd = -1;  // -1 when the kernel offers none; waits then poll
  int in = -1;
  int out = -1;
  int err = -1;
  bool launched = false;  // the child is the launcher of the tool, not the tool itself
  // Guards reaped, detached and status: a signal is sent only while the child is not reaped, so
  // it can never reach a process that took over a reused process ID.
  std::mutex mu;
  bool reaped = false;
  bool detached = false;
  ExitStatus status;

  ~State() {
    close_fd(in);
    close_fd(out);
    close_fd(err);
    close_fd(pidfd);
  }
};

Process::Process() = default;
Process::Process(Process&&) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Process gone(std::move(*this));
    s_ = std::move(other.s_);
  }
  return *this;
}

Process::~Process() {
  if (!s_ || s_->pid <= 0) return;
  bool running;
  {
    std::lock_guard lock(s_->mu);
    running = !s_->reaped && !s_->detached;
  }
  if (running) {
    kill_tree();
    (void)wait();
  }
}

bool Process::started() const { return s_ && s_->pid > 0; }

int64_t Process::pid() const { return started() ? s_->pid : -1; }

Result<Process> Process::start(const Command& cmd) {
  ensure_std_streams();
  if (cmd.program.empty()) return std::unexpected(util::plain("exec: no command"));
  bool bad = has_nul(cmd.program) || has_nul(cmd.dir);
  for (const auto& a : cmd.args) bad = bad || has_nul(a);
  if (cmd.env) {
    for (const auto& e : *cmd.env) bad = bad || has_nul(e);
  }
  if (bad) return std::unexpected(spawn_error(cmd.program, EINVAL));

  std::string path = LookPath(cmd.program);
  if (path.empty()) {
    util::Error e;
    if (cmd.program.find('/') != std::string::npos) {
      struct stat st {};
      int why =
          ::stat(cmd.program.c_str(), &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? EISDIR : EACCES);
      return std::unexpected(spawn_error(cmd.program, why));
    }
    e.msg = "exec: " + util::quoted(cmd.program) + ": executable file not found in $PATH";
    e.sys = std::error_code(ENOENT, std::generic_category());
    return std::unexpected(e);
  }

  auto s = std::make_unique<State>();
  // Child ends of pipes and files opened here; closed once the child has its copies.
  std::vector<int> child_ends;
  auto close_child_ends = [&] {
    for (int& fd : child_ends) close_fd(fd);
    child_ends.clear();
  };
  // Where each of the child's standard streams comes from: a descriptor of ours, /dev/null
  // (-1), or the program's own stream (-2).
  int sources[3] = {-2, -2, -2};

  struct Stream {
    const Stdio* io;
    int target;
    int* parent_end;
  };
  const Stream streams[] = {{&cmd.in, 0, &s->in}, {&cmd.out, 1, &s->out}, {&cmd.err, 2, &s->err}};
  for (const Stream& st : streams) {
    bool input = st.target == 0;
    switch (st.io->kind) {
      case Stdio::Kind::Inherit:
        break;
      case Stdio::Kind::Null:
        sources[st.target] = -1;
        break;
      case Stdio::Kind::Pipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) {
          int e = errno;
          close_child_ends();
          return std::unexpected(util::sys_error("pipe for", cmd.program, e));
        }
        *st.parent_end = input ? p[1] : p[0];
        int child = input ? p[0] : p[1];
        child_ends.push_back(child);
        sources[st.target] = child;
        break;
      }
      case Stdio::Kind::File: {
        if (has_nul(st.io->path)) {
          close_child_ends();
          return std::unexpected(util::sys_error("open", st.io->path, EINVAL));
        }
        int flags = input ? O_RDONLY | O_CLOEXEC : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
        int fd = ::open(st.io->path.c_str(), flags, 0600);
        if (fd < 0) {
          int e = errno;
          close_child_ends();
          return std::unexpected(util::sys_error("open", st.io->path, e));
        }
        child_ends.push_back(fd);
        sources[st.target] = fd;
        break;
      }
    }
  }

  // A launcher reports a failed start of the tool through this pipe; its end alone means the
  // tool runs.
  int report[2] = {-1, -1};
  bool launch = !cmd.keep && ::pipe2(report, O_CLOEXEC) == 0;

  std::string parent = std::to_string(::getpid());
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("qlm-launch"));
  argv.push_back(const_cast<char*>(launcher::kMark));
  argv.push_back(parent.data());
  argv.push_back(path.data());
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** envv = environ;
  if (cmd.env) {
    for (const auto& e : *cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    envv = envp.data();
  }

  // One start, of the launcher or of the program itself.
  auto spawn = [&](bool launcher, pid_t* pid) {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    for (int target = 0; target < 3; ++target) {
      if (sources[target] == -1) {
        posix_spawn_file_actions_addopen(&fa, target, "/dev/null",
                                         target == 0 ? O_RDONLY : O_WRONLY, 0);
      } else if (sources[target] >= 0) {
        posix_spawn_file_actions_adddup2(&fa, sources[target], target);
      }
    }
    if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());
    if (launcher) posix_spawn_file_actions_adddup2(&fa, report[1], launcher::kReportFd);
    // Nothing of the program's own (the lock file, sockets, other children's pipes) reaches the
    // child, even where a descriptor was opened without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&fa, launcher ? launcher::kReportFd + 1 : 3);

    sigset_t mask;
    sigset_t all;
    sigfillset(&all);
    // A launcher holds the signals it waits for from its start on, so none is missed.
    if (launcher) {
      mask = launcher::signals();
    } else {
      sigemptyset(&mask);
    }
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    flags |= cmd.hidden ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(&attr, flags);
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    int rc =
        launcher
            ? ::posix_spawn(pid, launcher::program().c_str(), &fa, &attr, argv.data(), envv)
            : ::posix_spawn(pid, path.c_str(), &fa, &attr, argv.data() + launcher::kArgs, envv);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return rc;
  };

  pid_t pid = -1;
  int rc = 0;
  if (launch) {
    rc = spawn(true, &pid);
    close_fd(report[1]);
    if (rc == 0) {
      int err = 0;
      ssize_t n;
      do {
        n = ::read(report[0], &err, sizeof err);
      } while (n < 0 && errno == EINTR);
      close_fd(report[0]);
      if (n == static_cast<ssize_t>(sizeof err)) {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        close_child_ends();
        return std::unexpected(spawn_error(cmd.program, err));
      }
      s->launched = true;
    } else {
      // Without /proc the program cannot start itself again: the program is started directly,
      // still in a group of its own, but would live on should this program die.
      close_fd(report[0]);
      launch = false;
    }
  }
  if (!launch) rc = spawn(false, &pid);
  close_child_ends();
  if (rc != 0) return std::unexpected(spawn_error(cmd.program, rc));
  s->pid = pid;
  s->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (s->pidfd >= 0) ::fcntl(s->pidfd, F_SETFD, FD_CLOEXEC);
  Process p;
  p.s_ = std::move(s);
  return p;
}

namespace {

Result<size_t> read_fd(int fd, char* buf, size_t n, std::string_view what) {
  if (fd < 0) return std::unexpected(util::sys_error("read", what, EBADF));
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return std::unexpected(util::sys_error("read", what, errno));
  }
}

}  // namespace

Result<size_t> Process::read_out(char* buf, size_t n) {
  return read_fd(s_ ? s_->out : -1, buf, n, "standard output");
}

Result<size_t> Process::read_err(char* buf, size_t n) {
  return read_fd(s_ ? s_->err : -1, buf, n, "standard error");
}

Result<> Process::write_in(std::string_view data) {
  if (!s_ || s_->in < 0) return std::unexpected(util::sys_error("write", "standard input", EBADF));
  // A child that closed its input must give this writer an error, not end the whole program with
  // SIGPIPE: the signal is blocked for this thread and a pending one taken back.
  sigset_t pipe_set;
  sigset_t old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  int err = 0;
  while (!data.empty()) {
    ssize_t n = ::write(s_->in, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (err == EPIPE && !was_pending) {
    struct timespec zero {};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err != 0) return std::unexpected(util::sys_error("write", "standard input", err));
  return {};
}

void Process::close_in() {
  if (s_) close_fd(s_->in);
}

void Process::close_out() {
  if (!s_) return;
  close_fd(s_->out);
  close_fd(s_->err);
}

Result<ExitStatus> Process::wait() {
  if (!started()) return std::unexpected(util::plain("wait: the process was not started"));
  {
    std::lock_guard lock(s_->mu);
    if (s_->reaped) return s_->status;
  }
  // Wait without reaping, so that kill() from another thread still sees a live process ID.
  siginfo_t si{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(s_->pid), &si, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  int wait_err = rc != 0 ? errno : 0;
  std::lock_guard lock(s_->mu);
  if (s_->reaped) return s_->status;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(s_->pid, &st, 0);
  } while (r < 0 && errno == EINTR);
  s_->reaped = true;
  close_fd(s_->pidfd);
  if (r != s_->pid) {
    return std::unexpected(util::sys_error("wait", "child process", wait_err ? wait_err : errno));
  }
  s_->status = status_from(st);
  return s_->status;
}

namespace {

// True once the child has ended (not yet reaped).
bool has_exited(pid_t pid) {
  siginfo_t si{};
  si.si_pid = 0;
  if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT | WNOHANG) != 0) {
    return errno == ECHILD;
  }
  return si.si_pid != 0;
}

}  // namespace

Result<ExitStatus> Process::wait(const util::Context& ctx) {
  if (!started()) return std::unexpected(util::plain("wait: the process was not started"));
  {
    std::lock_guard lock(s_->mu);
    if (s_->reaped) return s_->status;
  }
  Waker waker(ctx);
  for (;;) {
    if (has_exited(s_->pid)) return wait();
    if (ctx.stopped()) return std::unexpected(ctx.err());
    int timeout = -1;
    if (auto d = ctx.deadline()) timeout = ms_until(*d);
    if (s_->pidfd < 0 || waker.fd() < 0) timeout = min_timeout(timeout, 20);
    pollfd fds[2] = {{s_->pidfd, POLLIN, 0}, {waker.fd(), POLLIN, 0}};
    ::poll(fds, 2, timeout);
  }
}

void Process::kill() {
  if (!started()) return;
  std::lock_guard lock(s_->mu);
  // A launcher passes the kill on to the tool, and then ends as the tool did.
  if (!s_->reaped) ::kill(s_->pid, s_->launched ? launcher::kKillTool : SIGKILL);
}

void Process::kill_tree() {
  if (!started()) return;
  std::lock_guard lock(s_->mu);
  // The group keeps the child's process ID as its number while any member lives, so after the
  // child was reaped the signal reaches only what it left behind.
  if (::kill(-s_->pid, SIGKILL) != 0 && !s_->reaped) ::kill(s_->pid, SIGKILL);
}

void Process::detach() {
  if (!started()) return;
  std::lock_guard lock(s_->mu);
  if (s_->reaped || s_->detached) return;
  s_->detached = true;
  reaper().add(s_->pid, s_->pidfd);
  s_->pidfd = -1;  // the reaper's now
}

void KillTree(Process& p) { p.kill_tree(); }

void HideChildWindow(Command& cmd) { cmd.hidden = true; }

Result<> StartDetached(const std::string& program, const std::vector<std::string>& args) {
  Command cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.keep = true;
  HideChildWindow(cmd);
  auto p = Process::start(cmd);
  if (!p) return std::unexpected(p.error());
  p->detach();
  return {};
}

Result<Output> Run(const util::Context& ctx, Command cmd, const RunOptions& opt) {
  cmd.out = Stdio::pipe();
  cmd.err = Stdio::pipe();
  auto started = Process::start(cmd);
  if (!started) return std::unexpected(started.error());
  Process& p = *started;
  Output o;
  int pipes[2] = {p.s_->out, p.s_->err};
  std::string* sinks[2] = {&o.out, &o.err};
  Waker waker(ctx);
  bool exited = false;
  std::optional<Clock::time_point> drain_until;
  char buf[65536];

  while (pipes[0] >= 0 || pipes[1] >= 0) {
    if (!o.canceled && ctx.stopped()) {
      if (opt.killTree) {
        p.kill_tree();
      } else {
        p.kill();
      }
      o.canceled = true;
      drain_until = Clock::now() + opt.drain;
    }
    if (!exited && has_exited(p.s_->pid)) {
      exited = true;
      if (!drain_until) drain_until = Clock::now() + opt.drain;
    }
    if (drain_until && Clock::now() >= *drain_until) break;

    int timeout = -1;
    if (!o.canceled) {
      if (auto d = ctx.deadline()) timeout = ms_until(*d);
    }
    if (drain_until) timeout = min_timeout(timeout, ms_until(*drain_until));
    pollfd fds[4];
    nfds_t n = 0;
    for (int fd : pipes) fds[n++] = {fd, POLLIN, 0};  // a negative fd is skipped by poll
    bool watch_exit = !exited && p.s_->pidfd >= 0;
    fds[n++] = {watch_exit ? p.s_->pidfd : -1, POLLIN, 0};
    fds[n++] = {o.canceled ? -1 : waker.fd(), POLLIN, 0};
    if ((!exited && p.s_->pidfd < 0) || waker.fd() < 0) timeout = min_timeout(timeout, 20);
    int ready = ::poll(fds, n, timeout);
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (pipes[i] < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(pipes[i], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        pipes[i] = -1;  // the Process closes the descriptor
        continue;
      }
      size_t room = opt.maxOutput - std::min(opt.maxOutput, sinks[i]->size());
      sinks[i]->append(buf, std::min(room, static_cast<size_t>(got)));
    }
  }
  p.close_out();

  auto st = p.wait(ctx);
  if (!st && !o.canceled) {
    // The child closed its output but ran on until the context ended.
    if (opt.killTree) {
      p.kill_tree();
    } else {
      p.kill();
    }
    o.canceled = true;
  }
  if (!st) st = p.wait();
  if (!st) return std::unexpected(st.error());
  o.status = *st;
  return o;
}

}  // namespace qlm::plat
