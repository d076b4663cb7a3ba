// The stream runner: building it, the playlist with retries, the choice of variant and sound
// track, the checks before anything is made on disk, the working folder with meta.json, the
// scan of stored pieces, the piece workers on an unbuffered queue, and the progress and
// segment views.
#include <algorithm>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "core/filename.h"
#include "core/hls_runner.h"
#include "core/segrun.h"
#include "util/json.h"
#include "util/strings.h"

namespace qlm::core {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using util::Error;

// The clamp keeps the shift at 6 or less, so a large attempt number cannot overflow it. With a
// base of 500 ms the waits are 0.5, 1, 2, 4, 8 and 16 s; the seventh would be 32 s and is cut to
// 20 s. The server's delay is applied last, so the cap does not shorten it.
std::chrono::milliseconds backoffFor(std::chrono::milliseconds base, int attempt,
                                     std::chrono::milliseconds serverDelay) {
  if (base <= 0ms) base = 500ms;
  attempt = std::clamp(attempt, 1, 7);
  std::chrono::milliseconds d = base * (int64_t{1} << (attempt - 1));
  d = std::min(d, base * 40);
  return std::max(d, serverDelay);
}

std::string segFileName(int64_t index) { return fmt::format("{:06d}.seg", index); }

namespace hls_detail {

// ---- meta.json ---------------------------------------------------------------------------------

std::string metaJSON(const Meta& m) {
  bj::object o;
  o["variant"] = m.variant;
  o["audio"] = m.audio;
  bj::array counts;
  for (int64_t c : m.counts) counts.push_back(c);
  o["counts"] = std::move(counts);
  o["first"] = m.first;
  o["last"] = m.last;
  return util::to_compact(o);
}

// A value that is not an object leaves m as it was. The keys must stay those of metaJSON(), or the
// stored folders of stopped downloads no longer match and are fetched anew.
void read(const bj::value& v, Meta& m) {
  const bj::object* o = util::record_of(v);
  if (!o) return;
  util::field(*o, "variant", m.variant);
  util::field(*o, "audio", m.audio);
  util::field(*o, "counts", m.counts);
  util::field(*o, "first", m.first);
  util::field(*o, "last", m.last);
}

std::optional<Meta> parseMeta(std::string_view text) {
  Meta m;
  if (!util::decode_json(text, m)) return std::nullopt;
  return m;
}

// ---- Idle timers -------------------------------------------------------------------------------

Watchdog::Watchdog() {
  thread_ = std::jthread([this] { loop(); });
}

// Sets the flag and wakes the loop; the join happens when thread_ is destroyed. thread_ is
// declared last in the class and so goes first, while the loop can still use mu_, cv_ and timers_.
Watchdog::~Watchdog() {
  {
    std::scoped_lock lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

std::shared_ptr<Watchdog::Timer> Watchdog::arm(const util::Context& ctx, Clock::duration d) {
  auto t = std::make_shared<Timer>();
  t->ctx = ctx;
  t->restart(d);
  std::scoped_lock lock(mu_);
  timers_.push_back(t);
  return t;
}

// Clears the deadline before it waits for the lock, so a pass of the loop that has not reached
// this timer yet skips it. The timer may still have fired just before; its fired flag tells.
void Watchdog::disarm(const std::shared_ptr<Timer>& t) {
  if (!t) return;
  t->due.store(0, std::memory_order_relaxed);
  std::scoped_lock lock(mu_);
  std::erase(timers_, t);
}

void Watchdog::loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    cv_.wait_for(lock, 20ms, [&] { return stop_; });
    int64_t now = Clock::now().time_since_epoch().count();
    for (auto& t : timers_) {
      int64_t due = t->due.load(std::memory_order_relaxed);
      // exchange() limits this to one cancel per timer, even if restart() moves the deadline
      // afterwards. It runs with mu_ held, so nothing the cancel calls on this thread may arm or
      // disarm a timer.
      if (due != 0 && now >= due && !t->fired.exchange(true)) t->ctx.cancel();
    }
  }
}

// ---- The job queue -----------------------------------------------------------------------------

namespace {

// A queue without room: a job changes hands only when a worker takes it, so none is left
// waiting in it when the run stops or fails.
class JobQueue {
 public:
  // False when the context ended before a worker took the job.
  bool put(const util::Context& ctx, Job j) {
    // The hook takes the lock: it is made before the lock and ends after it.
    auto wake = ctx.on_cancel([this] {
      std::scoped_lock lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    slot_ = j;
    full_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !full_ || ctx.stopped(); });
    // full_ is looked at before the context: a job that a worker took counts as handed over even
    // if the stop came at the same moment. Otherwise the job is withdrawn here, so that no late
    // worker takes it.
    if (!full_) return true;
    full_ = false;
    return false;
  }
  std::optional<Job> take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return full_ || closed_; });
    if (!full_) return std::nullopt;
    full_ = false;
    // Wakes the producer in put(). Workers wait on the same condition variable, so notify_one
    // could wake one of them instead and leave the producer asleep.
    cv_.notify_all();
    return slot_;
  }
  void close() {
    std::scoped_lock lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Job slot_;             // guarded by mu_
  bool full_ = false;    // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

Error fatalErr(const std::string& code, std::string msg) {
  return util::errf(code, true, "{}", msg);
}

const char* kDrm = "this video is protected (DRM) and cannot be downloaded";

}  // namespace

// ---- Building ----------------------------------------------------------------------------------

HLSRunner::HLSRunner(Manager& m, std::shared_ptr<Item> it)
    : m_(m), it_(std::move(it)), ctx_(m.context().child()) {}

std::unique_ptr<HttpSource> HLSRunner::sourceAt(const std::string& url) const {
  return src_->at(url);
}

void HLSRunner::setTracks(std::vector<std::unique_ptr<Track>> tracks) {
  std::scoped_lock lock(mu_);
  tracks_ = std::move(tracks);
}

std::vector<Track*> HLSRunner::tracks() {
  std::scoped_lock lock(mu_);
  std::vector<Track*> out;
  for (auto& t : tracks_) out.push_back(t.get());
  return out;
}

std::string HLSRunner::segPath(const Track& t, int64_t index) const {
  return util::join_path(t.dir, segFileName(index));
}

bool HLSRunner::failed() {
  std::scoped_lock lock(mu_);
  return fatal_.has_value();
}

// ---- run ---------------------------------------------------------------------------------------

void HLSRunner::run() {
  Outcome out;
  try {
    watch_ = std::make_unique<Watchdog>();
    out = execute();
  } catch (const std::exception& e) {
    out = fail(util::errf(code::internal, false, "{}", e.what()));
  }
  // The order matters. fail() has run by now, since on a canceled context it would take an error
  // for a stop and drop it. done_ is closed last, so whoever waits on it finds the result already
  // handed to the manager.
  ctx_.cancel();
  watch_.reset();
  m_.finishRun(it_, this, out.ok, out.err, out.progressed, "");
  done_.close();
}

// An empty Outcome, neither ok nor with an error, stands for a stop. Takes mu_, so it must not be
// called with the lock held. Pieces stored by earlier runs count as progress too, because nDone
// includes them.
Outcome HLSRunner::fail(const std::optional<Error>& e) {
  if (!e || e->code == code::canceled || ctx_.stopped()) return {};
  bool progressed = false;
  {
    std::scoped_lock lock(mu_);
    if (started_) {
      for (const auto& t : tracks_) progressed = progressed || t->nDone > 0;
    }
  }
  return {false, e, progressed};
}

// With maxRetries_ at 3 there are up to four fetches: after the fourth, 3 + 1 > 3 hands back the
// last error. With 0 the first error is final. A stop during a fetch or a wait comes out as
// canceled.
Result<FetchedPlaylist> HLSRunner::playlist(const std::string& address) {
  for (int attempt = 0;; ++attempt) {
    auto pl = fetchPlaylist(ctx_, *src_, address);
    if (pl) return pl;
    const Error& e = pl.error();
    if (ctx_.stopped() || e.code == code::canceled) return std::unexpected(util::canceled());
    if (e.fatal || attempt + 1 > maxRetries_) return pl;
    m_.noteRetry(*it_, e);
    if (!util::sleepCtx(ctx_, backoffFor(retryBase_, attempt + 1, e.retryAfter))) {
      return std::unexpected(util::canceled());
    }
  }
}

// ---- Set-up and scheduling ---------------------------------------------------------------------

Outcome HLSRunner::execute() {
  Download d = m_.copyOf(*it_);
  HLSInfo stored = d.hls.value_or(HLSInfo{});

  auto first = playlist(d.url);
  if (!first) return fail(first.error());

  std::string videoURL, audioURL, label;
  HLSMedia video;
  if (first->master) {
    auto offered = toVariants(*first->master);
    // The stored address is the first choice. If the variant has a new address since, its label
    // finds it again; with nothing stored or no match the first one offered is taken.
    const MediaVariant* chosen = nullptr;
    for (const auto& v : offered) {
      if (!stored.variant.empty() && v.url == stored.variant) chosen = &v;
      if (chosen) break;
    }
    if (!chosen && !stored.variant.empty()) {
      for (const auto& v : offered) {
        if (v.label == stored.label) {
          chosen = &v;
          break;
        }
      }
    }
    if (!chosen) chosen = &offered.front();
    auto pl = playlist(chosen->url);
    if (!pl) return fail(pl.error());
    if (pl->master) {
      return fail(fatalErr(code::proto, "the stream playlist points to another list of streams"));
    }
    video = std::move(*pl->media);
    videoURL = chosen->url;
    audioURL = chosen->audioUrl;
    label = chosen->label;
  } else {
    video = std::move(*first->media);
    videoURL = first->finalURL;
    audioURL = stored.audio;
    label = stored.label;
  }

  // These refusals come before MakeDirs, so a refused video leaves no folder behind. front() and
  // back() further down rely on the empty list being turned away here.
  if (video.drm) return fail(fatalErr(code::drm, kDrm));
  if (!video.endList) {
    return fail(
        fatalErr(code::live, "this is a live stream; recording live streams is not supported yet"));
  }
  if (video.segs.empty()) return fail(fatalErr(code::proto, "the playlist lists no video pieces"));

  std::vector<std::unique_ptr<Track>> tracks;
  auto v = std::make_unique<Track>();
  v->name = "v";
  v->media = std::move(video);
  tracks.push_back(std::move(v));

  std::string ffmpeg = m_.toolPath("ffmpeg");
  // Asked before the sound playlist is fetched, so the user learns that ffmpeg is needed at once
  // and not after all pieces have come in.
  if (!audioURL.empty()) {
    if (ffmpeg.empty()) {
      return fail(fatalErr(code::tool,
                           "this video keeps picture and sound apart; ffmpeg is needed to join "
                           "them (Options, Video)"));
    }
    auto pl = playlist(audioURL);
    if (!pl) return fail(pl.error());
    if (!pl->media || pl->media->segs.empty() || !pl->media->endList) {
      return fail(fatalErr(code::proto, "the sound track of this video cannot be read"));
    }
    if (pl->media->drm) return fail(fatalErr(code::drm, kDrm));
    auto a = std::make_unique<Track>();
    a->name = "a";
    a->media = std::move(*pl->media);
    tracks.push_back(std::move(a));
  }

  if (d.partPath.empty()) return fail(fatalErr(code::internal, "no place to store the download"));
  workDir_ = d.partPath + ".d";
  const char* kMkdir = "cannot create the working folder";
  if (auto made = plat::MakeDirs(workDir_, 0755); !made) return fail(diskErr(kMkdir, made.error()));

  Meta want;
  want.variant = videoURL;
  want.audio = audioURL;
  for (const auto& t : tracks) want.counts.push_back(static_cast<int64_t>(t->media.segs.size()));
  want.first = tracks[0]->media.segs.front().url;
  want.last = tracks[0]->media.segs.back().url;
  std::string metaPath = util::join_path(workDir_, "meta.json");
  std::optional<Meta> have;
  if (auto text = plat::ReadFile(metaPath)) have = parseMeta(*text);
  // The addresses in variant and audio are stored but not compared, so a playlist that moved keeps
  // its pieces as long as counts, first and last piece agree. On a mismatch the whole folder goes:
  // pieces are found by index alone, and leftovers of another playlist would be joined into this
  // one.
  if (!have || have->first != want.first || have->last != want.last ||
      have->counts != want.counts) {
    std::error_code ec;
    fs::remove_all(util::to_path(workDir_), ec);
    if (auto made = plat::MakeDirs(workDir_, 0755); !made) {
      return fail(diskErr(kMkdir, made.error()));
    }
    // A failed write is let pass: this run does not need the file, and without a matching one the
    // next run clears the folder and starts again.
    if (auto f = plat::File::open(metaPath, plat::OpenMode::WriteTruncate, 0644)) {
      (void)f->write_all(metaJSON(want));
      (void)f->close();
    }
  }

  std::vector<Job> jobs;
  for (auto& t : tracks) {
    t->dir = util::join_path(workDir_, t->name);
    t->output = util::join_path(workDir_, t->name + ".bin");
    if (auto made = plat::MakeDirs(t->dir, 0755); !made) {
      return fail(diskErr(kMkdir, made.error()));
    }
    const auto& segs = t->media.segs;
    int64_t n = static_cast<int64_t>(segs.size());
    t->done.assign(segs.size(), 0);
    t->cum.assign(segs.size(), 0);
    // Pieces a stopped join already took in are gone from the folder but not to be fetched
    // again: below a valid checkpoint they count as stored, with the joined size as their bytes.
    int64_t joined = 0;
    if (auto cp = validCheckpoint(t->output, n)) {
      joined = cp->next;
      t->bytes += cp->size;
    }
    double sum = 0;
    // cum[i] becomes the time at which piece i starts: durations of 6, 6 and 4 s give 0, 6 and 12.
    // Stored pieces get it too, because detail() places its borders by it.
    for (int64_t i = 0; i < n; ++i) {
      t->cum[i] = sum;
      sum += segs[i].dur;
      if (i < joined) {
        t->done[i] = 1;
        ++t->nDone;
        t->durOK += segs[i].dur;
        continue;
      }
      std::error_code ec;
      auto st = fs::status(util::to_path(segPath(*t, i)), ec);
      // The presence of the file is the whole test. A piece may therefore get this name only once
      // it is complete.
      if (!ec && fs::exists(st) && !fs::is_directory(st)) {
        t->done[i] = 1;
        ++t->nDone;
        t->durOK += segs[i].dur;
        int64_t size = fileSize(segPath(*t, i));
        if (size > 0) t->bytes += size;
      } else {
        // The Track pointer stays valid when the owners move into tracks_ below, since the tracks
        // themselves do not move.
        jobs.push_back(Job{t.get(), i});
      }
    }
    // Without durations each piece counts as one unit, so that shares can still be worked out: 200
    // pieces with 50 stored give a total of 200 and a durOK of 50, a quarter.
    if (t->media.total <= 0) {
      t->media.total = static_cast<double>(n);
      for (int64_t i = 0; i < n; ++i) {
        t->cum[i] = static_cast<double>(i);
        t->media.segs[i].dur = 1;
      }
      t->durOK = static_cast<double>(t->nDone);
    }
  }

  int64_t total = 0, doneSeg = 0;
  for (const auto& t : tracks) {
    total += static_cast<int64_t>(t->media.segs.size());
    doneSeg += t->nDone;
  }
  setTracks(std::move(tracks));

  m_.update(*it_, [&](Item& item) {
    Download& r = item.d;
    if (!r.hls) r.hls = HLSInfo{};
    r.hls->variant = videoURL;
    r.hls->audio = audioURL;
    r.hls->label = label;
    r.hls->total = total;
    r.hls->doneSeg = doneSeg;
    r.finalURL = videoURL;
    r.resumable = 1;
    r.contentType = "application/vnd.apple.mpegurl";
    if (r.status == status::connecting) r.status = status::downloading;
    r.err.clear();
    r.errCode.clear();
  });

  if (!jobs.empty()) {
    JobQueue queue;
    int64_t n = std::min<int64_t>(static_cast<int64_t>(jobs.size()), maxConns_);
    std::vector<std::jthread> workers;
    // The queue is closed on every way out, so that no worker waits for ever.
    struct Closer {
      JobQueue& q;
      std::vector<std::jthread>& w;
      // closer is declared after the queue and the workers and so is destroyed before them.
      // close() must come first: clear() joins the threads, and a worker still waiting in take()
      // would make that join endless.
      ~Closer() {
        q.close();
        w.clear();
      }
    } closer{queue, workers};
    for (int64_t k = 0; k < n; ++k) {
      workersStarted_.fetch_add(1);
      workers.emplace_back([this, &queue] {
        while (auto job = queue.take()) {
          // After a stop or a failure jobs are taken and dropped, because the producer may be
          // blocked in put(), which a failure by itself does not wake.
          if (ctx_.stopped() || failed()) continue;
          fetchJob(*job);
        }
      });
    }
    for (const Job& j : jobs) {
      if (ctx_.stopped()) break;
      if (!queue.put(ctx_, j)) break;
      if (failed()) break;
    }
  }

  if (ctx_.stopped()) return {};
  {
    std::unique_lock lock(mu_);
    if (fatal_) {
      Error e = *fatal_;
      // fail() locks mu_ itself, so the error is copied and the lock given up first.
      lock.unlock();
      return fail(e);
    }
  }
  if (auto err = assemble(d, ffmpeg)) return fail(*err);
  return {true, std::nullopt, true};
}

// ---- Progress and segment views ----------------------------------------------------------------

std::pair<int64_t, int64_t> HLSRunner::progress() {
  std::scoped_lock lock(mu_);
  int64_t bytes = 0;
  double durOK = 0, full = 0;
  for (const auto& t : tracks_) {
    bytes += t->bytes;
    durOK += t->durOK;
    full += t->media.total;
  }
  if (final_ >= 0) return {final_, final_};
  if (!phase_.empty()) return {bytes, bytes};
  int64_t done = bytes + live_.load();
  if (durOK <= 0 || full <= 0) return {done, -1};
  // Scales the stored bytes by time: 30 MB for 60 s out of 600 s give 300 MB. live_ counts towards
  // done but not here, so the larger of the two is returned to keep the total from lying below
  // done.
  auto estimate = static_cast<int64_t>(static_cast<double>(bytes) / durOK * full);
  return {done, std::max(estimate, done)};
}

std::vector<SegView> HLSRunner::detail() {
  // Must come before the lock below, because progress() takes mu_ as well and a second lock on
  // this thread would hang.
  int64_t total = progress().second;
  std::scoped_lock lock(mu_);
  std::vector<SegView> out;
  if (tracks_.empty() || total <= 0) return out;
  if (!phase_.empty()) {
    SegView v;
    v.start = 0;
    v.end = total;
    v.recv = total;
    v.busy = true;
    v.state = phase_;
    out.push_back(std::move(v));
    return out;
  }
  const Track& t = *tracks_.front();
  int64_t n = static_cast<int64_t>(t.done.size());
  double full = t.media.total;
  if (n == 0 || full <= 0) return out;
  // Turns a start time into a byte position: with 600 s and a total of 300 MB, a piece that starts
  // at 150 s begins at 75 MB. The end of the last piece is total itself, so rounding leaves no gap
  // there.
  auto at = [&](int64_t j) -> int64_t {
    if (j >= n) return total;
    return static_cast<int64_t>(t.cum[j] / full * static_cast<double>(total));
  };
  // The pieces in flight of this track, in order: at most 8, so a walk beside the pieces.
  std::vector<int64_t> busy;
  for (const Job& j : busy_) {
    if (j.t == &t) busy.push_back(j.i);
  }
  std::sort(busy.begin(), busy.end());
  auto stateOf = [&](int64_t i) -> int {
    if (t.done[i]) return 0;
    if (std::binary_search(busy.begin(), busy.end(), i)) return 1;
    return 2;
  };
  // Neighbours of one state are merged, but pieces in flight stay single: done, done, receiving,
  // waiting, waiting give three views.
  for (int64_t i = 0; i < n;) {
    int s = stateOf(i);
    int64_t j = i + 1;
    if (s != 1) {
      while (j < n && stateOf(j) == s) ++j;
    }
    SegView v;
    v.start = at(i);
    v.end = at(j);
    if (s == 0) {
      v.recv = v.end;
      v.state = "done";
    } else if (s == 1) {
      v.recv = v.start + (v.end - v.start) / 2;
      v.busy = true;
      v.state = "receiving";
    } else {
      v.recv = v.start;
      v.state = "waiting";
    }
    out.push_back(std::move(v));
    i = j;
  }
  return out;
}

}  // namespace hls_detail

Result<std::shared_ptr<Runner>> newHLSRunnerLocked(Manager& m, const std::shared_ptr<Item>& it) {
  auto settings = m.settings();
  auto r = std::make_shared<hls_detail::HLSRunner>(m, it);
  int64_t conns = it->d.maxConns;
  if (conns < 1 && settings) conns = settings->maxConns;
  // The item's own number goes first, then the settings; with neither, the clamp turns 0 into 1.
  r->maxConns_ = std::clamp<int64_t>(conns, 1, 8);
  const Options& o = m.options();
  // A timeout in the options beats the settings; without either, the 45 s of the class stay.
  if (o.idleTimeout > 0ms) {
    r->idle_ = o.idleTimeout;
  } else if (settings) {
    r->idle_ = std::chrono::seconds(settings->idleTimeoutSec);
  }
  r->maxRetries_ = settings ? settings->maxRetries : 0;
  r->retryBase_ = o.retryBase;
  r->limiter_ = &it->limiter;
  r->src_ = httpSourceForLocked(m, *it);
  Manager* mp = &m;
  // The callback holds a bare pointer, so the manager must outlive this source and those that at()
  // makes from it, which get the same callback.
  r->src_->setSiteLogins([mp](std::string_view host) { return mp->net().loginFor(host); });
  return std::shared_ptr<Runner>(std::move(r));
}

}  // namespace qlm::core
