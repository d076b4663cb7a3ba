// The segmented runner's start and its connections: the run (fresh start or resume from the
// journal, the probe with the playlist question), the supervisor with splitting and the
// connection limit, and the workers with their opens, retries and back-off; also the helpers the
// other engines share. The reading side is segrun_read.cpp. One lock (mu_) guards the segments
// and the run's decisions; every open, read, write, flush, hash and wait happens without it.
#include "core/segrun.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/filename.h"
#include "core/segrun_runner.h"
#include "core/store.h"
#include "plat/plat.h"
#include "util/encoding.h"
#include "util/strings.h"
#include "util/url.h"

namespace qlm::core {

using namespace segrun_detail;

namespace {

// ---- Bodies ------------------------------------------------------------------------------------

// Gives the peeked bytes first, then the rest of the body it wraps.
class PeekedBody final : public BodyStream {
 public:
  PeekedBody(std::string head, std::unique_ptr<BodyStream> rest)
      : head_(std::move(head)), rest_(std::move(rest)) {}
  Result<size_t> read(char* buf, size_t n) override {
    // The peeked bytes and the rest never share one call. With 7 bytes peeked and n of 4096, the
    // first read gives 7 and the next goes to the wrapped body, so a short count here does not
    // mean the end.
    if (off_ < head_.size()) {
      size_t k = std::min(n, head_.size() - off_);
      std::memcpy(buf, head_.data() + off_, k);
      off_ += k;
      return k;
    }
    return rest_->read(buf, n);
  }
  // A queue can be handed over only once the peeked bytes are used up, or later bytes would
  // overtake them; until then this copies like read. attach is not overridden, so the base's false
  // sends a caller back to reading. A sink set on the wrapped body directly would miss the peeked
  // bytes.
  Result<size_t> exchange(std::unique_ptr<char[]>& buf, size_t size, size_t most) override {
    if (off_ < head_.size()) return read(buf.get(), most);
    return rest_->exchange(buf, size, most);
  }
  Result<> close() override { return rest_->close(); }

 private:
  std::string head_;
  size_t off_ = 0;
  std::unique_ptr<BodyStream> rest_;
};

// The name is compared without case. Null stands for a type that is not listed, and hashFile turns
// it into an error before it opens the file.
const EVP_MD* digestOf(std::string_view algo) {
  std::string a = util::to_lower(algo);
  if (a == "md5") return EVP_md5();
  if (a == "sha1") return EVP_sha1();
  if (a == "sha256") return EVP_sha256();
  if (a == "sha512") return EVP_sha512();
  return nullptr;
}

bool endsWithM3U8(std::string_view address) {
  auto u = util::parse_url(address);
  if (!u) return false;
  // Only the path counts, so "/live/A.M3U8?id=1" matches and "/get?f=a.m3u8" does not.
  return util::to_lower(std::string(u->path())).ends_with(".m3u8");
}

}  // namespace

// ---- Shared helpers ----------------------------------------------------------------------------

bool isNoSpace(const Error& e) {
  if (e.no_space()) return true;
#ifdef _WIN32
  // ERROR_DISK_FULL and ERROR_HANDLE_DISK_FULL, as Windows' file calls give them.
  if (e.sys.category() == std::system_category() && (e.sys.value() == 112 || e.sys.value() == 39))
    return true;
#endif
  return false;
}

Error diskErr(std::string_view step, const Error& e) {
  if (isNoSpace(e)) return errf(code::nospace, true, "not enough free disk space ({})", step);
  return errf(code::disk, true, "{}: {}", step, e.msg);
}

// The wait before try n: base doubled n-1 times, at most 40 times base, plus up to a quarter at
// random. With a base of 500 ms, n=1 gives 500 to 625 ms, n=4 gives 4 to 5 s, and n=7 would give
// 32 s but is capped to 20 s, so 20 to 25 s.
std::chrono::nanoseconds backoff(std::chrono::milliseconds base, int n,
                                 std::chrono::milliseconds floor) {
  // Keeps the shift below within 0 to 6, so neither a count of 0 nor a very long run of failures
  // can make it invalid.
  n = std::clamp(n, 1, 7);
  std::chrono::nanoseconds d = base * (int64_t{1} << (n - 1));
  d = std::min<std::chrono::nanoseconds>(d, base * 40);
  // Each thread has its own generator, so workers can draw without a lock, and separate seeds keep
  // their retries from falling together.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> jitter(0, d.count() / 4);
  d += std::chrono::nanoseconds(jitter(rng));
  // The floor is applied last: a wait the server asked for is never shortened, whatever the jitter
  // gave.
  return std::max<std::chrono::nanoseconds>(d, floor);
}

Result<std::string> hashFile(const Context& ctx, const std::string& path, const std::string& algo) {
  const EVP_MD* md = digestOf(algo);
  if (!md) return std::unexpected(util::plain("unknown checksum type " + algo));
  auto f = plat::File::open(path, plat::OpenMode::Read);
  if (!f) return std::unexpected(f.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> h(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!h || EVP_DigestInit_ex(h.get(), md, nullptr) != 1) {
    return std::unexpected(util::plain("cannot start the digest"));
  }
  std::vector<char> big(1024 * 1024);
  int64_t off = 0;
  // Reads in blocks of 1 MiB at explicit offsets and looks at the context between blocks, so a
  // cancel takes effect within one block. An empty file leaves at once and gives the digest of no
  // bytes.
  for (;;) {
    if (ctx.stopped()) return std::unexpected(ctx.err());
    auto n = f->read_at(off, big.data(), big.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    EVP_DigestUpdate(h.get(), big.data(), *n);
    off += static_cast<int64_t>(*n);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(h.get(), out, &len);
  return util::hex_encode(std::string_view(reinterpret_cast<char*>(out), len));
}

std::shared_ptr<HttpSource> httpSourceForLocked(Manager& m, const Item& it) {
  const Download& d = it.d;
  std::string user = d.user;
  std::string pass = it.pass;
  auto settings = m.settings();
  // The download's own user name wins. Only when it is empty is a site login looked up by host,
  // and that replaces name and password together, so the two never come from different sources.
  if (user.empty()) {
    if (auto u = util::parse_url(d.url); u && settings) {
      if (auto login = loginFor(*settings, util::url_hostname(*u))) {
        user = login->user;
        pass = login->pass;
      }
    }
  }
  std::string ua = d.userAgent;
  if (ua.empty() && settings) ua = settings->userAgent;
  return std::make_shared<HttpSource>(m.newClient(), d.url, d.referer, ua, d.headers, user, pass);
}

// ---- The runner --------------------------------------------------------------------------------

namespace segrun_detail {

// ---- run and execute ---------------------------------------------------------------------------

void SegRunner::run() {
  Outcome out;
  // An exception becomes an ordinary failed outcome, so the steps below still run: without
  // finishRun the manager would not learn of the end, and done_ would stay open.
  try {
    watch_ = std::make_unique<Watchdog>();
    out = execute();
  } catch (const std::exception& e) {
    out = Outcome{false, errf(code::internal, false, "{}", e.what()), ""};
  }
  {
    std::scoped_lock lock(mu_);
    file_.reset();
  }
  ctx_.cancel();
  watch_.reset();
  m_.finishRun(it_, this, out.ok, out.err, progressed_.load(), out.nextKind);
  done_.close();
}

// Either resumes from the journal or probes and prepares a fresh file, then lets loop() work until
// no worker is left, writes the journal, and finalizes if every segment is complete. An Outcome
// without an error and without a next kind stands for a cancelled run.
SegRunner::Outcome SegRunner::execute() {
  Download d = m_.copyOf(*it_);
  partPath_ = d.partPath;
  if (!prepareResume(d)) {
    auto a = probe();
    if (!a) {
      if (a.error().code == code::canceled) return {};
      return {false, a.error(), ""};
    }
    // A playlist comes back from probe() as an attempt without a body.
    if (!a->body) return {false, std::nullopt, kind::hls};
    if (auto e = prepareFresh(a->meta)) {
      a->close();
      return {false, e, ""};
    }
    // The probe's answer is kept open and goes to the worker of the first segment below, so a
    // fresh start does not ask for the same bytes twice.
    first_ = std::move(*a);
  }
  m_.setStatus(*it_, status::downloading);

  // A pass normally ends the run. When restart_ is set, all segments are dropped and the next pass
  // begins at byte 0 with one connection and no resuming. The third pass cannot restart again,
  // which bounds the repeats.
  for (int pass = 0; pass < 3; ++pass) {
    {
      std::scoped_lock lock(mu_);
      if (first_ && !segs_.empty()) {
        auto& s = segs_.front();
        s->busy = true;
        s->began = Clock::now();
        s->got = 0;
        s->state = "connecting";
        startWorkerLocked(s, std::move(first_));
      }
      first_.close();
    }
    loop();
    std::scoped_lock lock(mu_);
    if (!(restart_ && !fatal_ && !ctx_.stopped() && pass < 2)) break;
    restart_ = false;
    resumable_ = -1;
    allowed_ = 1;
    segs_.clear();
    auto s = std::make_shared<RSeg>();
    s->end = size_ < 1 ? -1 : size_;
    segs_.push_back(s);
  }

  std::vector<Segment> snap;
  std::shared_ptr<plat::File> file;
  int64_t size;
  int resumable;
  bool sampled, complete;
  std::optional<Error> fatal, lastErr;
  {
    std::scoped_lock lock(mu_);
    snap = snapshotLocked();
    file = file_;
    size = size_;
    resumable = resumable_;
    sampled = sampled_;
    fatal = fatal_;
    lastErr = lastErr_;
    // A segment counts by pos against its end; an end of -1 is an unknown length and never counts
    // as complete. A file of 0 bytes has one segment with end 0 and is complete at once.
    complete = !segs_.empty() && std::all_of(segs_.begin(), segs_.end(), [](const SegPtr& s) {
      return s->end >= 0 && s->pos >= s->end;
    });
  }
  // Flushed before the journal is updated, because the journal's segments state which bytes are in
  // the part file; the other order could record bytes that a crash then loses.
  if (file) (void)file->sync();
  int64_t written = 0;
  for (const auto& s : snap) written += s.p - s.s;
  m_.update(*it_, [&](Item& it) {
    it.d.segments = snap;
    it.d.done = written;
    if (size >= 0) it.d.size = size;
    it.d.resumable = resumable;
    // With the ETag cleared and sampleCheck set, prepareResume starts the next run with its trust
    // pending instead of relying on the ETag.
    if (sampled) {
      it.d.etag.clear();
      it.d.sampleCheck = true;
    }
  });

  // The order matters: a fatal error outranks complete segments, and complete segments outrank a
  // stop, so a cancel that arrives after the last byte still reaches finalize, which may itself
  // report the cancel.
  if (fatal) return {false, fatal, ""};
  if (complete) {
    auto e = finalize();
    if (!e) return {true, std::nullopt, ""};
    if (e->code == code::canceled) return {};
    return {false, e, ""};
  }
  if (ctx_.stopped()) return {};
  if (lastErr) return {false, lastErr, ""};
  return {false, errf(code::internal, false, "download stopped before the end"), ""};
}

// The first request of a fresh start; for an http download also the playlist question, whose
// first read counts like the open when the server goes silent. A playlist comes back as an
// attempt without a body.
Result<Attempt> SegRunner::probe() {
  Download d = m_.copyOf(*it_);
  for (int failures = 0;;) {
    auto a = openAttempt(ctx_, 0, -1);
    std::optional<Error> err;
    if (a) {
      if (d.kind != kind::http) return a;
      auto playlist = isPlaylist(*a, d.url);
      if (playlist) {
        if (!*playlist) return a;
        a->close();
        return Attempt{};
      }
      a->close();
      err = playlist.error();
    } else {
      err = a.error();
    }
    // Asked before the error is judged, since a stop also makes the open or the read fail and must
    // not be counted or reported as a failure.
    if (ctx_.stopped()) return std::unexpected(util::canceled());
    if (err->fatal) return std::unexpected(*err);
    // The first try is not a retry: with maxRetries_ at 2, up to three opens are made before the
    // error is returned.
    if (++failures > maxRetries_) return std::unexpected(*err);
    m_.noteRetry(*it_, *err);
    if (!util::sleepCtx(ctx_, backoff(retryBase_, failures, err->retryAfter))) {
      return std::unexpected(util::canceled());
    }
  }
}

// Judges by the first bytes, but only when the type or one of the addresses hints at a playlist;
// other bodies are not touched. The bytes read are put back through PeekedBody, so a download that
// turns out to be ordinary loses nothing. After a failure the body is not restored and probe()
// closes the attempt.
Result<bool> SegRunner::isPlaylist(Attempt& a, const std::string& address) {
  std::string mime = util::to_lower(cleanMime(a.meta.contentType));
  bool candidate = mime.find("mpegurl") != std::string::npos || endsWithM3U8(a.meta.finalURL) ||
                   endsWithM3U8(address);
  if (!candidate) return false;
  std::string head;
  // Seven bytes hold "#EXTM3U". If the first three are a UTF-8 byte order mark, the goal rises to
  // 10, the mark plus those seven. A body that ends earlier is simply not a playlist.
  size_t want = 7;
  auto timer = watch_->arm(a.ctx, idle_);
  std::optional<Error> failure;
  while (head.size() < want) {
    char tmp[16];
    auto n = a.body->read(tmp, want - head.size());
    if (!n) {
      failure = n.error();
      break;
    }
    if (*n == 0) break;
    timer->restart(idle_);
    head.append(tmp, *n);
    if (head.size() >= 3 && head.starts_with("\xEF\xBB\xBF")) want = 10;
  }
  // Tells the idle time-out apart from other failures: the timer acts on the attempt's context, so
  // the read error alone does not say why the read ended.
  bool fired = timer->fired.load();
  watch_->disarm(timer);
  if (failure) {
    if (ctx_.stopped()) return std::unexpected(util::canceled());
    if (fired) return std::unexpected(idleErr(idle_));
    return std::unexpected(readFailure(*failure));
  }
  std::string_view v(head);
  if (v.starts_with("\xEF\xBB\xBF")) v.remove_prefix(3);
  bool yes = v.starts_with("#EXTM3U");
  a.body = std::make_unique<PeekedBody>(std::move(head), std::move(a.body));
  return yes;
}

// Fills the record from the server's answer, then makes the folder and the part file. The runner's
// own fields change only at the end, once the file is open and has its length, so an early error
// leaves them as they were.
std::optional<Error> SegRunner::prepareFresh(const OpenMeta& meta) {
  std::string part, dir;
  int64_t size = meta.total;
  m_.update(*it_, [&](Item& it) {
    Download& d = it.d;
    if (!meta.finalURL.empty()) d.finalURL = meta.finalURL;
    d.contentType = cleanMime(meta.contentType);
    d.size = meta.total >= 0 ? meta.total : -1;
    d.etag = meta.etag;
    d.lastMod = meta.lastMod;
    d.sampleCheck = false;
    d.resumable = ruleR(meta);
    if (!d.nameLocked) {
      std::string name =
          PickFileName(meta.disposition, d.finalURL.empty() ? d.url : d.finalURL, meta.contentType);
      // The title replaces the name only when the server suggested none and the derived one looks
      // generic; the extension of the derived name is kept.
      if (meta.disposition.empty() && !d.title.empty() && looksGeneric(name)) {
        name = SanitizeFileName(d.title + extOf(name));
      }
      d.fileName = name;
    }
    m_.placeLocked(it);
    // A digest sent by the server fills the gap only when no expected checksum is set; it never
    // replaces one.
    if ((!d.checksum || d.checksum->expected.empty()) && meta.digest) d.checksum = meta.digest;
    d.segments.clear();
    d.done = 0;
    part = d.partPath;
    dir = d.dir;
  });
  partPath_ = part;
  if (auto r = plat::MakeDirs(dir, 0755); !r) {
    return errf(code::disk, true, "cannot create the folder {}: {}", dir, r.error().msg);
  }
  // An old part file is emptied first: its space counts as free for the new start.
  bool existed = plat::PathExists(part);
  Result<plat::File> f = std::unexpected(util::plain(""));
  if (existed) {
    f = plat::File::open(part, plat::OpenMode::ReadWriteTruncate, 0644);
    if (!f) return diskErr("cannot create the file", f.error());
  }
  // Skipped when the size is unknown or zero, and an unreadable free space does not stop the
  // start.
  if (size > 0) {
    auto freeBytes = plat::FreeSpace(dir);
    if (freeBytes && *freeBytes < size) {
      return errf(code::nospace, true, "not enough free disk space: need {} bytes, {} available",
                  size, *freeBytes);
    }
  }
  // A new part file is created only after the space check, so a start refused for lack of space
  // leaves no file behind.
  if (!existed) {
    f = plat::File::open(part, plat::OpenMode::ReadWriteTruncate, 0644);
    if (!f) return diskErr("cannot create the file", f.error());
  }
  if (size > 0) {
    (void)plat::PrepareSparse(*f);
    if (auto r = f->set_length(size); !r) {
      (void)f->close();
      (void)plat::RemoveFile(part);
      return diskErr("cannot reserve the file", r.error());
    }
  }
  std::scoped_lock lock(mu_);
  file_ = std::make_shared<plat::File>(std::move(*f));
  size_ = size >= 0 ? size : -1;
  etag_ = meta.etag;
  lastMod_ = meta.lastMod;
  resumable_ = ruleR(meta);
  segs_.clear();
  auto s = std::make_shared<RSeg>();
  // One segment covers the whole file, and acquireLocked splits it later. An end of -1 marks an
  // unknown size.
  s->end = size_ >= 0 ? size_ : -1;
  segs_.push_back(s);
  return std::nullopt;
}

// Returns false, with the runner's fields unchanged, whenever the journal or the part file does
// not fit; execute() then starts fresh. A resumable value other than 0 or 1 is such a case.
bool SegRunner::prepareResume(const Download& d) {
  if ((d.resumable != 0 && d.resumable != 1) || d.size <= 0) return false;
  if (d.segments.empty() || d.partPath.empty()) return false;
  int64_t at = 0;
  for (const auto& s : d.segments) {
    // The segments must cover the file in order without gap or overlap. For a size of 100,
    // start/position/end of 0/40/50 and 50/50/100 pass; a second one starting at 60 is refused, as
    // bytes 50 to 59 would belong to none.
    if (s.s < 0 || s.s > s.p || s.p > s.e || s.e > d.size || s.s != at) return false;
    at = s.e;
  }
  if (at != d.size) return false;
  std::error_code ec;
  if (!fs::exists(util::to_path(d.partPath), ec) ||
      fs::is_directory(util::to_path(d.partPath), ec)) {
    return false;
  }
  auto f = plat::File::open(d.partPath, plat::OpenMode::ReadWrite, 0644);
  if (!f) return false;
  auto len = f->size();
  if (!len) return false;
  if (*len < d.size) {
    if (auto r = f->set_length(d.size); !r) {
      (void)f->close();
      return false;
    }
  }
  std::scoped_lock lock(mu_);
  file_ = std::make_shared<plat::File>(std::move(*f));
  size_ = d.size;
  resumable_ = static_cast<int>(d.resumable);
  etag_ = d.etag;
  lastMod_ = d.lastMod;
  if (d.sampleCheck) {
    trust_ = kTrustPending;
    // Set here as well, so that the end of this run writes sampleCheck to the journal again.
    sampled_ = true;
  }
  segs_.clear();
  for (const auto& s : d.segments) {
    auto r = std::make_shared<RSeg>();
    r->start = s.s;
    r->end = s.e;
    r->recv = r->pos = r->furthest = s.p;
    segs_.push_back(r);
  }
  return true;
}

// ---- Supervisor and workers --------------------------------------------------------------------

void SegRunner::loop() {
  auto onStop = ctx_.on_cancel([this] { wake(); });
  bool ended = false;
  for (;;) {
    int64_t active;
    std::vector<std::jthread> finished;
    {
      std::scoped_lock lock(mu_);
      if (fatal_ || restart_) {
        // Only asks the workers to leave; the loop goes on until they have counted themselves out.
        for (auto& [id, w] : workers_) w->ctx.cancel();
      } else if (!ctx_.stopped()) {
        spawnLocked();
      }
      active = active_;
      // A worker cannot join itself, so it leaves its id here. The thread object is moved out and
      // joined after the lock is released, since holding mu_ while joining could block a thread
      // that needs it.
      for (int64_t id : reap_) {
        if (auto t = threads_.find(id); t != threads_.end()) {
          finished.push_back(std::move(t->second));
          threads_.erase(t);
        }
      }
      reap_.clear();
    }
    finished.clear();  // joins the threads that have left, outside the lock
    if (active == 0) break;
    if (ctx_.stopped()) {
      // Once the stop has been seen, the wait must no longer end because of it, or the loop would
      // spin at full speed until the last worker left.
      if (ended) {
        std::unique_lock lock(exitMu_);
        exitCv_.wait_for(lock, 200ms, [this] { return exitSig_; });
        exitSig_ = false;
        continue;
      }
      ended = true;
    }
    std::unique_lock lock(exitMu_);
    exitCv_.wait_for(lock, 200ms, [&] { return exitSig_ || (!ended && ctx_.stopped()); });
    exitSig_ = false;
  }
  std::map<int64_t, std::jthread> rest;
  {
    std::scoped_lock lock(mu_);
    rest.swap(threads_);
    reap_.clear();
  }
  rest.clear();
}

void SegRunner::spawnLocked() {
  // With resumable_ at 0 at most two workers run, whatever allowed_ says. The loop also ends when
  // there is neither a free segment nor one worth splitting.
  while (active_ < allowed_ && !(resumable_ == 0 && active_ >= 2)) {
    SegPtr s = acquireLocked();
    if (!s) return;
    startWorkerLocked(std::move(s), Attempt{});
  }
}

void SegRunner::startWorkerLocked(SegPtr seg, Attempt attempt) {
  auto w = std::make_shared<Worker>();
  w->id = ++nextID_;
  // A child context: stopping the run reaches every worker, while cancelling one worker leaves the
  // others alone.
  w->ctx = ctx_.child();
  w->connected.store(static_cast<bool>(attempt));
  workers_[w->id] = w;
  ++active_;
  // Started with mu_ held by the caller, so the thread is in threads_ before the worker can put
  // its id into reap_.
  threads_[w->id] = std::jthread([this, w, seg = std::move(seg), a = std::move(attempt)]() mutable {
    work(w, std::move(seg), std::move(a));
  });
}

// Gives a free unfinished segment first, in file order; otherwise splits the busy one with the
// most bytes left and returns its second half, already marked busy. Null means there is nothing to
// do now. Needs mu_ held.
SegPtr SegRunner::acquireLocked() {
  auto now = Clock::now();
  for (auto& s : segs_) {
    if (!s->busy && !s->dead && !s->complete()) {
      s->busy = true;
      s->began = now;
      s->got = 0;
      s->state = "connecting";
      return s;
    }
  }
  // A second half would need a request from the middle of the file, which takes ranges and a known
  // size.
  if (resumable_ == -1 || size_ <= 0) return nullptr;
  size_t best = segs_.size();
  int64_t bestLeft = 0, bestPoint = 0;
  for (size_t i = 0; i < segs_.size(); ++i) {
    RSeg& s = *segs_[i];
    if (!s.busy || s.end < 0 || s.orphan) continue;
    int64_t left = s.end - s.recv;
    if (left < kMinSplit || left <= bestLeft) continue;
    double secs = std::chrono::duration<double>(now - s.began).count();
    // A segment that would finish within 4 s at its present rate is left whole: 4 MB received in 2
    // s with 6 MB left means 3 s more. In the first 0.4 s there is no usable rate, so only the
    // size decides.
    if (secs > 0.4 && s.got > 0) {
      double rate = static_cast<double>(s.got) / secs;
      if (static_cast<double>(left) / rate < 4.0) continue;
    }
    // A segment written as it arrives has received more than its counters say yet.
    int64_t recv = s.live ? std::max(s.recv, s.live->claimed()) : s.recv;
    // Halves what is left, not the whole segment: recv 1000 and end 9000 give 5000, then rounded
    // down to a multiple of kSplitAlign.
    int64_t point = recv + (s.end - recv) / 2;
    point -= point % kSplitAlign;
    // Past the end of its open request, when that request leaves some of the segment; one
    // that asked for all the rest is cut, at the cost of the bytes already on their way.
    if (s.asked > point && s.asked < s.end) point = alignUp(s.asked);
    // Rounding can move the point out of the open part; both halves must keep at least one byte.
    if (point <= recv || point >= s.end) continue;
    best = i;
    bestLeft = left;
    bestPoint = point;
  }
  if (best == segs_.size()) return nullptr;
  RSeg& old = *segs_[best];
  int64_t point = bestPoint;
  // The sink keeps the end of its request when that comes first.
  if (old.live && !old.live->cut(std::min(point, old.limitFor(old.asked)))) return nullptr;
  auto n = std::make_shared<RSeg>();
  n->start = n->recv = n->pos = n->furthest = point;
  n->end = old.end;
  n->busy = true;
  n->began = now;
  n->state = "connecting";
  // The end shrinks only after a live sink has accepted the cut; otherwise both workers could
  // write the same bytes.
  old.end = point;
  // Inserted right behind the old one, so the list stays in file order and without gaps, as
  // prepareResume demands of a journal.
  segs_.insert(segs_.begin() + static_cast<std::ptrdiff_t>(best) + 1, n);
  return n;
}

void SegRunner::work(const WorkerPtr& w, SegPtr seg, Attempt attempt) {
  std::unique_ptr<char[]> buf;  // taken when a body is first read through it
  for (;;) {
    if (!seg) {
      std::scoped_lock lock(mu_);
      if (fatal_ || restart_ || w->ctx.stopped()) break;
      seg = acquireLocked();
      if (!seg) break;
    }
    // Only the first round can carry an open attempt; later segments open their own. False means
    // this worker must leave, true that the segment is complete and another may be taken.
    if (!fetch(w, seg, std::move(attempt), buf)) break;
    seg.reset();
    attempt = Attempt{};
  }
  attempt.close();
  if (buf) readBufPool().give(std::move(buf), readBuf_);
  w->ctx.cancel();
  {
    // The count falls and the id is queued in one step, so a supervisor that sees active_ at 0
    // also finds the thread to join. The wake comes after the lock is released.
    std::scoped_lock lock(mu_);
    workers_.erase(w->id);
    --active_;
    reap_.push_back(w->id);
  }
  wake();
}

// Each round makes one request from the first byte not yet received and ends in completion,
// another round or release. Returns true only for a complete segment.
bool SegRunner::fetch(const WorkerPtr& w, const SegPtr& seg, Attempt attempt,
                      std::unique_ptr<char[]>& buf) {
  size_t buffered = 0;
  while (!w->ctx.stopped()) {
    int64_t from, end;
    {
      std::unique_lock lock(mu_);
      if (seg->orphan || fatal_ || restart_) {
        releaseLocked(*seg);
        lock.unlock();
        attempt.close();
        return false;
      }
      if (seg->complete()) {
        seg->state = "done";
        seg->busy = false;
        lock.unlock();
        attempt.close();
        return true;
      }
      // Without ranges a new request starts at the beginning again, so the counters go back with
      // it. An attempt already open is exempt.
      if (resumable_ == -1 && !attempt && seg->recv > seg->start) {
        seg->recv = seg->pos = seg->start;
      }
      from = seg->recv;
      end = (resumable_ == -1 || size_ < 1) ? -1 : seg->end;
      // Once ranges are known to work, a request asks only for what a later split leaves
      // this segment, so that a split never throws away bytes the server has sent.
      bool bounded = !attempt && end > 0 && resumable_ == 1 && src_->endsRanges();
      if (bounded) end = askEnd(from, end);
      // acquireLocked reads this to place a split behind the open request; -1 means the request
      // has no such end.
      seg->asked = bounded ? end : -1;
      seg->state = "connecting";
    }
    if (!attempt) {
      auto a = openAttempt(w->ctx, from, end);
      if (!a) {
        std::unique_lock lock(mu_);
        if (a.error().code == code::canceled || w->ctx.stopped()) {
          releaseLocked(*seg);
          return false;
        }
        if (onOpenError(lock, w, seg, a.error())) continue;
        return false;
      }
      attempt = std::move(*a);
    }
    w->connected.store(true);
    {
      std::scoped_lock lock(mu_);
      everOK_ = true;
      softDenied_ = 0;
    }
    Check c = checkMeta(w, seg, from, attempt.meta);
    bool reopen = false;
    // The metadata alone did not decide, so the content is compared. After goOn the metadata is
    // checked again, because the comparison may have changed what the run trusts; otherwise the
    // segment is given back or its request reopened.
    while (c == Check::compare) {
      w->connected.store(false);
      Settle s = settleContent(w, seg, attempt);
      if (s == Settle::goOn) {
        w->connected.store(true);
        c = checkMeta(w, seg, from, attempt.meta);
        continue;
      }
      if (s == Settle::giveBack) {
        attempt.close();
        return false;
      }
      reopen = true;
      break;
    }
    if (reopen) {
      attempt.close();
      continue;
    }
    if (c == Check::giveBack) {
      w->connected.store(false);
      attempt.close();
      return false;
    }
    if (c == Check::resumeRefused) {
      w->connected.store(false);
      attempt.close();
      Error e = errf(code::proto, false, "the server ignored the resume request");
      // Marked like a refusal for too many connections, so onOpenError gives up this connection if
      // others are receiving and otherwise counts a failure.
      e.over = true;
      std::unique_lock lock(mu_);
      if (onOpenError(lock, w, seg, e)) continue;
      return false;
    }

    auto err = readBody(w, seg, attempt, buf, buffered);
    w->connected.store(false);
    attempt.close();
    // Written before the read error is judged, so bytes that arrived before a failure are kept and
    // the retry goes on behind them.
    if (buffered > 0) {
      if (auto we = flush(seg, buf.get(), buffered)) {
        std::scoped_lock lock(mu_);
        setFatalLocked(*we);
        releaseLocked(*seg);
        return false;
      }
    }
    // A body that ended without an error need not finish the segment, as its request may have
    // asked for less; the top of the loop decides.
    if (!err) continue;
    std::unique_lock lock(mu_);
    if (err->fatal) {
      setFatalLocked(*err);
      releaseLocked(*seg);
      return false;
    }
    if (err->code == code::canceled || w->ctx.stopped()) {
      releaseLocked(*seg);
      return false;
    }
    if (onReadError(lock, w, seg, *err)) continue;
    return false;
  }
  attempt.close();
  std::scoped_lock lock(mu_);
  releaseLocked(*seg);
  return false;
}

Result<Attempt> SegRunner::openAttempt(const Context& ctx, int64_t from, int64_t end) {
  Attempt a;
  a.ctx = ctx.child();
  auto timer = watch_->arm(a.ctx, connTO_);
  auto r = src_->open(a.ctx, from, end);
  bool fired = timer->fired.load();
  watch_->disarm(timer);
  if (!r) {
    a.ctx.cancel();
    if (ctx.stopped()) return std::unexpected(util::canceled());
    // Looked at again after disarm, since the timer may fire between the first look and the
    // disarming. A stop by the caller was ruled out above, so it is not reported as a time-out.
    if (!fired && !timer->fired.load()) return std::unexpected(asSrcErr(r.error()));
    return std::unexpected(errf(code::timeout, false, "the server did not answer in time"));
  }
  a.body = std::move(r->body);
  a.meta = std::move(r->meta);
  a.upTo = end > 0 ? end : -1;
  return a;
}

// Waits out a back-off with the segment marked as retrying; false (segment released) when the
// wait was interrupted. Called and returns with the lock held.
bool SegRunner::waitRetry(std::unique_lock<std::mutex>& lock, const WorkerPtr& w, const SegPtr& seg,
                          std::chrono::nanoseconds d) {
  seg->state = "retry";
  lock.unlock();
  bool passed = util::sleepCtx(w->ctx, d);
  lock.lock();
  if (!passed) {
    releaseLocked(*seg);
    return false;
  }
  return true;
}

// Called and returns with the lock held; true means try again. When it returns false the segment
// has been released.
bool SegRunner::onOpenError(std::unique_lock<std::mutex>& lock, const WorkerPtr& w,
                            const SegPtr& seg, const Error& e) {
  if (e.over && othersReceivingLocked(*w) && !w->gotData.load()) {
    // Lowers the limit to the connections that remain: with 5 active and 8 allowed it becomes 4.
    // It never drops below 1, and no failure is counted against the segment.
    if (active_ - 1 >= 1 && active_ - 1 < allowed_) allowed_ = active_ - 1;
    releaseLocked(*seg);
    return false;
  }
  // A server that has already answered gets four more tries before such a refusal ends the run;
  // fetch resets the count after each successful open.
  if (e.over && e.fatal && everOK_ && softDenied_ < 4) {
    ++softDenied_;
    return waitRetry(lock, w, seg, backoff(retryBase_, softDenied_, 0ms));
  }
  if (e.fatal) {
    setFatalLocked(e);
    releaseLocked(*seg);
    return false;
  }
  ++seg->fails;
  lastErr_ = e;
  if (seg->fails > maxRetries_) {
    // A dead segment is passed over by acquireLocked while the others go on; execute() then
    // reports lastErr_, because the file cannot become complete.
    seg->dead = true;
    releaseLocked(*seg);
    return false;
  }
  return waitRetry(lock, w, seg,
                   backoff(retryBase_, seg->fails,
                           std::chrono::duration_cast<std::chrono::milliseconds>(e.retryAfter)));
}

// Shares the failure count with onOpenError, so opens and reads together use up the segment's
// retries.
bool SegRunner::onReadError(std::unique_lock<std::mutex>& lock, const WorkerPtr& w,
                            const SegPtr& seg, const Error& e) {
  ++seg->fails;
  lastErr_ = e;
  if (seg->fails > maxRetries_) {
    seg->dead = true;
    releaseLocked(*seg);
    return false;
  }
  return waitRetry(lock, w, seg, backoff(retryBase_, seg->fails, 0ms));
}

}  // namespace segrun_detail

Result<std::shared_ptr<Runner>> newSegRunnerLocked(Manager& m, const std::shared_ptr<Item>& it,
                                                   std::shared_ptr<Source> src) {
  auto settings = m.settings();
  int64_t conns = it->d.maxConns;
  // The download's own limit comes first, then the settings. The idle time-out goes the other way
  // round: the options override the settings, which are raised to at least 1 s, and 45 s applies
  // without settings.
  if (conns < 1 && settings) conns = settings->maxConns;
  const Options& o = m.options();
  Clock::duration idle = o.idleTimeout > 0ms
                             ? Clock::duration(o.idleTimeout)
                             : Clock::duration(std::chrono::seconds(
                                   settings ? std::max<int64_t>(1, settings->idleTimeoutSec) : 45));
  auto r = std::make_shared<SegRunner>(m, it, std::move(src));
  r->init(conns, settings ? settings->maxRetries : 0, idle,
          o.connectTimeout > 0ms ? Clock::duration(o.connectTimeout) : Clock::duration(45s),
          o.retryBase > 0ms ? o.retryBase : 500ms);
  return std::shared_ptr<Runner>(std::move(r));
}

}  // namespace qlm::core
