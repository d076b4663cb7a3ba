// Windows implementation of child processes: CreateProcessW with a command line quoted by the C
// runtime's rules, pipes and files for the standard streams (only the child's own ends are made
// inheritable, and only while it starts), hidden children without a console, waits bounded by a
// context, Run with its output collected, and the process-tree kill through taskkill.exe with the
// child's own end as the fallback. Every child that is not the user's to keep runs in one job
// object that ends its processes when the program's handle to it closes, that is when the program
// ends in any way; what a child starts joins the job with it.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "plat/plat.h"
#include "plat/plat_windows.h"
#include "util/encoding.h"
#include "util/strings.h"

namespace qlm::plat {

using namespace win;

namespace {

// Laid out by hand to match the Win32 structure, so the order and width of the fields must stay as
// they are. Each use zero-fills it and sets cb to its size before the call.
struct STARTUPINFOW {
  DWORD cb;
  wchar_t* lpReserved;
  wchar_t* lpDesktop;
  wchar_t* lpTitle;
  DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute, dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  unsigned char* lpReserved2;
  HANDLE hStdInput, hStdOutput, hStdError;
};

struct PROCESS_INFORMATION {
  HANDLE hProcess, hThread;
  DWORD dwProcessId, dwThreadId;
};

const Proc<BOOL(const wchar_t*, wchar_t*, SECURITY_ATTRIBUTES*, SECURITY_ATTRIBUTES*, BOOL, DWORD,
                void*, const wchar_t*, STARTUPINFOW*, PROCESS_INFORMATION*)>
    CreateProcessW{kernel32, "CreateProcessW"};
const Proc<BOOL(HANDLE, DWORD*)> GetExitCodeProcess{kernel32, "GetExitCodeProcess"};
const Proc<BOOL(HANDLE, UINT)> TerminateProcess{kernel32, "TerminateProcess"};
const Proc<BOOL(HANDLE*, HANDLE*, SECURITY_ATTRIBUTES*, DWORD)> CreatePipe{kernel32, "CreatePipe"};
const Proc<BOOL(HANDLE, DWORD, DWORD)> SetHandleInformation{kernel32, "SetHandleInformation"};
const Proc<BOOL(HANDLE, HANDLE, HANDLE, HANDLE*, DWORD, BOOL, DWORD)> DuplicateHandle{
    kernel32, "DuplicateHandle"};
const Proc<HANDLE(DWORD)> GetStdHandle{kernel32, "GetStdHandle", invalid_handle()};
const Proc<BOOL(HANDLE, void*, DWORD, DWORD*, DWORD*, DWORD*)> PeekNamedPipe{kernel32,
                                                                             "PeekNamedPipe"};
// This is ReadFile under a local name; the last parameter is passed as null throughout, so each
// read is synchronous and blocks on an empty pipe.
const Proc<BOOL(HANDLE, void*, DWORD, DWORD*, OVERLAPPED*)> ReadPipe{kernel32, "ReadFile"};
const Proc<HANDLE(SECURITY_ATTRIBUTES*, const wchar_t*)> CreateJobObjectW{kernel32,
                                                                          "CreateJobObjectW"};
const Proc<BOOL(HANDLE, int, void*, DWORD)> SetInformationJobObject{kernel32,
                                                                    "SetInformationJobObject"};
const Proc<BOOL(HANDLE, HANDLE)> AssignProcessToJobObject{kernel32, "AssignProcessToJobObject"};
const Proc<DWORD(HANDLE)> ResumeThread{kernel32, "ResumeThread", static_cast<DWORD>(-1)};
const Proc<BOOL(HANDLE, const void*, DWORD, DWORD*, OVERLAPPED*)> WritePipe{kernel32, "WriteFile"};

constexpr DWORD kCreateNoWindow = 0x08000000;
constexpr DWORD kCreateUnicodeEnvironment = 0x400;
constexpr DWORD kCreateNewProcessGroup = 0x200;
constexpr DWORD kCreateSuspended = 0x4;
constexpr DWORD kUseShowWindow = 0x1, kUseStdHandles = 0x100;
constexpr DWORD kHandleFlagInherit = 0x1;
constexpr DWORD kDuplicateSameAccess = 0x2;
// Indexed 0, 1, 2 for input, output and error, the same order as the child and streams arrays in
// Process::start.
constexpr DWORD kStd[3] = {static_cast<DWORD>(-10), static_cast<DWORD>(-11),
                           static_cast<DWORD>(-12)};

// Handles become inheritable only under this lock, for the one CreateProcessW that is meant to
// get them: two children started at once never receive each other's pipe ends.
std::mutex g_spawn;

// Win32 takes these strings as NUL-terminated, so an embedded NUL would silently cut an argument
// short or split an environment entry in two.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Mirrors the system's structure; only limitFlags is ever set here, and the remaining fields stay
// zero.
struct JobBasicLimits {
  int64_t perProcessUserTimeLimit, perJobUserTimeLimit;
  DWORD limitFlags;
  size_t minimumWorkingSetSize, maximumWorkingSetSize;
  DWORD activeProcessLimit;
  uintptr_t affinity;
  DWORD priorityClass, schedulingClass;
};
struct JobExtendedLimits {
  JobBasicLimits basic;
  uint64_t io[6];
  size_t processMemoryLimit, jobMemoryLimit, peakProcessMemoryUsed, peakJobMemoryUsed;
};
// On 64-bit builds the sum is 64 bytes of basic limits with padding, 48 of io and 32 of memory
// sizes: 144. A changed field type would break the build here rather than the call at run time.
static_assert(sizeof(void*) != 8 || sizeof(JobExtendedLimits) == 144);
constexpr int kJobObjectExtendedLimitInformation = 9;
constexpr DWORD kJobObjectLimitKillOnJobClose = 0x2000;

// The job of the program's tools, made at the first start of one. Its handle is the program's
// only one and is never inherited, so the system closes it, and ends every process in the job,
// exactly when the program ends. Null when the system made none: the tools then start as before.
HANDLE tool_job() {
  // The static is initialised once even when several threads start children together. A failure is
  // kept as well: a null result is not retried later.
  static HANDLE job = [] {
    HANDLE j = CreateJobObjectW(nullptr, nullptr);
    if (!valid(j)) return HANDLE{nullptr};
    JobExtendedLimits limits{};
    limits.basic.limitFlags = kJobObjectLimitKillOnJobClose;
    // Without this limit, closing the handle would leave the processes running, so a job that
    // can't take it is dropped.
    if (!SetInformationJobObject(j, kJobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      CloseHandle(j);
      return HANDLE{nullptr};
    }
    return j;
  }();
  return job;
}

// Nulling the handle makes a second call harmless, which lets early closes, cleanup and the State
// destructor overlap without closing anything twice.
void close(HANDLE& h) {
  if (valid(h)) CloseHandle(h);
  h = nullptr;
}

// Backslashes are literal to the C runtime's parser unless a run of them meets a quote, so they
// are counted and written only once the next character is known. An empty argument becomes "" so
// that it still counts as one.
std::wstring quote_arg(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') {
      // Doubles the run and adds one backslash to escape the quote. One backslash before a quote
      // becomes three, which the parser reads back as one backslash and a literal quote.
      out.append(slashes * 2 + 1, L'\\');
    } else {
      out.append(slashes, L'\\');
    }
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  out += L'"';
  return out;
}

}  // namespace

namespace win {

std::wstring command_line(const std::wstring& program, const std::vector<std::wstring>& args) {
  std::wstring line = quote_arg(program);
  for (const auto& a : args) line += L" " + quote_arg(a);
  return line;
}

// Takes a command line that is already quoted and passes it through unchanged. The child inherits
// no handles, gets the program's own environment and directory, and is not put in the job. Success
// means only that it was created.
Result<> start_raw(const std::wstring& program, const std::wstring& cmdline) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line buffer, so it gets a private, mutable copy.
  std::wstring line = cmdline;
  BOOL ok = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, 0,
                           kCreateUnicodeEnvironment, nullptr, nullptr, &si, &pi);
  if (!ok) return std::unexpected(win::sys_error("fork/exec", from_wide(program), last_error()));
  // Nothing waits for it: Windows keeps no record of an ended child once its handles are closed.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace win

std::string ExitStatus::text() const {
  if (signal != 0) return "signal: " + std::to_string(signal);
  return "exit status " + std::to_string(code);
}

void HideChildWindow(Command& cmd) { cmd.hidden = true; }

// Owns the process handle and the parent's pipe ends. A non-null process is what marks the child
// as started; a stream that is not a pipe leaves its handle null.
struct Process::State {
  HANDLE process = nullptr;
  DWORD pid = 0;
  HANDLE in = nullptr, out = nullptr, err = nullptr;  // the parent's ends of pipes
  std::mutex mu;                                      // guards status and waited
  bool waited = false;
  bool detached = false;
  ExitStatus status;

  ~State() {
    close(in);
    close(out);
    close(err);
    close(process);
  }
};

Process::Process() = default;
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // The old child moves into a local whose destructor runs at the end of this block, so a child
    // still running there is killed and reaped, not leaked. The self-assignment check keeps that
    // from hitting the child being kept.
    Process old(std::move(*this));
    s_ = std::move(o.s_);
  }
  return *this;
}

// Dropping a Process ends its child unless it was detached or has already exited; the zero timeout
// only tests for that. The destructor can therefore block while the tree is killed and the child
// waited for.
Process::~Process() {
  if (!s_ || !s_->process || s_->detached) return;
  if (WaitForSingleObject(s_->process, 0) != WAIT_OBJECT_0) {
    KillTree(*this);
    (void)wait();
  }
}

bool Process::started() const { return s_ && s_->process; }
int64_t Process::pid() const { return started() ? static_cast<int64_t>(s_->pid) : -1; }

// Checks the input, resolves the program, builds the wide strings, opens the three streams, then
// creates the process. On an early return after the streams are begun, cleanup closes the child's
// ends and the State destructor closes the parent's.
Result<Process> Process::start(const Command& cmd) {
  if (cmd.program.empty()) return std::unexpected(util::plain("exec: no command"));
  bool bad = has_nul(cmd.program) || has_nul(cmd.dir);
  for (const auto& a : cmd.args) bad = bad || has_nul(a);
  if (cmd.env) {
    for (const auto& e : *cmd.env) bad = bad || has_nul(e);
  }
  if (bad) return std::unexpected(util::sys_error("fork/exec", cmd.program, EINVAL));

  std::string path = LookPath(cmd.program);
  if (path.empty()) {
    if (cmd.program.find_first_of("/\\:") != std::string::npos) {
      // A name with a slash, backslash or colon is a path, so the error says what is wrong with
      // that file: missing, a directory, or otherwise not runnable. A bare name gets the %PATH%
      // message below.
      int why = !PathExists(cmd.program) ? ENOENT : (is_dir(cmd.program) ? EISDIR : EACCES);
      return std::unexpected(util::sys_error("fork/exec", cmd.program, why));
    }
    util::Error e;
    e.msg = "exec: " + util::quoted(cmd.program) + ": executable file not found in %PATH%";
    e.sys = std::error_code(ENOENT, std::generic_category());
    return std::unexpected(e);
  }
  auto wpath = to_wide(path);
  std::vector<std::wstring> wargs;
  for (const auto& a : cmd.args) wargs.push_back(*to_wide(a));
  std::wstring line = command_line(*wpath, wargs);

  // Each entry ends in a NUL and one more NUL ends the block: A=1 and B=2 give A=1\0B=2\0\0. An
  // empty list still needs two NULs. With no env at all a null pointer is passed, and the child
  // inherits the program's environment.
  std::wstring envBlock;
  if (cmd.env) {
    for (const auto& e : *cmd.env) {
      envBlock += *to_wide(e);
      envBlock += L'\0';
    }
    if (cmd.env->empty()) envBlock += L'\0';
    envBlock += L'\0';
  }
  std::optional<std::wstring> wdir;
  if (!cmd.dir.empty()) wdir = file_path(cmd.dir);

  auto s = std::make_unique<State>();
  HANDLE child[3] = {nullptr, nullptr, nullptr};
  auto cleanup = [&] {
    for (auto& h : child) close(h);
  };
  const Stdio* streams[3] = {&cmd.in, &cmd.out, &cmd.err};
  for (int i = 0; i < 3; ++i) {
    const Stdio& st = *streams[i];
    // The zero makes every handle opened with it non-inheritable; the child's ends are marked
    // later, under g_spawn.
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, 0};
    switch (st.kind) {
      case Stdio::Kind::Null:
        // Input is opened for reading and the other two for writing, on the existing NUL device
        // with shared access.
        child[i] = CreateFileW(L"NUL", i == 0 ? 0x80000000 : 0x40000000, 3, &sa, 3, 0, nullptr);
        break;
      case Stdio::Kind::Inherit: {
        HANDLE own = GetStdHandle(kStd[i]);
        if (valid(own)) {
          // A duplicate is used so that cleanup can close it, and the inherit flag be set on it,
          // without touching the program's own standard handle.
          DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &child[i], 0, 0,
                          kDuplicateSameAccess);
        } else {
          child[i] = CreateFileW(L"NUL", i == 0 ? 0x80000000 : 0x40000000, 3, &sa, 3, 0, nullptr);
        }
        break;
      }
      case Stdio::Kind::Pipe: {
        HANDLE r = nullptr, w = nullptr;
        if (!CreatePipe(&r, &w, &sa, 0)) {
          DWORD e = last_error();
          cleanup();
          return std::unexpected(win::sys_error("pipe", cmd.program, e));
        }
        // For input the child reads and the parent writes; for the others it is the reverse. The
        // parent's end must stay uninheritable: a child holding the write end of its own input
        // would never see it end.
        if (i == 0) {
          child[i] = r;
          s->in = w;
        } else {
          child[i] = w;
          (i == 1 ? s->out : s->err) = r;
        }
        break;
      }
      case Stdio::Kind::File: {
        auto fp = file_path(st.path);
        if (!fp || st.path.empty()) {
          cleanup();
          return std::unexpected(conversion_error("open", st.path));
        }
        if (i == 0) {
          child[i] = CreateFileW(fp->c_str(), 0x80000000, 7, &sa, 3, 0x80, nullptr);
        } else {
          // Output files are created anew or truncated. The descriptor is needed only during the
          // CreateFileW call and is released right after it; a null one gives the file default
          // security.
          sa.lpSecurityDescriptor = owner_only_descriptor(false);
          child[i] = CreateFileW(fp->c_str(), 0x40000000, 7, &sa, 2, 0x80, nullptr);
          if (sa.lpSecurityDescriptor) LocalFree(sa.lpSecurityDescriptor);
        }
        if (!valid(child[i])) {
          DWORD e = last_error();
          child[i] = nullptr;
          cleanup();
          return std::unexpected(win::sys_error("open", st.path, e));
        }
        break;
      }
    }
    // CreateFileW reports failure as an invalid handle, not null. Making it null here lets the
    // code below test plain null, and a NUL device that can't be opened leaves the stream without
    // a handle instead of failing the start.
    if (!valid(child[i])) child[i] = nullptr;
  }

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = kUseStdHandles;
  si.hStdInput = child[0];
  si.hStdOutput = child[1];
  si.hStdError = child[2];
  // A new process group means that Ctrl+C in the program's console does not reach the child.
  DWORD flags = kCreateUnicodeEnvironment | kCreateNewProcessGroup;
  // A tool joins the job before its first instruction, so that nothing it starts escapes.
  HANDLE job = cmd.keep ? nullptr : tool_job();
  // Suspension is tied to having a job, because only the branch that assigns the job resumes the
  // thread. A child suspended without that branch would never run.
  if (job) flags |= kCreateSuspended;
  if (cmd.hidden) {
    si.dwFlags |= kUseShowWindow;
    si.wShowWindow = 0;  // SW_HIDE
    flags |= kCreateNoWindow;
  }
  PROCESS_INFORMATION pi{};
  BOOL ok;
  DWORD err;
  {
    std::lock_guard lock(g_spawn);
    for (HANDLE h : child) {
      if (h) SetHandleInformation(h, kHandleFlagInherit, kHandleFlagInherit);
    }
    ok = CreateProcessW(wpath->c_str(), line.data(), nullptr, nullptr, 1, flags,
                        cmd.env ? envBlock.data() : nullptr, wdir ? wdir->c_str() : nullptr, &si,
                        &pi);
    // Saved before cleanup, since closing handles may overwrite the thread's last error.
    err = last_error();
    // The program's copies of the child's ends must go. A write end left open here would keep the
    // output pipe from reporting its end after the child exits. Closing them inside the lock also
    // ends the time in which another start could inherit them.
    cleanup();
  }
  if (!ok) return std::unexpected(win::sys_error("fork/exec", path, err));
  if (job) {
    // Should the system refuse (an old one that nests no jobs), the tool runs outside it.
    (void)AssignProcessToJobObject(job, pi.hProcess);
    ResumeThread(pi.hThread);
  }
  CloseHandle(pi.hThread);
  // Keeping this handle open also keeps the system from giving the pid to another process, which
  // KillTree relies on when it passes the pid to taskkill.
  s->process = pi.hProcess;
  s->pid = pi.dwProcessId;
  Process p;
  p.s_ = std::move(s);
  return p;
}

namespace {

// Returns 0 at the end of the stream: a broken pipe means that every writer has closed its end.
// The length is capped at 1 GiB to fit a DWORD, so a larger request gives a short read. A null
// handle, as for a stream that is not a pipe, gives EBADF.
Result<size_t> read_pipe(HANDLE h, char* buf, size_t n) {
  if (!h) return std::unexpected(util::sys_error("read", "pipe", EBADF));
  DWORD got = 0;
  if (!ReadPipe(h, buf, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &got, nullptr)) {
    DWORD e = last_error();
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return size_t{0};
    return std::unexpected(win::sys_error("read", "pipe", e));
  }
  return static_cast<size_t>(got);
}

}  // namespace

Result<size_t> Process::read_out(char* buf, size_t n) {
  return read_pipe(s_ ? s_->out : nullptr, buf, n);
}
Result<size_t> Process::read_err(char* buf, size_t n) {
  return read_pipe(s_ ? s_->err : nullptr, buf, n);
}

// Loops until all the data is written. It blocks while the pipe is full, so a child that doesn't
// read its input can hold the caller here.
Result<> Process::write_in(std::string_view data) {
  if (!s_ || !s_->in) return std::unexpected(util::sys_error("write", "pipe", EBADF));
  while (!data.empty()) {
    DWORD put = 0;
    if (!WritePipe(s_->in, data.data(), static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30)),
                   &put, nullptr)) {
      return std::unexpected(win::sys_error("write", "pipe", last_error()));
    }
    data.remove_prefix(put);
  }
  return {};
}

// The child sees the end of its input only once this end is closed.
void Process::close_in() {
  if (s_) close(s_->in);
}

void Process::close_out() {
  if (!s_) return;
  close(s_->out);
  close(s_->err);
}

// The wait itself is done outside the lock, so several threads may wait at once. The first to get
// through stores the exit code and later calls return the stored status.
Result<ExitStatus> Process::wait() {
  if (!started()) return std::unexpected(util::plain("wait: the process was not started"));
  if (WaitForSingleObject(s_->process, INFINITE) != WAIT_OBJECT_0) {
    return std::unexpected(win::sys_error("wait", std::to_string(s_->pid), last_error()));
  }
  std::lock_guard lock(s_->mu);
  if (!s_->waited) {
    DWORD code = 0;
    if (!GetExitCodeProcess(s_->process, &code)) {
      return std::unexpected(win::sys_error("wait", std::to_string(s_->pid), last_error()));
    }
    // Large codes turn negative: an access violation, 0xC0000005, is reported as -1073741819.
    s_->status.code = static_cast<int>(code);
    s_->status.signal = 0;
    s_->waited = true;
  }
  return s_->status;
}

// Polls, because the context gives no handle to wait on here. The child is tested before the
// context, so one that has ended counts as finished even when the deadline has passed too. On a
// stop the child is left running and the caller must kill it.
Result<ExitStatus> Process::wait(const util::Context& ctx) {
  if (!started()) return std::unexpected(util::plain("wait: the process was not started"));
  for (;;) {
    if (WaitForSingleObject(s_->process, 0) == WAIT_OBJECT_0) return wait();
    if (ctx.stopped()) return std::unexpected(ctx.err());
    DWORD slice = 20;
    if (auto d = ctx.deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      *d - std::chrono::steady_clock::now())
                      .count();
      // With 7 ms left the slice is 7; past the deadline it is 0, and the next pass checks the
      // context at once. Otherwise cancellation is noticed after about 20 ms.
      slice = static_cast<DWORD>(std::clamp<int64_t>(left, 0, 20));
    }
    WaitForSingleObject(s_->process, slice);
  }
}

// Ends this one process with exit code 1 and leaves its children alone. Termination completes
// asynchronously, so call wait() afterwards to be sure that it is gone.
void Process::kill() {
  if (!started()) return;
  // A child that has ended already refuses; its handle stays open, so no other process is hit.
  TerminateProcess(s_->process, 1);
}

void Process::kill_tree() { KillTree(*this); }

// Only stops the destructor from killing the child. A child started without keep is still in the
// job and ends with the program.
void Process::detach() {
  if (!s_) return;
  s_->detached = true;
  close(s_->in);
  close(s_->out);
  close(s_->err);
}

void KillTree(Process& p) {
  if (!p.started()) return;
  std::string sys = system_folder();
  if (!sys.empty()) {
    // /T takes in the descendants and /F forces them to end. Any failure, including a nonzero exit
    // or the ten-second limit, falls through to kill(), which reaches only the child itself.
    auto r =
        run_system_tool(join(sys, "taskkill.exe"), {"/T", "/F", "/PID", std::to_string(p.pid())},
                        std::chrono::seconds(10));
    if (r) return;
  }
  p.kill();
}

Result<> StartDetached(const std::string& program, const std::vector<std::string>& args) {
  Command cmd;
  cmd.program = program;
  cmd.args = args;
  // Keeps the child out of the job, so that it can outlive the program; detach() below then keeps
  // the destructor from ending it.
  cmd.keep = true;
  HideChildWindow(cmd);
  auto p = Process::start(cmd);
  if (!p) return std::unexpected(p.error());
  p->detach();
  return {};
}

namespace {

// Reads a pipe without ever blocking in the system call, so that the reader can stop at a
// deadline even while a grandchild keeps the pipe's other end open.
void collect(HANDLE h, std::string& into, size_t max, const std::atomic<int64_t>& stopAtMs) {
  std::string buf(65536, '\0');
  int idle = 1;
  for (;;) {
    DWORD avail = 0;
    if (!PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) return;  // the end of output
    if (avail > 0) {
      DWORD got = 0;
      // Asking for no more than the bytes already waiting is what keeps this read from blocking.
      if (!ReadPipe(h, buf.data(), std::min<DWORD>(avail, static_cast<DWORD>(buf.size())), &got,
                    nullptr)) {
        return;
      }
      // Output beyond max is read and dropped, so the child doesn't stall on a full pipe. With max
      // 100, 90 bytes stored and 50 read, 10 are appended.
      if (into.size() < max) into.append(buf.data(), std::min<size_t>(got, max - into.size()));
      idle = 1;
      continue;
    }
    int64_t stop = stopAtMs.load();
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count();
    // Zero means that no deadline is set yet. It is looked at only when the pipe is empty, so
    // output already waiting is taken first.
    if (stop > 0 && now >= stop) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(idle));
    // The pauses go 1, 2, 4, 8, then 10 ms, and fall back to 1 as soon as data arrives.
    idle = std::min(idle * 2, 10);
  }
}

}  // namespace

// Replaces the caller's output and error streams with pipes. A canceled run is not an error: it
// returns the output gathered so far with canceled set, so callers must check that before trusting
// the status.
Result<Output> Run(const util::Context& ctx, Command cmd, const RunOptions& opt) {
  cmd.out = Stdio::pipe();
  cmd.err = Stdio::pipe();
  auto p = Process::start(cmd);
  if (!p) return std::unexpected(p.error());
  Output o;
  std::atomic<int64_t> stopAt{0};
  // Both readers run before the wait, since a child that fills either pipe would otherwise block
  // and never exit. They hold references to o and stopAt, so they must be joined before this
  // function returns.
  std::thread outReader(collect, p->s_->out, std::ref(o.out), opt.maxOutput, std::cref(stopAt));
  std::thread errReader(collect, p->s_->err, std::ref(o.err), opt.maxOutput, std::cref(stopAt));
  Result<ExitStatus> st = p->wait(ctx);
  if (!st) {
    o.canceled = true;
    if (opt.killTree) {
      p->kill_tree();
    } else {
      p->kill();
    }
    // The context has already stopped, so this wait is the unbounded one; it collects the status
    // of the killed child.
    st = p->wait();
  }
  // The drain time counts from the child's end, not from its start. It bounds the wait for a pipe
  // that a surviving grandchild holds open without writing.
  stopAt = std::chrono::duration_cast<std::chrono::milliseconds>(
               (std::chrono::steady_clock::now() + opt.drain).time_since_epoch())
               .count();
  outReader.join();
  errReader.join();
  if (!st) return std::unexpected(st.error());
  o.status = *st;
  return o;
}

namespace win {

Result<> run_system_tool(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds limit) {
  Command cmd;
  cmd.program = program;
  cmd.args = args;
  HideChildWindow(cmd);
  auto ctx = util::Context().with_timeout(limit);
  RunOptions opt;
  opt.maxOutput = size_t{1} << 20;
  // KillTree runs taskkill through this function, so a tree kill on timeout would start another
  // taskkill to end the first. A plain kill stops that recursion.
  opt.killTree = false;
  auto out = Run(ctx, std::move(cmd), opt);
  // Keeps the part after the last separator for messages. With no separator, npos + 1 wraps to 0
  // and the whole name is kept.
  std::string name = program.substr(program.find_last_of("\\/") + 1);
  if (!out) return std::unexpected(out.error());
  if (out->canceled) {
    return std::unexpected(util::errorf("{} did not finish within {} s", name,
                                        std::chrono::duration<double>(limit).count()));
  }
  if (!out->status.success()) {
    // Prefers the error stream and falls back to standard output for tools that report their
    // failures there.
    std::string why = util::trim(out->err.empty() ? out->out : out->err);
    return std::unexpected(
        util::errorf("{} failed: {}{}{}", name, out->status.text(), why.empty() ? "" : ": ", why));
  }
  return {};
}

}  // namespace win

}  // namespace qlm::plat
