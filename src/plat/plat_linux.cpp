// Linux implementation of the platform contract: XDG folders and POSIX calls.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "plat/plat.h"
#include "plat/plat_linux.h"

namespace qlm::plat {

namespace fs = std::filesystem;

namespace {

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string HomeDir() {
  std::string h = env("HOME");
  if (!h.empty()) return h;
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

void SetEnv(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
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
  return "Quillmere";
}

std::string DataDir() {
  std::string v = trim(env("QLM_DATA_DIR"));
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
  while (std::getline(in, line)) {
    std::string t = trim(line);
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
    if (!t.starts_with(key)) continue;
    std::string v = t.substr(key.size());
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') return {};
    v = v.substr(1, v.size() - 2);
    if (v.starts_with("$HOME")) {
      if (home.empty()) return {};
      std::string rest = v.substr(5);
      if (!rest.empty() && rest[0] != '/') return {};
      v = home + rest;
      // A Download entry equal to the home folder means the folder is switched off.
      if (rest.empty() || rest == "/") return {};
    }
    if (v.empty() || v[0] != '/') return {};
    return v;
  }
  return {};
}

}  // namespace

std::string DownloadsDir() {
  std::string home = HomeDir();
  std::string v = trim(env("XDG_DOWNLOAD_DIR"));
  if (!v.empty() && v[0] == '/') return v;
  v = user_dirs_download(home);
  if (!v.empty()) return v;
  if (!home.empty()) return (fs::path(home) / "Downloads").string();
  return ".";
}

}  // namespace qlm::plat

// ---- Files -------------------------------------------------------------------------------------

namespace qlm::plat {

File::File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<File> File::open(const std::string& path, OpenMode mode, unsigned perm) {
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(util::sys_error("open", path, EINVAL));
  }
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
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(perm));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(util::sys_error("open", path, errno));
  if (mode == OpenMode::WriteTruncate) ::fchmod(fd, static_cast<mode_t>(perm));
  File f;
  f.fd_ = fd;
  f.path_ = path;
  return f;
}

Result<size_t> File::read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return std::unexpected(util::sys_error("read", path_, errno));
  }
}

Result<> File::write_all(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::sys_error("write", path_, errno));
    }
    if (n == 0) return std::unexpected(util::sys_error("write", path_, EIO));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<> File::sync() {
  if (::fsync(fd_) != 0) return std::unexpected(util::sys_error("sync", path_, errno));
  return {};
}

Result<> File::close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) {
    return std::unexpected(util::sys_error("close", path_, errno));
  }
  return {};
}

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
  if (!parent.empty() && parent != p) {
    if (auto r = MakeDirs(parent.string(), perm); !r) return r;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(perm)) != 0 && errno != EEXIST) {
    return std::unexpected(util::sys_error("mkdir", path, errno));
  }
  return {};
}

Result<> RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int e = errno;
    util::Error err;
    err.msg = "rename " + from + " " + to + ": " + std::generic_category().message(e);
    err.sys = std::error_code(e, std::generic_category());
    return std::unexpected(err);
  }
  return {};
}

Result<> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int e = errno;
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
  for (;;) {
    auto n = f->read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void SyncDir(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace qlm::plat
