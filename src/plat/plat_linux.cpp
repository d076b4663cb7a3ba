// Linux implementation of the platform contract's folders, files and shell: XDG folders, POSIX
// file calls (part files grow by ftruncate, which leaves holes), free space from statvfs, the one
// root "/", and xdg-open for opening and revealing.
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "plat/limits.h"
#include "plat/plat.h"
#include "plat/plat_linux.h"
#include "util/encoding.h"
#include "util/strings.h"

// Finds the program's folders, does its file work and starts outside tools, turning the outcome of
// system calls into plain values or a Result. Folder lookups fall through a chain: DataDir tries
// the environment, then a folder beside the executable, then DefaultDataDir, which rests on
// ConfigHome and HomeDir. A File owns one descriptor, with -1 meaning none: open fills it, a move
// hands it on, and close or the destructor ends it. OpenPath and RevealPath go through
// absolute_path to xdg_open, while run_tool waits for its tool and returns the output.
extern char** environ;

namespace qlm::plat {

namespace fs = std::filesystem;

namespace {

// A std::string may hold a NUL, but system calls stop at the first one: "/a\0b" would reach them
// as "/a". Callers test this first so that they never act on a different path from the one given.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

// An unset variable and one set to nothing both come back empty, so callers cannot tell them
// apart.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool is_dir(const std::string& p) {
  struct stat st {};
  return !p.empty() && !has_nul(p) && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True for anything present that is not a folder, so devices and pipes count too. stat follows
// links, so a link to a folder is no file and a dangling link is neither.
bool is_file(const std::string& p) {
  struct stat st {};
  return !p.empty() && !has_nul(p) && ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string HomeDir() {
  std::string h = env("HOME");
  if (!h.empty()) return h;
  // Without HOME, the user database's entry for the real user decides. The result is empty when
  // that gives no folder either, and callers must handle that.
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    return pw->pw_dir;
  }
  return {};
}

std::string ConfigHome() {
  // Relative values are invalid by the XDG rules and are ignored.
  std::string x = env("XDG_CONFIG_HOME");
  if (!x.empty() && x[0] == '/') return x;
  std::string h = HomeDir();
  if (h.empty()) return {};
  return (fs::path(h) / ".config").string();
}

int64_t ProcessID() { return static_cast<int64_t>(::getpid()); }

namespace {

// Far more than the program needs, and small enough that a child which closes every descriptor
// up to its limit at start does not spend long doing so.
constexpr rlim_t kOpenFileTarget = 65536;

}  // namespace

// Lifts the soft limit towards the hard one and never lowers it. With soft 1024 and hard 1048576
// it asks for 65536; with hard 4096 it asks for 4096. A refused setrlimit is not reported as such:
// the limit is read again at the end, so the caller gets what really holds.
int64_t RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return OpenFileLimit();
  rlim_t want =
      lim.rlim_max == RLIM_INFINITY ? kOpenFileTarget : std::min(lim.rlim_max, kOpenFileTarget);
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
    rlimit raised = lim;
    raised.rlim_cur = want;
    (void)::setrlimit(RLIMIT_NOFILE, &raised);
  }
  return OpenFileLimit();
}

int64_t OpenFileLimit() {
  rlimit lim{};
  // When the limit cannot be read, 1024 is assumed; an unlimited one is reported as
  // kOpenFileTarget, so callers get a finite number.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur == RLIM_INFINITY) return static_cast<int64_t>(kOpenFileTarget);
  return static_cast<int64_t>(lim.rlim_cur);
}

void SetEnv(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  // The environ pointer itself may be null, as after clearenv, hence the test before the first
  // entry is read.
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

char PathListSeparator() { return ':'; }

std::string LookPath(const std::string& name) {
  if (name.empty() || has_nul(name)) return {};
  // access alone would accept a folder, since its search permission is the same execute bit, so a
  // regular file is required as well.
  auto runnable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  // A name with a slash is a path already and is not searched for in PATH; it comes back
  // unchanged, even when relative.
  if (name.find('/') != std::string::npos) return runnable(name) ? name : std::string();
  std::string path = env("PATH");
  size_t pos = 0;
  // The bound is inclusive so that the last entry is handled and the loop still ends. For
  // "/usr/bin:/bin" (13 characters) the first entry ends at 8 and pos becomes 9; the second ends
  // at 13, pos becomes 14 and the loop stops.
  while (pos <= path.size()) {
    size_t end = path.find(':', pos);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(pos, end - pos);
    pos = end + 1;
    // Empty and relative entries would find programs in whatever the current folder is.
    if (dir.empty() || dir[0] != '/') continue;
    std::string cand = dir + "/" + name;
    if (runnable(cand)) return cand;
  }
  return {};
}

std::string ExecutablePath() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p.string();
}

std::string DefaultDataDir() {
  std::string c = ConfigHome();
  if (!c.empty()) return (fs::path(c) / "Quillmere").string();
  // With no home folder known, the name is relative and so lies in the current folder.
  return "Quillmere";
}

// The first match wins: QLM_DATA_DIR as given, even when relative, then an existing "data" folder
// beside the executable, then the default. The folder beside the executable is only looked for,
// not created here.
std::string DataDir() {
  std::string v = util::trim(env("QLM_DATA_DIR"));
  if (!v.empty()) return v;
  std::string exe = ExecutablePath();
  if (!exe.empty()) {
    std::string beside = (fs::path(exe).parent_path() / "data").string();
    if (is_dir(beside)) return beside;
  }
  return DefaultDataDir();
}

namespace {

// XDG_DOWNLOAD_DIR from user-dirs.dirs: a line XDG_DOWNLOAD_DIR="$HOME/Downloads" or an
// absolute path in double quotes.
std::string user_dirs_download(const std::string& home) {
  std::string c = ConfigHome();
  if (c.empty()) return {};
  std::ifstream in(fs::path(c) / "user-dirs.dirs");
  std::string line;
  // The first line with the key decides, even when its value is unusable: the function then
  // returns nothing instead of reading on. Commented lines start with "#" after trimming and so
  // fail the prefix test.
  while (std::getline(in, line)) {
    std::string t = util::trim(line);
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
    if (!t.starts_with(key)) continue;
    std::string v = t.substr(key.size());
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') return {};
    v = v.substr(1, v.size() - 2);
    if (v.starts_with("$HOME")) {
      if (home.empty()) return {};
      // With home "/home/u", "$HOME/Downloads" leaves the rest "/Downloads" and becomes
      // "/home/u/Downloads". A rest without a leading slash, as in "$HOMEX/a", belongs to another
      // variable name and is refused.
      std::string rest = v.substr(5);
      if (!rest.empty() && rest[0] != '/') return {};
      // A Download entry equal to the home folder means the folder is switched off.
      if (rest.empty() || rest == "/") return {};
      v = home + rest;
    }
    if (v.empty() || v[0] != '/') return {};
    return v;
  }
  return {};
}

}  // namespace

// The environment variable counts only when absolute, then the user-dirs.dirs entry, then
// "Downloads" in the home folder. Without a home the current folder is the last resort, so the
// result is never empty.
std::string DownloadsDir() {
  std::string home = HomeDir();
  std::string v = util::trim(env("XDG_DOWNLOAD_DIR"));
  if (!v.empty() && v[0] == '/') return v;
  v = user_dirs_download(home);
  if (!v.empty()) return v;
  if (!home.empty()) return (fs::path(home) / "Downloads").string();
  return ".";
}

}  // namespace qlm::plat

// ---- Files -------------------------------------------------------------------------------------

namespace qlm::plat {

namespace {

int fd_of(std::intptr_t h) { return static_cast<int>(h); }

}  // namespace

// The source must give up its handle, or both destructors would close the same number, which might
// by then belong to another open file.
File::File(File&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) { o.handle_ = -1; }

File& File::operator=(File&& o) noexcept {
  // Self-assignment has to be skipped, because the close below would otherwise end the very
  // descriptor being kept.
  if (this != &o) {
    if (handle_ != -1) ::close(fd_of(handle_));
    handle_ = o.handle_;
    path_ = std::move(o.path_);
    o.handle_ = -1;
  }
  return *this;
}

File::~File() {
  if (handle_ != -1) ::close(fd_of(handle_));
}

Result<File> File::open(const std::string& path, OpenMode mode, unsigned perm) {
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(util::sys_error("open", path, EINVAL));
  }
  // O_CLOEXEC keeps the descriptor from leaking into programs started later, such as xdg-open.
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::Read:
      flags |= O_RDONLY;
      break;
    case OpenMode::WriteTruncate:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case OpenMode::WriteExclusive:
      flags |= O_WRONLY | O_CREAT | O_EXCL;
      break;
    case OpenMode::ReadWrite:
      flags |= O_RDWR | O_CREAT;
      break;
    case OpenMode::ReadWriteTruncate:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
    case OpenMode::Append:
      flags |= O_WRONLY | O_CREAT | O_APPEND;
      break;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(perm));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(util::sys_error("open", path, errno));
  // The mode given to open is reduced by the umask and ignored for a file that already exists. The
  // truncating modes set it again, so that an old file's wider permissions do not outlast its
  // content. A failure here does not fail the open.
  if (mode == OpenMode::WriteTruncate || mode == OpenMode::ReadWriteTruncate) {
    ::fchmod(fd, static_cast<mode_t>(perm));
  }
  File f;
  f.handle_ = fd;
  f.path_ = path;
  return f;
}

// May return fewer bytes than asked for; 0 means the end of the file when n is not 0. A signal
// that interrupts the call only causes another try.
Result<size_t> File::read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_of(handle_), buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return std::unexpected(util::sys_error("read", path_, errno));
  }
}

Result<> File::write_all(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_of(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::sys_error("write", path_, errno));
    }
    // A write that takes nothing yet reports no error would make this loop spin forever, so it is
    // turned into EIO.
    if (n == 0) return std::unexpected(util::sys_error("write", path_, EIO));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Leaves the file's own position alone, so it does not disturb read or write_all on the same File.
Result<size_t> File::read_at(int64_t offset, char* buf, size_t n) {
  if (offset < 0) return std::unexpected(util::sys_error("read", path_, EINVAL));
  for (;;) {
    ssize_t got = ::pread(fd_of(handle_), buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return std::unexpected(util::sys_error("read", path_, errno));
  }
}

// Carries on after a partial write by moving the data and the offset together: if 4 of 10 bytes at
// offset 100 are taken, the next call writes 6 bytes at 104. After an error, the earlier part may
// already be in the file.
Result<> File::write_all_at(int64_t offset, std::string_view data) {
  if (offset < 0) return std::unexpected(util::sys_error("write", path_, EINVAL));
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd_of(handle_), data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::sys_error("write", path_, errno));
    }
    if (n == 0) return std::unexpected(util::sys_error("write", path_, EIO));
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return {};
}

Result<> File::set_length(int64_t length) {
  if (length < 0) return std::unexpected(util::sys_error("truncate", path_, EINVAL));
  int rc;
  do {
    rc = ::ftruncate(fd_of(handle_), static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(util::sys_error("truncate", path_, errno));
  return {};
}

Result<int64_t> File::size() {
  struct stat st {};
  if (::fstat(fd_of(handle_), &st) != 0) {
    return std::unexpected(util::sys_error("stat", path_, errno));
  }
  return static_cast<int64_t>(st.st_size);
}

Result<> File::sync() {
  if (::fsync(fd_of(handle_)) != 0) return std::unexpected(util::sys_error("sync", path_, errno));
  return {};
}

Result<> File::close() {
  if (handle_ == -1) return {};
  int fd = fd_of(handle_);
  // Cleared before the system call, so that neither a second close nor the destructor can close
  // the number again. Linux frees the descriptor even when close reports EINTR, which is why that
  // case is not retried and counts as success.
  handle_ = -1;
  if (::close(fd) != 0 && errno != EINTR) {
    return std::unexpected(util::sys_error("close", path_, errno));
  }
  return {};
}

// Creates missing parents first by calling itself, and accepts a folder that already exists. An
// empty path succeeds without doing anything.
Result<> MakeDirs(const std::string& path, unsigned perm) {
  if (path.empty()) return {};
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(util::sys_error("mkdir", path, EINVAL));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(util::sys_error("mkdir", path, ENOTDIR));
  }
  fs::path p(path);
  fs::path parent = p.parent_path();
  // The recursion ends at an existing folder, at a relative path's first part, whose parent is
  // empty, or at the root, which is its own parent.
  if (!parent.empty() && parent != p) {
    if (auto r = MakeDirs(parent.string(), perm); !r) return r;
  }
  // EEXIST is accepted because another process may create the folder after the stat. It also
  // covers a trailing slash: for "a/b/" the parent is "a/b", so the recursion has already made it.
  if (::mkdir(path.c_str(), static_cast<mode_t>(perm)) != 0 && errno != EEXIST) {
    return std::unexpected(util::sys_error("mkdir", path, errno));
  }
  return {};
}

// An existing target file is replaced in one step, so others see either the old or the new one.
// The error is built by hand because it names two paths.
Result<> RenameFile(const std::string& from, const std::string& to) {
  int e = (has_nul(from) || has_nul(to)) ? EINVAL : 0;
  if (e == 0 && ::rename(from.c_str(), to.c_str()) != 0) e = errno;
  if (e == 0) return {};
  util::Error err;
  err.msg = "rename " + from + " " + to + ": " + std::generic_category().message(e);
  err.sys = std::error_code(e, std::generic_category());
  return std::unexpected(err);
}

Result<> RemoveFile(const std::string& path) {
  if (has_nul(path)) return std::unexpected(util::sys_error("remove", path, EINVAL));
  if (::unlink(path.c_str()) == 0) return {};
  int e = errno;
  // unlink refuses a folder with EISDIR on Linux, or EPERM by POSIX, so rmdir gets a try; it
  // removes only empty folders. If rmdir answers ENOTDIR the path was no folder, and unlink's
  // error is the one to report; otherwise rmdir's own, such as ENOTEMPTY, says more.
  if (e == EISDIR || e == EPERM) {
    if (::rmdir(path.c_str()) == 0) return {};
    if (errno != ENOTDIR) e = errno;
  }
  return std::unexpected(util::sys_error("remove", path, e));
}

Result<std::string> ReadFile(const std::string& path) {
  auto f = File::open(path, OpenMode::Read);
  if (!f) return std::unexpected(f.error());
  std::string out;
  char buf[65536];
  // Reads until a read returns 0 instead of relying on the size, since files under /proc report 0
  // although they have content.
  for (;;) {
    auto n = f->read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// lstat does not follow links, so a dangling link exists here while is_file and is_dir both deny
// it.
bool PathExists(const std::string& path) {
  struct stat st {};
  return !has_nul(path) && ::lstat(path.c_str(), &st) == 0;
}

// Makes a rename or a new entry in the folder durable, which syncing the file alone does not
// ensure. It is best effort: failures are not reported. An empty name means the current folder.
void SyncDir(const std::string& dir) {
  if (has_nul(dir)) return;
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Result<int64_t> FreeSpace(const std::string& path) {
  if (path.empty() || has_nul(path))
    return std::unexpected(util::sys_error("statfs", path, EINVAL));
  struct statvfs st {};
  int rc;
  do {
    rc = ::statvfs(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(util::sys_error("statfs", path, errno));
  // f_bavail leaves out the blocks reserved for root, and it counts in units of f_frsize: 1000000
  // blocks of 4096 bytes give 4096000000.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

// Files on Linux are sparse by nature: growing one with set_length (ftruncate) leaves a hole.
// Nothing may reserve the blocks here (fallocate would), or a part file of a large download
// would take its full size at once.
Result<> PrepareSparse(File& file) {
  if (!file.is_open()) return std::unexpected(util::sys_error("sparse", file.path(), EBADF));
  return {};
}

std::vector<std::string> Drives() { return {"/"}; }

}  // namespace qlm::plat

// ---- Shell -------------------------------------------------------------------------------------

namespace qlm::plat {

// Succeeds only when the tool ran, finished within the limit and exited with success. The caller's
// command stays unchanged, since a copy is passed on.
Result<Output> run_tool(const Command& cmd, std::chrono::milliseconds limit, size_t maxOutput) {
  Command c = cmd;
  HideChildWindow(c);
  util::Context root;
  auto ctx = root.with_timeout(limit);
  RunOptions opt;
  opt.maxOutput = maxOutput;
  auto out = Run(ctx, std::move(c), opt);
  if (!out) return out;
  std::string name = fs::path(cmd.program).filename().string();
  // Tested before the status, so that running out of time is reported as such. The limit is
  // rounded up to whole seconds: 1500 ms reads as 2 s, and a short limit never as 0 s.
  if (out->canceled) {
    return std::unexpected(util::errorf("{} did not finish within {} s", name,
                                        std::chrono::ceil<std::chrono::seconds>(limit).count()));
  }
  if (!out->status.success()) {
    std::string why = util::trim(out->err);
    // Only the first line of the error output goes into the message, keeping it to one line.
    if (auto nl = why.find('\n'); nl != std::string::npos) why = util::trim(why.substr(0, nl));
    return std::unexpected(
        util::errorf("{} failed: {}{}{}", name, out->status.text(), why.empty() ? "" : ": ", why));
  }
  return out;
}

namespace {

// How long xdg-open is given to hand the target over; a handler that keeps it busy longer (some
// run the program in the foreground) has been started, and is left to run on.
constexpr std::chrono::seconds kOpenWait{5};

Result<> xdg_open(const std::string& target) {
  Command cmd;
  cmd.program = "xdg-open";
  cmd.args = {target};
  // What xdg-open starts (the file's program, the file manager) is the user's to keep.
  cmd.keep = true;
  HideChildWindow(cmd);
  auto p = Process::start(cmd);
  if (!p) return std::unexpected(p.error());
  util::Context root;
  auto st = p->wait(root.with_timeout(kOpenWait));
  if (!st) {
    // Running out of time ends only the wait: the process is detached and the open counts as done.
    // An error is returned only when xdg-open cannot be started or ends without success within the
    // wait.
    if (util::ErrorCode(st.error()) == "canceled") p->detach();
    return {};
  }
  if (!st->success()) return std::unexpected(util::errorf("xdg-open failed ({})", st->text()));
  return {};
}

// xdg-open takes a leading dash for an option; an absolute path never has one.
std::string absolute_path(const std::string& path) {
  std::error_code ec;
  auto abs = fs::absolute(path, ec);
  return ec ? path : abs.string();
}

}  // namespace

Result<> OpenPath(const std::string& path) {
  if (path.empty() || has_nul(path)) return std::unexpected(util::sys_error("open", path, EINVAL));
  return xdg_open(absolute_path(path));
}

Result<> OpenURL(const std::string& address) {
  // A leading dash is refused here, because an address cannot be made absolute the way OpenPath
  // does with a path.
  if (address.empty() || has_nul(address) || address[0] == '-') {
    return std::unexpected(util::errorf("cannot open {}: not an address", util::quoted(address)));
  }
  return xdg_open(address);
}

// File managers have no common way to select a file from the command line, so a file is shown by
// opening the folder that holds it.
Result<> RevealPath(const std::string& path) {
  if (path.empty() || has_nul(path)) return std::unexpected(util::sys_error("open", path, EINVAL));
  std::string abs = absolute_path(path);
  // A folder is opened itself; anything else, even a path that does not exist, leads to its
  // parent: "/home/u/a.txt" opens "/home/u".
  if (is_dir(abs)) return OpenPath(abs);
  std::string parent = fs::path(abs).parent_path().string();
  return OpenPath(parent.empty() ? "/" : parent);
}

}  // namespace qlm::plat
