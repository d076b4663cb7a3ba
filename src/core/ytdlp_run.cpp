// The transfer engine of ytdlp downloads: one run of the video tool in a working folder beside
// the part-file path, its progress lines, the end of its process tree when the run is stopped,
// and the move of the finished file to its name.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "core/filename.h"
#include "core/manager.h"
#include "core/segrun.h"
#include "core/store.h"
#include "core/types.h"
#include "core/ytdlp.h"
#include "plat/plat.h"
#include "util/strings.h"

namespace qlm::core {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- Pieces of the run ---------------------------------------------------------------------

void TailBuffer::write(std::string_view data) {
  std::lock_guard lock(mu_);
  // The gap between the two sizes means a cut happens only once several thousand more bytes have
  // arrived, not at every write: 8000 held bytes plus 300 new ones leave 4096. The cut may fall in
  // the middle of a line.
  buf_.append(data);
  if (buf_.size() > 8192) buf_.erase(0, buf_.size() - 4096);
}

std::string TailBuffer::text() const {
  std::lock_guard lock(mu_);
  return buf_;
}

int64_t ytNum(std::string_view text) {
  std::string t = util::trim(text);
  if (t.empty() || t == "NA" || t == "None") return -1;
  // strtod skips leading white space by itself, so a text that still begins with a space after the
  // trim is refused here.
  if (util::is_unicode_space(static_cast<unsigned char>(t[0]))) return -1;
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  // The end check refuses trailing text such as "12abc". Written as !(d >= 0), the test also
  // refuses NaN, and the 9.2e18 bound keeps the cast below within int64_t. Fractions are cut off:
  // "1500.7" gives 1500.
  if (end != t.c_str() + t.size() || !(d >= 0) || d > 9.2e18) return -1;
  return static_cast<int64_t>(d);
}

namespace {

// The result has at least one element, even for an empty text, so callers may read the first field
// unchecked. Empty fields are kept: "a||b" gives three.
std::vector<std::string> splitBars(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t bar = s.find('|', start);
    if (bar == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, bar - start));
    start = bar + 1;
  }
}

// The sum of two counts of zero or more; the tool's numbers reach 9.2e18 each, so a sum of them
// stops at the largest count instead of overflowing.
int64_t addCounts(int64_t a, int64_t b) {
  // The limit is compared by subtraction because a + b itself could overflow before the test; this
  // relies on b not being negative.
  return a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max() : a + b;
}

}  // namespace

void YTProgress::line(std::string_view text, std::string& finalPath) {
  auto f = splitBars(util::trim_view(text));
  // The field positions follow the progress template in ytRunArgs: status, received bytes, exact
  // total, estimated total. Change both together.
  if (f[0] == "qlm" && f.size() >= 5) {
    int64_t done = ytNum(f[2]);
    int64_t total = ytNum(f[3]);
    if (total < 1) total = ytNum(f[4]);
    if (f[1] == "finished") {
      // A finished line without a count gives -1, and the maximum then keeps the last count seen.
      // With cur 900 and a reported 1000, base grows by 1000 and cur starts again at 0 for the
      // next file.
      cur = std::max(cur, done);
      base = addCounts(base, cur);
      cur = 0;
      curTotal = 0;
      phase = "converting";
    } else if (f[1] == "downloading") {
      if (done >= 0) {
        // A count that fell back by more than 64 KiB is the next file of the run.
        if (cur - 65536 > done) base = addCounts(base, cur);
        // With cur at 5000000, a report of 1024 first moves the 5000000 into base, so the sum goes
        // on rising. A drop from 100000 to 60000 stays within the margin and only replaces cur.
        cur = done;
      }
      if (total > 0) curTotal = total;
      phase = "receiving";
    }
  } else if (f[0] == "qlmfile" && f.size() >= 2) {
    // The path itself may contain bars, which the split took apart, so the fields after the tag
    // are joined again.
    std::string joined;
    for (size_t i = 1; i < f.size(); ++i) {
      if (i > 1) joined += "|";
      joined += f[i];
    }
    finalPath = util::trim(joined);
  } else if (f[0] == "qlmsize" && f.size() >= 2) {
    int64_t n = ytNum(f[1]);
    if (n >= 1) expected = n;
  }
}

// The size announced before the download wins over the running file's total plus the finished
// files. The total never falls below what was received: expected 5000 with base 4000 and cur 1500
// gives 5500 of 5500. A total of -1 means unknown.
std::pair<int64_t, int64_t> YTProgress::progress() const {
  int64_t done = addCounts(base, cur);
  int64_t total = -1;
  if (expected >= 1) {
    total = expected;
  } else if (curTotal >= 1) {
    total = addCounts(curTotal, base);
  }
  if (total >= 0 && total < done) total = done;
  return {done, total};
}

std::string ytFinalName(std::string_view name, std::string_view ext) {
  std::string stem(name);
  std::string own = extOf(stem);
  // Only a known media extension is cut, so a title with a dot in it, such as "Part 1.5", keeps
  // its ending and gets the new extension appended.
  if (!own.empty() && mediaExts().count(util::to_lower(own)) > 0) {
    stem.resize(stem.size() - own.size());
  }
  return SanitizeFileName(stem + std::string(ext));
}

std::string newestMedia(const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator dir(util::to_path(folder), ec);
  if (ec) return {};
  std::string best;
  fs::file_time_type bestTime{};
  for (const auto& e : dir) {
    std::error_code eec;
    if (!e.is_regular_file(eec) || eec) continue;
    std::string name = util::path_text(e.path().filename());
    if (name.ends_with(".part") || name.ends_with(".ytdl") ||
        name.find(".part-") != std::string::npos) {
      continue;
    }
    auto t = e.last_write_time(eec);
    if (eec) continue;
    // The first file met is taken whatever its time; after that only a strictly newer one replaces
    // it.
    if (best.empty() || t > bestTime) {
      best = util::path_text(e.path());
      bestTime = t;
    }
  }
  return best;
}

int64_t ytLimit(int64_t own, int64_t global) {
  if (own > 0 && global > 0) return std::min(own, global);
  if (own > 0) return own;
  return global > 0 ? global : 0;
}

std::vector<std::string> ytRunArgs(const YTRunArgs& a) {
  std::vector<std::string> args = a.common;
  auto add = [&](std::initializer_list<std::string> more) {
    args.insert(args.end(), more.begin(), more.end());
  };
  // The reader splits at line feeds, so --newline is needed to get each progress report as a line
  // of its own. The --print options below make the tool quiet, and --progress keeps the reports
  // coming all the same.
  add({"--newline", "--progress", "--progress-template",
       "download:qlm|%(progress.status)s|%(progress.downloaded_bytes)s|%(progress.total_bytes)s|%("
       "progress.total_bytes_estimate)s"});
  add({"--print", "before_dl:qlmsize|%(filesize,filesize_approx)s", "--print",
       "after_move:qlmfile|%(filepath)s"});
  // The tool writes under a fixed name, so the page's title cannot affect the path; the real name
  // is given when the finished file is moved.
  add({"-P", a.workDir, "-o", "media.%(ext)s"});
  add({"--retries", "10", "--fragment-retries", "10", "--concurrent-fragments",
       std::to_string(a.pieces)});
  add({"-f", a.selector});
  if (!a.serverTime) add({"--no-mtime"});
  if (!a.ffmpeg.empty()) {
    add({"--ffmpeg-location", a.ffmpeg});
    if (a.audio) {
      add({"-x", "--audio-format", "mp3"});
    } else {
      add({"--merge-output-format", "mp4"});
    }
  }
  if (a.rate > 0) add({"--limit-rate", std::to_string(a.rate)});
  // The double dash ends the options, so an address that begins with a dash is not read as one. It
  // must stay last.
  add({"--", a.url});
  return args;
}

// ---- The runner ----------------------------------------------------------------------------

namespace {

// Three results are told apart: ok, failed with err set, and neither of the two, which is how a
// stopped run is reported.
struct Outcome {
  bool ok = false;
  std::optional<util::Error> err;
  bool progressed = false;
};

Outcome failed(util::Error e) { return Outcome{false, std::move(e), false}; }

// Longest line of the tool's output that is still read as a line.
constexpr size_t kMaxToolLine = 1 << 20;

class YTRunner : public Runner {
 public:
  // The context is a child of the manager's, so the run ends when either stop() or the manager
  // cancels.
  YTRunner(Manager& m, std::shared_ptr<Item> it)
      : m_(m), it_(std::move(it)), ctx_(m.context().child()) {}

  int64_t connCount() override { return active_.load(); }
  bool journal() override { return false; }
  util::Done doneChan() override { return done_; }
  void stop() override { ctx_.cancel(); }

  std::pair<int64_t, int64_t> progress() override {
    std::lock_guard lock(mu_);
    if (final_ >= 0) return {final_, final_};
    return prog_.progress();
  }

  // The lock is taken a second time for the phase because progress() takes and releases it itself,
  // and a std::mutex must not be locked twice by one thread. Without a known total there is no
  // segment to show.
  std::vector<SegView> detail() override {
    auto [done, total] = progress();
    std::string phase;
    {
      std::lock_guard lock(mu_);
      phase = prog_.phase;
    }
    if (total < 1) return {};
    SegView v;
    v.start = 0;
    v.end = total;
    v.recv = done;
    v.busy = true;
    v.state = phase.empty() ? "receiving" : phase;
    return {v};
  }

  void run() override {
    Outcome o = execute();
    // The cancel comes after execute() has read the stop state, so it cannot turn a finished run
    // into a stopped one. done_ closes last, so whoever waits on doneChan() finds finishRun
    // already done.
    ctx_.cancel();
    m_.finishRun(it_, this, o.ok, o.err, o.progressed, "");
    done_.close();
  }

 private:
  Outcome execute();
  void readOutput(plat::Process& p, std::string& finalPath);

  Manager& m_;
  std::shared_ptr<Item> it_;
  util::Context ctx_;
  util::Done done_;
  std::mutex mu_;    // guards prog_ and final_
  YTProgress prog_;  // guarded by mu_
  // The finished file's size once it is known: from then on the progress is that file, so a
  // progress pass before the run's end cannot put the tool's own totals back into the record.
  int64_t final_ = -1;  // guarded by mu_
  std::atomic<int64_t> active_{0};
};

void YTRunner::readOutput(plat::Process& p, std::string& finalPath) {
  std::string pending;
  pending.reserve(64 * 1024);
  char buf[65536];
  bool lines = true;
  // Handles one line without its line feed. The lock covers only the progress update; finalPath
  // belongs to the calling thread, and a later reported path replaces an earlier one.
  auto one = [&](std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    std::string path;
    {
      std::lock_guard lock(mu_);
      prog_.line(l, path);
    }
    if (!path.empty()) finalPath = path;
  };
  for (;;) {
    auto n = p.read_out(buf, sizeof buf);
    if (!n || *n == 0) break;
    if (!lines) continue;  // drained, so that the tool never blocks on a full pipe
    pending.append(buf, *n);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      // One line above the limit ends line reading for the rest of the run: progress stays where
      // it was, and a path not yet reported is found by newestMedia instead.
      if (nl - start > kMaxToolLine) {
        lines = false;
        break;
      }
      one(std::string_view(pending).substr(start, nl - start));
    }
    if (!lines) {
      pending.clear();
      continue;
    }
    // Only the unfinished rest is kept for the next read: after "ab\ncd" the line "ab" is handled
    // and "cd" waits.
    pending.erase(0, start);
    if (pending.size() > kMaxToolLine) {
      lines = false;
      pending.clear();
    }
  }
  // The last line may come without a line feed.
  if (lines && !pending.empty()) one(pending);
}

Outcome YTRunner::execute() {
  std::string tool = m_.toolPath("yt-dlp");
  if (tool.empty())
    return failed(errf(code::tool, true, "yt-dlp is not installed yet (Options, Video)"));
  Download d = m_.copyOf(*it_);
  if (d.partPath.empty())
    return failed(errf(code::internal, true, "no place to store the download"));
  // The folder is removed only after a successful move, so a stopped or failed run leaves its
  // partial files for a later run with the same part path.
  std::string work = d.partPath + ".d";
  if (auto r = plat::MakeDirs(work, 0755); !r) {
    return failed(diskErr("cannot create the working folder", r.error()));
  }
  std::string ffmpeg = m_.toolPath("ffmpeg");
  // The default asks for the best picture joined with the best sound, or else the best single
  // file.
  std::string selector = d.yt && !d.yt->format.empty() ? d.yt->format : "bv*+ba/b";
  bool audio = d.yt && d.yt->audio;
  if (ffmpeg.empty()) {
    selector = singleFileSelector(selector);
    if (selector.empty()) {
      return failed(errf(code::needffmpeg, true,
                         "ffmpeg is not installed, so picture and sound cannot be joined "
                         "(Options, Video)"));
    }
  }
  auto s = m_.settings();
  int64_t pieces = d.maxConns >= 1 ? d.maxConns : s->maxConns;
  // A download's own setting of 16 gives 8 pieces, and a setting of 0 falls through to the global
  // one first.
  pieces = std::clamp<int64_t>(pieces, 1, 8);

  YTRunArgs a;
  a.common = m_.ytCommonArgs();
  a.workDir = work;
  a.pieces = pieces;
  a.selector = selector;
  a.serverTime = s->serverTime;
  a.ffmpeg = ffmpeg;
  a.audio = audio;
  // The rate is read once, as a command-line argument, so a limit changed later does not reach a
  // tool already running.
  a.rate = ytLimit(it_->limiter.Rate(), m_.limiter().Rate());
  a.url = d.url;

  plat::Command cmd;
  cmd.program = tool;
  cmd.args = ytRunArgs(a);
  cmd.env = m_.toolEnv();
  cmd.out = plat::Stdio::pipe();
  cmd.err = plat::Stdio::pipe();
  plat::HideChildWindow(cmd);
  auto started = plat::Process::start(cmd);
  if (!started)
    return failed(errf(code::tool, true, "cannot start yt-dlp: {}", started.error().msg));
  plat::Process& proc = *started;

  active_ = 1;
  // Puts the connection count back to 0 on every way out below, early returns included.
  struct Inactive {
    std::atomic<int64_t>& a;
    ~Inactive() { a = 0; }
  } inactive{active_};
  m_.update(*it_, [](Item& it) {
    // Only the connecting state moves on, so a status set by someone else in the meantime is not
    // overwritten.
    if (it.d.status == status::connecting) it.d.status = status::downloading;
    it.d.resumable = 1;
  });

  auto tail = std::make_shared<TailBuffer>();
  // Error output needs its own thread: while this one reads standard output, a full error pipe
  // would block the tool and both sides would wait for ever.
  std::jthread errCopy([&proc, tail] {
    char buf[16384];
    for (;;) {
      auto n = proc.read_err(buf, sizeof buf);
      if (!n || *n == 0) return;
      tail->write(std::string_view(buf, *n));
    }
  });
  util::Done ended;
  // The reads below block, so a stop is noticed here, within about 25 ms. Killing the whole tree
  // also ends child processes that could hold the pipes open and keep the reads waiting.
  std::jthread watcher([this, &proc, ended] {
    while (!ended.wait_for(25ms)) {
      if (ctx_.stopped()) {
        plat::KillTree(proc);
        return;
      }
    }
  });

  std::string finalPath;
  readOutput(proc, finalPath);
  auto st = proc.wait();
  // Both threads use proc and must end before it goes away. Joining errCopy also makes the tail
  // complete before its text is read.
  ended.close();
  watcher.join();
  errCopy.join();

  // This comes before the exit status, because a killed tool reports failure and a stop would
  // otherwise show as an error.
  if (ctx_.stopped()) return Outcome{};
  if (!st || !st->success()) {
    std::string why = st ? st->text() : st.error().msg;
    util::Error e = ytError(tail->text(), why);
    if (e.code == code::format && ffmpeg.empty()) {
      e = errf(code::needffmpeg, true,
               "this video comes as separate picture and sound; ffmpeg is needed to join them "
               "(Options, Video)");
    }
    m_.logf("yt-dlp failed for {}: {}", d.id, util::trim(tail->text()));
    return Outcome{false, e, progress().first > 0};
  }

  // The reported path is taken only inside the working folder: a line of the tool's output
  // must never make the run move another file of the user's.
  std::string file;
  // The added slash makes the match end at the folder's own name, so a sibling such as "x.d2" does
  // not pass for "x.d". symlink_status does not follow links, so a link is not taken as the file.
  if (!finalPath.empty() && util::clean_path(finalPath).starts_with(util::clean_path(work) + "/")) {
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(util::to_path(finalPath), ec))) file = finalPath;
  }
  if (file.empty()) file = newestMedia(work);
  if (file.empty()) {
    return failed(
        errf(code::tool, true, "yt-dlp finished without a file: {}", util::trim(tail->text())));
  }
  int64_t size = fileSize(file);
  {
    std::lock_guard lock(mu_);
    final_ = size;
  }
  std::string base = util::path_text(util::to_path(file).filename());
  auto dot = base.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : base.substr(dot);

  std::string dest;
  // The name is chosen and recorded in one update, while the move, which may take long, runs after
  // it with dest.
  m_.update(*it_, [&](Item& it) {
    std::string name = m_.uniqueNameLocked(it.d.dir, ytFinalName(it.d.fileName, ext), it.d.id);
    it.d.fileName = name;
    dest = util::join_path(it.d.dir, name);
    // The category follows the final name, since the extension may differ from the one expected at
    // the start.
    if (!it.d.dirLocked) it.d.category = m_.settings()->CategoryFor(name).id;
    it.d.size = size;
    it.d.done = size;
  });
  // If the move fails, the working folder and the finished file in it are left in place.
  if (auto r = moveFile(file, dest); !r) {
    return failed(diskErr("cannot move the finished file into place", r.error()));
  }
  std::error_code ec;
  // The file is already in place, so an error while clearing up is ignored and does not fail the
  // download.
  fs::remove_all(util::to_path(work), ec);
  fs::remove(util::to_path(d.partPath), ec);
  return Outcome{true, std::nullopt, false};
}

}  // namespace

util::Result<std::shared_ptr<Runner>> newYTRunnerLocked(Manager& m,
                                                        const std::shared_ptr<Item>& it) {
  return std::shared_ptr<Runner>(std::make_shared<YTRunner>(m, it));
}

}  // namespace qlm::core
