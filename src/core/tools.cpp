/*
 * Finds the helper programs, reports their state and version, and installs them in the background
 * from their release pages or a mirror. An install picks a spec for the platform, gets the
 * checksum list, downloads with resume, compares the SHA-256, unpacks if needed and renames the
 * program into place. Tools and InstallTool share the per-tool states under toolBox_.mu; version
 * queries and installs run on ToolBox threads, which take that lock only to store progress and
 * results. A caller learns how an install ended by calling Tools again.
 */
#include "core/tools.h"

#include <openssl/evp.h>
#include <zip.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/manager.h"
#include "core/store.h"
#include "plat/plat.h"
#include "util/json.h"
#include "util/strings.h"
#include "util/url.h"

namespace qlm::core {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The order here is the order of the list that Tools returns. The names are also the keys of
// toolBox_.states and the folder names on a mirror, so a change here must be matched in
// officialToolSpec and toolPath.
const std::vector<std::string>& ToolNames() {
  static const std::vector<std::string> names = {"yt-dlp", "ffmpeg", "deno"};
  return names;
}

// Boost.JSON finds this overload by argument-dependent lookup when a ToolInfo is passed to
// value_from. The keys are what readers of the JSON see, so renaming one changes the interface.
void tag_invoke(const bj::value_from_tag&, bj::value& v, const ToolInfo& t) {
  bj::object o;
  o["name"] = t.name;
  o["path"] = t.path;
  o["version"] = t.version;
  o["installed"] = t.installed;
  o["installing"] = t.installing;
  o["progress"] = t.progress;
  util::put_nonempty(o, "error", t.error);
  o["canInstall"] = t.canInstall;
  util::put_nonzero(o, "approxMB", t.approxMB);
  v = std::move(o);
}

// ---- Where tools come from ---------------------------------------------------------------------

std::string toolMirror() {
  const char* env = std::getenv("QLM_TOOLS_MIRROR");
  // getenv returns null for an unset variable, which must not reach a string constructor.
  std::string m = util::trim(env ? env : "");
  while (!m.empty() && m.back() == '/') m.pop_back();
  return m;
}

std::pair<std::string, std::string> toolPlatform() {
  // This build installs programs for the system it runs on; another platform's programs only
  // come from a mirror that says so.
  std::pair<std::string, std::string> own = {"linux", "amd64"};
#if defined(_WIN32)
  own.first = "windows";
#endif
#if defined(__aarch64__) || defined(_M_ARM64)
  own.second = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  own.second = "386";
#endif
  if (toolMirror().empty()) return own;
  const char* env = std::getenv("QLM_TOOLS_PLATFORM");
  std::string p = util::trim(env ? env : "");
  auto slash = p.find('/');
  // Both halves must be non-empty: "linux/arm64" gives {"linux", "arm64"}, while "linux", "/arm64"
  // and "linux/" fall back to the system's own pair.
  if (slash == std::string::npos || slash == 0 || slash + 1 == p.size()) return own;
  return {p.substr(0, slash), p.substr(slash + 1)};
}

// Maps a tool and platform to its download. The second value is false when there is no build for
// that pair, and the spec is then empty. A non-empty zipFile tells installTool that the asset is
// an archive and which member to unpack.
std::pair<ToolSpec, bool> officialToolSpec(std::string_view name, std::string_view system,
                                           std::string_view processor) {
  ToolSpec s;
  if (name == "yt-dlp") {
    s.base = kYtdlpReleases;
    s.sums = "SHA2-256SUMS";
    if (system == "windows") {
      // On Windows every processor except 386 gets the plain yt-dlp.exe, arm64 included.
      s.asset = processor == "386" ? "yt-dlp_x86.exe" : "yt-dlp.exe";
      s.mb = 24;
      return {s, true};
    }
    s.mb = 35;
    if (system == "linux" && processor == "amd64") s.asset = "yt-dlp_linux";
    if (system == "linux" && processor == "arm64") s.asset = "yt-dlp_linux_aarch64";
    if (system == "darwin") s.asset = "yt-dlp_macos";
    // An asset still empty here means that no rule above matched, as for linux with 386.
    if (s.asset.empty()) return {ToolSpec{}, false};
    return {s, true};
  }
  if (name == "ffmpeg") {
    if (system != "windows" || (processor != "amd64" && processor != "arm64")) {
      return {ToolSpec{}, false};
    }
    s.base = kFfmpegReleases;
    s.asset = processor == "amd64" ? "ffmpeg-master-latest-win64-gpl.zip"
                                   : "ffmpeg-master-latest-winarm64-gpl.zip";
    s.sums = "checksums.sha256";
    s.zipFile = "ffmpeg.exe";
    s.mb = 190;
    return {s, true};
  }
  if (name == "deno") {
    std::string word;
    if (processor == "amd64") word = "x86_64";
    if (processor == "arm64") word = "aarch64";
    std::string target;
    if (system == "windows") target = "-pc-windows-msvc";
    if (system == "linux") target = "-unknown-linux-gnu";
    if (system == "darwin") target = "-apple-darwin";
    // Both parts must be known before the name is built. For linux and amd64 it becomes
    // "deno-x86_64-unknown-linux-gnu.zip", and the checksum file is that name plus ".sha256sum".
    if (word.empty() || target.empty()) return {ToolSpec{}, false};
    s.base = kDenoReleases;
    s.asset = "deno-" + word + target + ".zip";
    s.sums = s.asset + ".sha256sum";
    s.zipFile = system == "windows" ? "deno.exe" : "deno";
    s.mb = 50;
    return {s, true};
  }
  return {ToolSpec{}, false};
}

std::pair<ToolSpec, bool> toolSpecFor(std::string_view name, std::string_view system,
                                      std::string_view processor) {
  auto [spec, ok] = officialToolSpec(name, system, processor);
  if (!ok) return {spec, ok};
  // The mirror holds one folder per tool with the official file names.
  if (std::string mirror = toolMirror(); !mirror.empty()) {
    // Only the base changes; asset and checksum names stay as they are. toolMirror has dropped
    // trailing slashes, so a mirror "host/m" gives "host/m/deno/" for deno.
    spec.base = mirror + "/" + std::string(name) + "/";
  }
  return {spec, true};
}

// ---- Finding a tool and its version ------------------------------------------------------------

bool isFile(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  // status follows symbolic links, so a link to a program counts as a file and a link to a
  // directory does not.
  auto st = fs::status(util::to_path(path), ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

bool isToolProgram(const std::string& path, bool exeOnly) {
  if (!isFile(path)) return false;
  if (!exeOnly) return true;
  // The length test comes first because size() - 4 would wrap around for a shorter path.
  return path.size() >= 4 &&
         util::equal_fold(std::string_view(path).substr(path.size() - 4), ".exe");
}

std::string toolFileName(std::string_view name) {
  std::string file(name);
#if defined(_WIN32)
  file += ".exe";
#endif
  return file;
}

// The first hit wins: the path from the settings, the tools folder under dir_ where installs go, a
// tools folder beside the running program, then the system's search. A configured path that is not
// a file is passed over without an error. The result is empty when nothing is found.
std::string Manager::toolPath(const std::string& name) const {
  const std::string file = toolFileName(name);
  auto s = settings();
  std::string set;
  if (name == "ffmpeg") set = util::trim(s->ffmpegPath);
  if (name == "yt-dlp") set = util::trim(s->ytdlpPath);
  // For deno there is no setting, so set stays empty and isFile turns it down.
  if (isToolProgram(set)) return set;
  std::string own = util::join_path(util::join_path(dir_, "tools"), file);
  if (isToolProgram(own)) return own;
  if (std::string exe = plat::ExecutablePath(); !exe.empty()) {
    fs::path beside = util::to_path(exe).parent_path() / "tools" / util::to_path(file);
    if (isToolProgram(util::path_text(beside))) return util::path_text(beside);
  }
  std::string found = plat::LookPath(file);
  if (found.empty()) return {};
  std::error_code ec;
  // Made absolute so that the result does not depend on the working directory at the time it is
  // used.
  fs::path abs = fs::absolute(util::to_path(found), ec);
  if (ec) return {};
  return isToolProgram(util::path_text(abs)) ? util::path_text(abs) : std::string();
}

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Splits at runs of white space and yields no empty words. The views point into s, so the text
// must outlive the result.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// At most n bytes, never ending inside a UTF-8 sequence.
std::string cutUtf8(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  auto continues = [&](size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  // A character takes at most four bytes; further continuation bytes are no character anyway.
  size_t end = n;
  while (end > 0 && n - end < 3 && continues(end)) --end;
  return std::string(s.substr(0, continues(end) ? n : end));
}

}  // namespace

std::string versionFromLine(std::string_view name, std::string_view output) {
  std::string_view line = output.substr(0, output.find('\n'));
  line = util::trim_view(line);
  auto words = fields(line);
  std::string_view version = line;
  if (name == "ffmpeg" && words.size() >= 3 && words[0] == "ffmpeg" && words[1] == "version") {
    version = words[2];
  } else if (name == "deno" && words.size() >= 2 && words[0] == "deno") {
    version = words[1];
  }
  return cutUtf8(version, 40);
}

// Runs the program and waits for it, at most for the given time, so it belongs on a worker thread.
// A failed start, a timeout or a failing exit status gives an empty string, not an error.
std::string toolVersion(const util::Context& ctx, std::string_view name, const std::string& path,
                        std::chrono::milliseconds within) {
  plat::Command cmd;
  cmd.program = path;
  cmd.args = {name == "ffmpeg" ? "-version" : "--version"};
  plat::HideChildWindow(cmd);
  util::Context limited = ctx.with_timeout(within);
  plat::RunOptions opt;
  opt.maxOutput = 64 << 10;
  auto out = plat::Run(limited, std::move(cmd), opt);
  if (!out || out->canceled || !out->status.success()) return {};
  return versionFromLine(name, out->out);
}

namespace {

// The version cache's key of a found program: its path and modification time.
std::string versionKey(const std::string& path) {
  if (path.empty()) return {};
  std::error_code ec;
  auto t = fs::last_write_time(util::to_path(path), ec);
  if (ec) return {};
  // A program replaced under the same path gets a new modification time and so a new key, which
  // makes Tools ask for its version again.
  return fmt::format("{}|{}", path, t.time_since_epoch().count());
}

}  // namespace

// ---- The tool states ---------------------------------------------------------------------------

ToolBox::~ToolBox() { close(); }

// The caller must hold mu. Returns false, without running fn, once close() has begun; the caller
// then has to undo any busy mark it set.
bool ToolBox::spawnLocked(std::function<void()> fn) {
  if (closed_) return false;
  // Joining under the lock is fine here: finished is set after fn has returned, so the thread no
  // longer needs mu and is about to end. Without this sweep the list would grow with each version
  // query and install.
  std::erase_if(threads_, [](Worker& w) {
    if (!w.finished->load()) return false;
    if (w.thread.joinable()) w.thread.join();
    return true;
  });
  // The flag is shared because the Worker entry and the thread both use it, and neither depends on
  // the other's lifetime.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back(Worker{std::jthread([fn = std::move(fn), finished] {
                              fn();
                              finished->store(true);
                            }),
                            finished});
  return true;
}

// Waits for the running work but does not cancel it; the contexts the workers use must be canceled
// elsewhere for a quick end.
void ToolBox::close() {
  std::vector<Worker> running;
  {
    std::lock_guard lock(mu);
    closed_ = true;
    // The threads are taken out under the lock and joined without it. A worker locks mu to store
    // its result, so joining while holding mu would deadlock.
    running.swap(threads_);
  }
  for (auto& w : running) {
    if (w.thread.joinable() && w.thread.get_id() != std::this_thread::get_id()) w.thread.join();
  }
}

// Does not wait for a version: when the cached one is missing or belongs to another key, it starts
// a query in the background and returns an empty version, and a later call picks up the answer.
std::vector<ToolInfo> Manager::Tools() {
  std::vector<ToolInfo> out;
  auto [system, processor] = toolPlatform();
  for (const auto& name : ToolNames()) {
    ToolInfo t;
    t.name = name;
    t.path = toolPath(name);
    t.installed = !t.path.empty();
    auto [spec, can] = toolSpecFor(name, system, processor);
    t.canInstall = can;
    if (can) t.approxMB = spec.mb;
    // The file system is asked before the lock is taken, so a slow disk does not hold up the
    // workers.
    std::string key = versionKey(t.path);

    std::lock_guard lock(toolBox_.mu);
    ToolState& st = toolBox_.states[name];
    t.installing = st.installing;
    t.progress = st.progress;
    t.error = st.err;
    if (!key.empty() && key == st.verKey) {
      t.version = st.version;
    } else if (!key.empty() && !st.verBusy) {
      // Set before the thread starts so that repeated calls do not start a second query for the
      // same tool. The worker clears it, or the line below does if no thread could start.
      st.verBusy = true;
      bool started = toolBox_.spawnLocked([this, name, path = t.path, key] {
        std::string v = toolVersion(ctx_, name, path, toolTimes.version);
        std::lock_guard lock(toolBox_.mu);
        ToolState& s = toolBox_.states[name];
        // An empty answer is stored under the key as well, so a program that does not report a
        // version is not run again on each call.
        s.version = v;
        s.verKey = key;
        s.verBusy = false;
      });
      if (!started) st.verBusy = false;
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Takes toolBox_.mu itself, and that mutex is not recursive, so call it without holding the lock.
void Manager::toolProgress(const std::string& name, double fraction) {
  std::lock_guard lock(toolBox_.mu);
  toolBox_.states[name].progress = fraction;
}

// Success means that the install has started or was already running, not that it is finished. The
// outcome appears later in the tool's state: progress 1, or the error text.
Result<> Manager::InstallTool(const std::string& name) {
  auto [system, processor] = toolPlatform();
  auto [spec, can] = toolSpecFor(name, system, processor);
  if (!can) {
    return std::unexpected(util::plain(
        "QLM cannot install this program on this system; install it yourself and QLM will find "
        "it"));
  }
  std::lock_guard lock(toolBox_.mu);
  ToolState& st = toolBox_.states[name];
  if (st.installing) return {};
  std::string toolsDir = util::join_path(dir_, "tools");
  bool started = toolBox_.spawnLocked([this, name, toolsDir, spec] {
    auto r = installTool(ctx_, name, toolsDir, spec);
    if (!r) logf("install {}: {}", name, r.error().msg);
    std::lock_guard lock(toolBox_.mu);
    ToolState& s = toolBox_.states[name];
    s.installing = false;
    // Clearing the key makes the next Tools call ask the program for its version again.
    s.verKey.clear();
    if (r) {
      s.progress = 1;
    } else {
      s.err = r.error().msg;
    }
  });
  if (!started) return std::unexpected(util::canceled());
  // The worker may already be running, but its state updates need the lock held here. These
  // starting values are therefore in place before it can report progress or its end.
  st.installing = true;
  st.progress = 0;
  st.err.clear();
  return {};
}

// ---- Downloads ---------------------------------------------------------------------------------

namespace {

// The last path element of an address, for messages.
std::string lastElement(const std::string& url) {
  std::string path = url;
  // The parsed path leaves out the query and fragment; an address that does not parse is used as
  // it is. A path "/a/b.zip/" gives "b.zip".
  if (auto u = util::parse_url(url)) path = std::string(u->encoded_path());
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  auto slash = path.find_last_of('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  return last.empty() ? "/" : last;
}

HttpRequest toolRequest(const std::string& url) {
  HttpRequest req;
  req.url = url;
  req.headers.emplace_back("User-Agent", std::string(kToolUserAgent));
  return req;
}

// A missing or unreadable file counts as 0 bytes, which makes fetchOnce ask for the whole file.
int64_t fileSizeOr0(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(util::to_path(path), ec);
  return ec ? 0 : static_cast<int64_t>(n);
}

// Cancels its context after a time without bytes; each touch() starts the time again.
class IdleTimer {
 public:
  IdleTimer(util::Context ctx, std::chrono::milliseconds idle)
      : ctx_(std::move(ctx)), idle_(idle), thread_([this] { loop(); }) {}
  // Its end is a flag under its lock, not the thread's stop token (see util/context.h).
  ~IdleTimer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }
  void touch() {
    std::lock_guard lock(mu_);
    last_ = std::chrono::steady_clock::now();
  }
  // Lets fetchOnce tell a silent server from a cancel by the caller, since both end the read with
  // an error.
  bool fired() const { return fired_.load(); }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      auto due = last_ + idle_;
      if (std::chrono::steady_clock::now() >= due) {
        fired_ = true;
        ctx_.cancel();
        return;
      }
      // touch() does not wake this wait. The loop wakes at the old due time and works it out
      // again: with an idle time of 30 s and a touch at 20 s, it wakes at 30 s, finds 50 s and
      // sleeps on.
      cv_.wait_until(lock, due, [&] { return stop_; });
    }
  }
  util::Context ctx_;
  std::chrono::milliseconds idle_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();  // guarded
  std::atomic<bool> fired_{false};
  // Being last, it is also destroyed first, and its destructor joins the thread while the mutex
  // and condition variable still exist.
  std::jthread thread_;  // last: it starts once the members above exist
};

}  // namespace

// Fetches a short text into memory. The time limit covers the whole exchange, body included, and
// at most limit bytes are read; what lies beyond is left out without an error.
Result<std::string> Manager::fetchSmall(const util::Context& ctx, const std::string& url,
                                        size_t limit) {
  util::Context limited = ctx.with_timeout(toolTimes.smallFetch);
  auto resp = newClient()->get(limited, toolRequest(url));
  // A stop of the caller's ctx is reported as a cancel, while the fetch's own timeout keeps its
  // own error.
  if (!resp) return std::unexpected(ctx.stopped() ? util::canceled() : resp.error());
  if (resp->status != 200) {
    return std::unexpected(util::errorf("{}: HTTP {}", lastElement(url), resp->status));
  }
  std::string out;
  std::string buf(64 << 10, '\0');
  while (out.size() < limit) {
    auto n = resp->body->read(buf.data(), std::min(buf.size(), limit - out.size()));
    if (!n) return std::unexpected(ctx.stopped() ? util::canceled() : n.error());
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  (void)resp->body->close();
  return out;
}

Result<> Manager::fetchFile(const util::Context& ctx, const std::string& url,
                            const std::string& dest, const std::function<void(double)>& progress) {
  util::Error last;
  for (int k = 0; k < kFetchAttempts; ++k) {
    if (k > 0 && !util::sleepCtx(ctx, k * toolTimes.retryStep)) return std::unexpected(ctx.err());
    // The size is read anew for each attempt, so a retry goes on where the last one broke off. The
    // waits grow by one step: none before the first attempt, then 1, 2 and so on times retryStep.
    auto r = fetchOnce(ctx, url, dest, fileSizeOr0(dest), progress);
    if (r && *r) return {};
    if (!r) last = r.error();
    if (ctx.stopped()) return std::unexpected(ctx.err());
  }
  return std::unexpected(last);
}

Result<bool> Manager::fetchOnce(const util::Context& ctx, const std::string& url,
                                const std::string& dest, int64_t have,
                                const std::function<void(double)>& progress) {
  // The child context lets the idle timer stop this attempt without stopping ctx, so fetchFile can
  // still retry. The guard cancels it on each way out.
  util::Context attempt = ctx.child();
  struct Cancel {
    util::Context& c;
    ~Cancel() { c.cancel(); }
  } cancel{attempt};

  HttpRequest req = toolRequest(url);
  if (have > 0) req.headers.emplace_back("Range", fmt::format("bytes={}-", have));
  auto resp = newClient()->get(attempt, std::move(req));
  if (!resp) return std::unexpected(resp.error());

  plat::OpenMode mode;
  int64_t count = 0;
  if (resp->status == 206 && have > 0) {
    // The server honored the range and sends only the rest, so the bytes go after those already
    // there and the count starts at have.
    mode = plat::OpenMode::Append;
    count = have;
  } else if (resp->status == 200) {
    // A full answer, even to a range request, starts at byte 0. Appending it would corrupt the
    // file, so the old part is cut away.
    mode = plat::OpenMode::WriteTruncate;
  } else if (resp->status == 416 && have > 0) {
    (void)resp->body->close();
    (void)plat::RemoveFile(dest);
    return std::unexpected(util::plain("the partial file did not match; starting over"));
  } else {
    (void)resp->body->close();
    return std::unexpected(util::errorf("{}: HTTP {}", lastElement(url), resp->status));
  }
  auto file = plat::File::open(dest, mode, 0644);
  if (!file) return std::unexpected(file.error());

  int64_t total = -1;
  if (std::string len = resp->header("Content-Length"); !len.empty()) {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
    // Content-Length covers only this answer: with 1000 bytes present and a length of 500 the
    // total is 1500. Without a fully numeric length the total stays -1, and both the progress
    // reports and the length check are skipped.
    if (ec == std::errc() && p == len.data() + len.size() && n >= 0) total = count + n;
  }

  // Starts after the response has arrived, so it watches the pauses in the body only.
  IdleTimer idle(attempt, toolTimes.idle);
  std::string buf(128 << 10, '\0');
  while (true) {
    auto n = resp->body->read(buf.data(), buf.size());
    if (!n) {
      if (idle.fired() && !ctx.stopped()) {
        return std::unexpected(util::errorf("the server sent nothing for {:g} s",
                                            std::chrono::duration<double>(toolTimes.idle).count()));
      }
      return std::unexpected(ctx.stopped() ? util::canceled() : n.error());
    }
    if (*n == 0) break;
    idle.touch();
    if (auto w = file->write_all(std::string_view(buf.data(), *n)); !w) {
      return std::unexpected(w.error());
    }
    count += static_cast<int64_t>(*n);
    if (total > 0 && progress) progress(static_cast<double>(count) / static_cast<double>(total));
  }
  // A connection can close early without a read error; the count reveals it. The partial file
  // stays in place, and the next attempt resumes from it.
  if (total >= 0 && count != total) {
    return std::unexpected(util::errorf("the download ended early ({} of {} bytes)", count, total));
  }
  (void)file->sync();
  if (auto c = file->close(); !c) return std::unexpected(c.error());
  return true;
}

// Works synchronously on an InstallTool worker. The checksum list comes first, so a tool without a
// known digest fails before its large download begins.
Result<> Manager::installTool(const util::Context& ctx, const std::string& name,
                              const std::string& toolsDir, const ToolSpec& spec) {
  if (auto r = plat::MakeDirs(toolsDir, 0755); !r) return std::unexpected(r.error());

  auto list = fetchSmall(ctx, spec.base + spec.sums, kMaxSumsBytes);
  if (!list) return std::unexpected(util::wrap_plain("cannot get the checksum list", list.error()));
  std::string want = sumFor(*list, spec.asset);
  if (want.empty())
    return std::unexpected(util::errorf("the checksum list has no entry for {}", spec.asset));

  const bool zipped = !spec.zipFile.empty();
  std::string download = util::join_path(toolsDir, spec.asset + ".download");
  {
    std::error_code ec;
    auto t = fs::last_write_time(util::to_path(download), ec);
    // The asset names carry no version, so an old partial file may belong to another build. Past
    // this age it is dropped, not resumed.
    if (!ec && fs::file_time_type::clock::now() - t > kStaleDownload) {
      (void)plat::RemoveFile(download);
    }
  }
  auto fetched = fetchFile(ctx, spec.base + spec.asset, download,
                           [&](double f) { toolProgress(name, f * (zipped ? 0.9 : 1.0)); });
  if (!fetched) return std::unexpected(util::wrap_plain("download failed", fetched.error()));

  auto got = sha256File(download);
  if (!got) return std::unexpected(got.error());
  // Both texts are lower-case hex, so a plain comparison works. A file that fails is deleted, or
  // the next install would try to resume from it.
  if (*got != want) {
    (void)plat::RemoveFile(download);
    return std::unexpected(
        util::errorf("the downloaded file is damaged (SHA-256 {}, expected {})", *got, want));
  }

  std::string target = util::join_path(toolsDir, toolFileName(name));
  auto makeRunnable = [](const std::string& path) -> Result<> {
    std::error_code ec;
    // Replaces the mode with 0755: everything for the owner, read and execute for the others.
    fs::permissions(util::to_path(path),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace, ec);
    if (ec) return std::unexpected(util::sys_error("chmod", path, ec));
    return {};
  };
  if (!zipped) {
    // The permissions are set before the rename, so the program is already runnable when it
    // appears under its final name.
    if (auto r = makeRunnable(download); !r) return r;
    return renameRetry(download, target);
  }

  // From here on the archive is removed on every return, whether the unpacking worked or not. It
  // refers to download, which is declared earlier and so outlives it.
  struct RemoveDownload {
    const std::string& path;
    ~RemoveDownload() { (void)plat::RemoveFile(path); }
  } removeDownload{download};
  // Unpacked under another name, so that a failed unpacking leaves the installed program
  // untouched.
  std::string fresh = target + ".new";
  auto r = unzipOne(download, spec.zipFile, fresh);
  if (r) {
    toolProgress(name, 0.98);
    r = makeRunnable(fresh);
  }
  if (r) r = renameRetry(fresh, target);
  // The half-unpacked or unplaced program never stays behind.
  if (!r) (void)plat::RemoveFile(fresh);
  return r;
}

// ---- Checksums and archives --------------------------------------------------------------------

namespace {

// A SHA-256 is 32 bytes, which makes 64 hex digits in either case.
bool isDigest(std::string_view f) {
  return f.size() == 64 && std::all_of(f.begin(), f.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Checksum lists may write a name as "*deno.zip" or "(deno.zip)"; both become "deno.zip". Marks
// inside the name stay.
std::string_view trimNameMarks(std::string_view f) {
  auto mark = [](char c) { return c == '*' || c == '(' || c == ')'; };
  while (!f.empty() && mark(f.front())) f.remove_prefix(1);
  while (!f.empty() && mark(f.back())) f.remove_suffix(1);
  return f;
}

}  // namespace

// Returns the digest in lower case, or an empty string when the list gives no clear answer, which
// installTool treats as an error.
std::string sumFor(std::string_view listText, std::string_view asset) {
  // A list stored as UTF-16 with ASCII content reads like plain text without its zero bytes.
  std::string list(listText);
  std::erase(list, '\0');
  std::string_view rest = list;
  while (true) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    std::string digest;
    bool named = false;
    for (auto f : fields(line)) {
      // The first digest on the line counts. It may stand before or after the name, so "digest
      // name" and "SHA256 (name) = digest" both work.
      if (digest.empty() && isDigest(f)) {
        digest = util::to_lower(f);
        continue;
      }
      std::string name(trimNameMarks(f));
      std::replace(name.begin(), name.end(), '\\', '/');
      auto slash = name.find_last_of('/');
      // Only the last path element is compared, and exactly, so a listed "dist\deno.zip" matches
      // "deno.zip".
      if ((slash == std::string::npos ? name : name.substr(slash + 1)) == asset) named = true;
    }
    if (!digest.empty() && named) return digest;
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  // No line names the asset: a list of one digest (however often written) still answers.
  std::string only;
  for (auto f : fields(list)) {
    if (!isDigest(f)) continue;
    std::string d = util::to_lower(f);
    if (only.empty()) {
      only = d;
    } else if (only != d) {
      // Two different digests and no name to choose by: no answer is better than a guess.
      return {};
    }
  }
  return only;
}

// Reads the file in blocks, so its size does not matter for memory. The result is lower-case hex,
// the form sumFor returns.
util::Result<std::string> sha256File(const std::string& path) {
  auto file = plat::File::open(path, plat::OpenMode::Read);
  if (!file) return std::unexpected(file.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(util::plain("SHA-256 is not available"));
  }
  std::string buf(128 << 10, '\0');
  while (true) {
    auto n = file->read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), *n);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < len; ++i) {
    // Each byte becomes two digits, high half first: 0xAB gives 10 and 11, so "ab".
    text += hex[out[i] >> 4];
    text += hex[out[i] & 15];
  }
  return text;
}

// Unpacks the first entry whose last path element equals member, ignoring case, so
// "build/bin/ffmpeg.exe" is found as "ffmpeg.exe". The folders in the archive do not affect where
// dest is written. An error midway can leave a partial dest, which the caller removes.
util::Result<> unzipOne(const std::string& archive, std::string_view member,
                        const std::string& dest) {
  int code = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &code);
  if (!za) {
    // There is no archive handle to ask after a failed open, so the message is built from the
    // code.
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    util::Error e = util::errorf("open {}: {}", archive, zip_error_strerror(&err));
    zip_error_fini(&err);
    return std::unexpected(e);
  }
  // zip_discard closes the archive without writing anything back.
  std::unique_ptr<zip_t, decltype(&zip_discard)> closer(za, zip_discard);

  zip_int64_t entries = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0 ||
        !(st.valid & ZIP_STAT_NAME)) {
      continue;
    }
    std::string name = st.name;
    std::replace(name.begin(), name.end(), '\\', '/');
    // A name that ends in a slash is a directory entry.
    if (name.empty() || name.back() == '/') continue;
    auto slash = name.find_last_of('/');
    std::string_view last = slash == std::string::npos ? std::string_view(name)
                                                       : std::string_view(name).substr(slash + 1);
    if (!util::equal_fold(last, member)) continue;

    // The declared size is checked before dest is opened, so an entry that states too much leaves
    // an existing file there alone.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > static_cast<zip_uint64_t>(kMaxUnzipped)) {
      return std::unexpected(util::plain("unexpected size inside the archive"));
    }
    zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (!zf) return std::unexpected(util::errorf("{}: {}", member, zip_strerror(za)));
    // Declared after closer, so the entry is closed before its archive.
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> zfCloser(zf, zip_fclose);
    auto out = plat::File::open(dest, plat::OpenMode::WriteTruncate, 0755);
    if (!out) return std::unexpected(out.error());
    std::string buf(128 << 10, '\0');
    int64_t copied = 0;
    while (copied < kMaxUnzipped) {
      // The last request is shortened to what is left of kMaxUnzipped, so the bytes written stay
      // within the limit whatever size the archive declares.
      auto want = static_cast<zip_uint64_t>(
          std::min<int64_t>(static_cast<int64_t>(buf.size()), kMaxUnzipped - copied));
      zip_int64_t n = zip_fread(zf, buf.data(), want);
      if (n < 0) return std::unexpected(util::errorf("{}: {}", member, zip_file_strerror(zf)));
      if (n == 0) break;
      if (auto w = out->write_all(std::string_view(buf.data(), static_cast<size_t>(n))); !w) {
        return std::unexpected(w.error());
      }
      copied += n;
    }
    // The result of the close is returned because a write error can show up only then.
    return out->close();
  }
  return std::unexpected(util::errorf("{} is not in the archive", member));
}

}  // namespace qlm::core
