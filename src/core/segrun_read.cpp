// The reading side of the segmented runner: the checks that every answer still belongs to the
// file the part file holds (validators and sampled content), the body reading into the worker's
// buffer through the speed limiters, the journal of written ranges, and the final step.
#include <algorithm>

#include <fmt/format.h>

#include "core/filename.h"
#include "core/segrun_runner.h"
#include "core/store.h"
#include "util/strings.h"

namespace qlm::core::segrun_detail {

// ---- Content checks ----------------------------------------------------------------------------

Check SegRunner::checkMeta(const WorkerPtr& w, const SegPtr& seg, int64_t from,
                           const OpenMeta& meta) {
  (void)w;
  // The checks run in order: size, then ETag, then date, and the lock is held throughout because
  // the result may change the validators, the trust state and the segment list that other workers
  // read.
  std::scoped_lock lock(mu_);
  auto changed = [&](std::string_view why) {
    setFatalLocked(errf(code::changed, true, "the file on the server has changed ({})", why));
    releaseLocked(*seg);
    return Check::giveBack;
  };
  // The body can be used at `from` either as an honoured range or as a whole file read from byte
  // 0. Only such an answer is compared with what is known of the file.
  if (meta.rangeOK || from == 0) {
    if (size_ > 0 && meta.total >= 0 && meta.total != size_) return changed("different size");
    bool agree = !etag_.empty() && !meta.etag.empty() && etag_ == meta.etag;
    // Equal ETags settle the matter. Otherwise two dates decide, so equal dates outweigh differing
    // ETags. Differing ETags without two dates prove nothing, since some servers vary them, and
    // only raise the doubt that settleContent resolves by comparing bytes.
    if (!agree) {
      if (!lastMod_.empty() && !meta.lastMod.empty()) {
        if (lastMod_ != meta.lastMod) return changed("different version");
      } else if (!etag_.empty() && !meta.etag.empty() && trust_ != kTrustVerified) {
        if (trust_ == kTrustNone) trust_ = kTrustPending;
      }
    }
    // A doubt raised by one worker holds for the whole run: later answers wait for the comparison
    // too, even when their own validators agree.
    if (trust_ == kTrustPending || trust_ == kTrustComparing) return Check::compare;
  }
  if (meta.rangeOK) {
    // The first answer that has a validator supplies the reference for later ones. After a content
    // comparison this must not happen, because it would bring back an ETag known to vary.
    if (trust_ != kTrustVerified) {
      if (etag_.empty()) etag_ = meta.etag;
      if (lastMod_.empty()) lastMod_ = meta.lastMod;
    }
    if (resumable_ == 0) resumable_ = 1;
    return Check::read;
  }
  // From here on the server has sent the whole file instead of a range. At offset 0 that body is
  // still the right one; at any other offset its bytes would land in the wrong place.
  if (from == 0) return Check::read;
  // Ranges have worked earlier in this run, so one refusal does not turn the download into a
  // single stream; the caller gets to handle it.
  if (resumable_ == 1) return Check::resumeRefused;
  resumable_ = -1;
  allowed_ = 1;
  SegPtr zero;
  // A worker already reading from byte 0 can carry on to the end of the file alone, which keeps
  // its bytes. Without one, the run has to start again.
  for (auto& s : segs_) {
    if (s != seg && s->start == 0 && s->busy && !s->orphan) zero = s;
  }
  if (zero) {
    for (auto& s : segs_) {
      if (s != zero) orphanLocked(*s);
    }
    // The surviving segment now covers the whole file, with -1 while the size is unknown. An
    // attached sink holds its own copy of the end, so it has to be told as well.
    zero->end = size_ > 0 ? size_ : -1;
    if (zero->live) (void)zero->live->cut(zero->end);
    segs_.assign(1, zero);
  } else {
    restart_ = true;
  }
  orphanLocked(*seg);
  releaseLocked(*seg);
  return Check::giveBack;
}

// Picks the segment with the longest stretch on disk and samples its first 16384 bytes, plus its
// last 16384 once it holds 49152. With start 0 and pos 100000 the samples begin at 0 and 83616. It
// counts `pos`, not `recv`, because the samples are read back from the file. The result is empty
// when no segment has `minimum` bytes.
std::vector<Sample> SegRunner::samplesLocked(int64_t minimum) const {
  const RSeg* best = nullptr;
  for (const auto& s : segs_) {
    if (s->orphan) continue;
    int64_t n = s->pos - s->start;
    if (n < minimum || n <= 0) continue;
    if (!best || n > best->pos - best->start) best = s.get();
  }
  if (!best) return {};
  int64_t n = best->pos - best->start;
  std::vector<Sample> out{{best->start, std::min(n, kSample)}};
  if (n >= 3 * kSample) out.push_back({best->pos - kSample, kSample});
  return out;
}

// Holds a worker whose answer raised a doubt until the run has decided. One worker does the
// comparison while the others poll every 100 ms. `goOn` keeps the open attempt, `reopen` means it
// was closed and a new request is needed, and `giveBack` means the segment has been released.
Settle SegRunner::settleContent(const WorkerPtr& w, const SegPtr& seg, Attempt& attempt) {
  auto t0 = Clock::now();
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (seg->orphan || fatal_ || restart_) {
        releaseLocked(*seg);
        return Settle::giveBack;
      }
      if (trust_ == kTrustNone || trust_ == kTrustVerified) return Settle::goOn;
      if (trust_ == kTrustPending) {
        bool other = othersConnectedLocked(*w);
        // While another connection may still deliver, the first six seconds hold out for a sample
        // of at least 2048 bytes; after that a single byte on disk is enough.
        int64_t minimum = other && Clock::now() - t0 <= 6s ? 2048 : 1;
        auto samples = samplesLocked(minimum);
        if (!samples.empty()) {
          // Claims the comparison before the lock is dropped, so that no second worker starts one.
          // The file and size are copied for the same reason: the network work below runs without
          // the lock.
          trust_ = kTrustComparing;
          auto file = file_;
          int64_t size = size_;
          lock.unlock();
          attempt.close();
          auto same = compareContent(w, file, size, samples);
          lock.lock();
          if (same && *same) {
            // The ETag is dropped for good, and `sampled_` makes journal() record that this
            // download is to be checked by content from now on.
            trust_ = kTrustVerified;
            sampled_ = true;
            etag_.clear();
            flushSoon_.store(false);
            std::string id = it_->d.id;
            lock.unlock();
            m_.logf(
                "{}: the server sends varying ETags; the content was compared instead and is "
                "the same",
                id);
            return Settle::reopen;
          }
          if (same) {
            setFatalLocked(errf(code::changed, true,
                                "the file on the server has changed (the downloaded part no "
                                "longer matches)"));
            flushSoon_.store(false);
            releaseLocked(*seg);
            return Settle::giveBack;
          }
          // The comparison gave no verdict, so the doubt is put back for this or another worker to
          // try again. Left at comparing, the waiting workers would poll without end.
          trust_ = kTrustPending;
          const Error& e = same.error();
          if (e.code != code::canceled && !w->ctx.stopped()) {
            return onOpenError(lock, w, seg, e) ? Settle::reopen : Settle::giveBack;
          }
          releaseLocked(*seg);
          return Settle::giveBack;
        }
        // Nothing is on disk and nobody else is connected, so there is nothing to contradict this
        // answer: its validators become the new reference.
        if (!other) {
          etag_ = attempt.meta.etag;
          lastMod_ = attempt.meta.lastMod;
          trust_ = kTrustNone;
          flushSoon_.store(false);
          return Settle::goOn;
        }
        // Others are connected but too little is on disk to sample. This makes them write out what
        // they hold early, so that a later round finds something to compare.
        flushSoon_.store(true);
      }
    }
    if (!util::sleepCtx(w->ctx, 100ms)) {
      std::scoped_lock lock(mu_);
      releaseLocked(*seg);
      return Settle::giveBack;
    }
  }
}

// Fetches each sample range again and compares it with the part file. True means all match, false
// means the file differs, and an error means that no verdict was possible. It takes no runner
// lock, so the caller passes in copies of the file and size.
Result<bool> SegRunner::compareContent(const WorkerPtr& w, const std::shared_ptr<plat::File>& file,
                                       int64_t size, const std::vector<Sample>& samples) {
  if (!file) return std::unexpected(util::canceled());
  std::string mine, theirs;
  for (const auto& s : samples) {
    mine.assign(static_cast<size_t>(s.len), '\0');
    size_t have = 0;
    while (have < mine.size()) {
      auto n =
          file->read_at(s.off + static_cast<int64_t>(have), mine.data() + have, mine.size() - have);
      if (!n) return std::unexpected(diskErr("cannot read the file", n.error()));
      if (*n == 0) break;
      have += *n;
    }
    // A short read leaves `mine` shorter than the sample, which then counts as a difference.
    mine.resize(have);
    auto a = openAttempt(w->ctx, s.off, s.off + s.len);
    if (!a) return std::unexpected(a.error());
    if (a->meta.total >= 0 && size > 0 && a->meta.total != size) {
      a->close();
      return false;
    }
    // A whole-file answer still serves a sample at offset 0, because its first bytes are the ones
    // wanted. For a later sample it is useless.
    if (!a->meta.rangeOK && s.off != 0) {
      a->close();
      return std::unexpected(errf(code::proto, false, "the server ignored the resume request"));
    }
    theirs.assign(static_cast<size_t>(s.len), '\0');
    size_t got = 0;
    auto timer = watch_->arm(a->ctx, idle_);
    std::optional<Error> failure;
    bool early = false;
    while (got < theirs.size()) {
      auto n = a->body->read(theirs.data() + got, theirs.size() - got);
      if (!n) {
        failure = n.error();
        break;
      }
      if (*n == 0) {
        early = true;
        break;
      }
      timer->restart(idle_);
      got += *n;
    }
    bool fired = timer->fired.load();
    watch_->disarm(timer);
    a->close();
    if (failure || early) {
      // The order matters: a stop and an idle time-out both cancel the context and surface as a
      // failed read, so the cause is looked up before the read error itself is reported.
      if (w->ctx.stopped()) return std::unexpected(util::canceled());
      if (fired) return std::unexpected(idleErr(idle_));
      if (early) return std::unexpected(netErr("the connection ended early"));
      return std::unexpected(readFailure(*failure));
    }
    if (mine != theirs) return false;
  }
  return true;
}

// ---- Body reading ------------------------------------------------------------------------------

size_t SegRunner::chunkLimit(size_t n) const {
  // The lower of the item's and the manager's rate applies, with 0 meaning no limit. A read then
  // takes at most an eighth of that rate, or 2048 below 16384, so that waits stay short and even:
  // item 0 and manager 800000 give 100000.
  int64_t r = it_->limiter.Rate();
  int64_t g = m_.limiter().Rate();
  if (g > 0 && (r == 0 || r > g)) r = g;
  if (r < 1) return n;
  size_t d = r < 16384 ? 2048 : static_cast<size_t>(r / 8);
  return std::min(n, d);
}

// Writes the buffered bytes at the segment's `pos` and empties the buffer whatever the outcome.
// Bytes of an orphaned segment are dropped, since that range now belongs to someone else.
std::optional<Error> SegRunner::flush(const SegPtr& seg, const char* buf, size_t& buffered) {
  if (buffered == 0) return std::nullopt;
  int64_t pos;
  std::shared_ptr<plat::File> file;
  {
    std::scoped_lock lock(mu_);
    pos = seg->pos;
    file = file_;
    if (seg->orphan || !file) {
      buffered = 0;
      return std::nullopt;
    }
  }
  Result<> r;
  {
    // One writer at a time: the system serialises writes to one file anyway, and workers that
    // meet inside it spin on the file's lock, which costs more CPU than the writes themselves.
    std::scoped_lock wl(writeMu_);
    r = file->write_all_at(pos, std::string_view(buf, buffered));
  }
  int64_t n = static_cast<int64_t>(buffered);
  buffered = 0;
  if (!r) return diskErr("cannot write the file", r.error());
  std::scoped_lock lock(mu_);
  // `pos` moves only after the write has succeeded, so the journal never lists bytes that are not
  // in the file.
  seg->pos = pos + n;
  return std::nullopt;
}

bool SegRunner::limited() const { return it_->limiter.Rate() > 0 || m_.limiter().Rate() > 0; }

// Without a speed limit the body goes into the file on the transport's thread as it arrives,
// and this worker wakes only now and then to carry the segment's counters and to write what
// waited too long. Gives the outcome of the body, or none when a limit came into force: the
// caller then reads the rest itself, through the limiters.
std::optional<std::optional<Error>> SegRunner::receiveDirect(const WorkerPtr& w, const SegPtr& seg,
                                                             Attempt& attempt) {
  std::shared_ptr<plat::File> file;
  int64_t at, end;
  {
    std::scoped_lock lock(mu_);
    if (seg->orphan || !file_) return std::optional<Error>(util::canceled());
    file = file_;
    // readBody comes here only with an empty buffer, so no received byte below this offset is
    // still waiting to be written.
    at = seg->recv;
    end = seg->limitFor(attempt.upTo);
  }
  SegSink sink(file, writeMu_, at, end, gatherBuf_);
  {
    std::scoped_lock lock(mu_);
    // A split may have moved the end after it was read above, when there was no `live` sink to
    // tell. Checking again under the lock that publishes the sink closes that gap.
    if (seg->limitFor(attempt.upTo) != end) (void)sink.cut(seg->limitFor(attempt.upTo));
    seg->live = &sink;
  }
  // A body that cannot deliver into a sink also gives none, and readBody then reads it in the
  // ordinary way.
  if (!attempt.body->attach(&sink)) {
    std::scoped_lock lock(mu_);
    seg->live = nullptr;
    return std::nullopt;
  }
  int64_t seenClaimed = at, seenWritten = at;
  // Carries the sink's counters into the segment; false when the segment went elsewhere.
  auto carry = [&](const SegSink::Counts& c) {
    std::scoped_lock lock(mu_);
    if (seg->orphan) return false;
    // The sink counts in absolute offsets while `got` is a running sum, so only the growth since
    // the last look is added.
    int64_t e = c.claimed - seenClaimed;
    seenClaimed = c.claimed;
    seg->recv = c.claimed;
    seg->got += e;
    if (c.written > seenWritten) {
      seenWritten = c.written;
      seg->pos = c.written;
    }
    if (seg->recv > seg->furthest) {
      seg->furthest = seg->recv;
      seg->fails = 0;
    }
    if (e > 0) {
      seg->state = "receiving";
      w->gotData.store(true);
      progressed_.store(true);
    }
    return true;
  };
  // Leaves the direct path with the sink detached and everything it took on disk.
  auto leave = [&]() -> std::optional<Error> {
    // Detaching comes first so that no delivery can follow the last flush and the counts are
    // final. `live` is cleared only after they are carried over; otherwise a snapshot in between
    // would see an old `pos`.
    attempt.body->detach();
    sink.flush(true);
    auto c = sink.counts();
    bool mine = carry(c);
    std::scoped_lock lock(mu_);
    seg->live = nullptr;
    if (!mine) return util::canceled();
    if (c.err) return diskErr("cannot write the file", *c.err);
    return std::nullopt;
  };
  for (;;) {
    auto now = Clock::now();
    auto c0 = sink.counts();
    auto idleAt = c0.lastByte + idle_;
    // Wakes at the latest when the idle time would run out, so a time-out is noticed without
    // waiting for the next regular wake-up.
    auto r = attempt.body->await(std::min(now + kWakeEvery, idleAt));
    sink.flush(flushSoon_.load());
    auto c = sink.counts();
    if (!carry(c)) {
      (void)leave();
      return std::optional<Error>(util::canceled());
    }
    if (c.err || c.full) {
      if (auto e = leave()) return std::optional<Error>(*e);
      return std::optional<Error>();
    }
    if (!r) {
      if (auto e = leave()) return std::optional<Error>(*e);
      if (w->ctx.stopped()) return std::optional<Error>(util::canceled());
      return std::optional<Error>(readFailure(r.error()));
    }
    if (*r) {
      // The end of the body.
      if (auto e = leave()) return std::optional<Error>(*e);
      std::scoped_lock lock(mu_);
      // With an unknown length, the end of the body is what defines the size of the segment and of
      // the file.
      if (seg->end == -1) {
        seg->end = seg->recv;
        size_ = seg->recv;
        return std::optional<Error>();
      }
      if (seg->recv < seg->limitFor(attempt.upTo)) {
        return std::optional<Error>(netErr("the connection ended early"));
      }
      return std::optional<Error>();
    }
    if (w->ctx.stopped() || attempt.ctx.stopped()) {
      (void)leave();
      return std::optional<Error>(util::canceled());
    }
    if (Clock::now() >= c.lastByte + idle_) {
      (void)leave();
      return std::optional<Error>(idleErr(idle_));
    }
    // A limit was switched on during the transfer. All bytes taken are on disk by now, so readBody
    // can continue on the same stream with an empty buffer.
    if (limited()) {
      if (auto e = leave()) return std::optional<Error>(*e);
      return std::nullopt;
    }
  }
}

std::optional<Error> SegRunner::readBody(const WorkerPtr& w, const SegPtr& seg, Attempt& attempt,
                                         std::unique_ptr<char[]>& buf, size_t& buffered) {
  // Bytes still in the buffer come before whatever a sink would take, so the direct path is open
  // only when there are none.
  if (buffered == 0 && !limited()) {
    if (auto out = receiveDirect(w, seg, attempt)) return *out;
  }
  if (!buf) buf = readBufPool().take(readBuf_);
  auto timer = watch_->arm(attempt.ctx, idle_);
  struct Disarm {
    Watchdog& wd;
    std::shared_ptr<Timer> t;
    ~Disarm() { wd.disarm(t); }
  } disarm{*watch_, timer};
  // When the oldest buffered byte arrived: a slow connection writes what it holds after a
  // while, so that its bytes reach the journal and survive a crash.
  Clock::time_point heldSince = Clock::now();
  for (;;) {
    size_t want = chunkLimit(readBuf_ - buffered);
    // Into an empty buffer the stream may hand over its own queue instead of copying it; such
    // a buffer goes to the file at once unless it holds little, so its bytes are not copied
    // again.
    const char* before = buf.get();
    auto got = buffered == 0 ? attempt.body->exchange(buf, readBuf_, want)
                             : attempt.body->read(buf.get() + buffered, want);
    bool handed = buf.get() != before;
    if (!got) {
      if (w->ctx.stopped()) return util::canceled();
      if (timer->fired.load()) return idleErr(idle_);
      return readFailure(got.error());
    }
    size_t d = *got;
    // Bytes not yet written stay in `buf`, with their count in `buffered`, for the caller to deal
    // with.
    if (d == 0) {
      // The end of the body.
      std::scoped_lock lock(mu_);
      if (seg->orphan) return util::canceled();
      if (seg->end == -1) {
        seg->end = seg->recv;
        size_ = seg->recv;
        return std::nullopt;
      }
      if (seg->recv < seg->limitFor(attempt.upTo)) return netErr("the connection ended early");
      return std::nullopt;
    }
    auto now = Clock::now();
    timer->due.store((now + idle_).time_since_epoch().count(), std::memory_order_relaxed);
    if (buffered == 0) heldSince = now;
    int64_t e = static_cast<int64_t>(d);
    bool segDone;
    {
      std::scoped_lock lock(mu_);
      if (seg->orphan) return util::canceled();
      // The end is read anew for each piece because a split may have moved it. Surplus bytes are
      // cut off: with `recv` 1000, a limit of 1500 and 800 bytes read, 500 are kept and the
      // segment is done.
      int64_t lim = seg->limitFor(attempt.upTo);
      if (lim >= 0) e = std::max<int64_t>(0, std::min(e, lim - seg->recv));
      seg->recv += e;
      seg->got += e;
      if (seg->recv > seg->furthest) {
        seg->furthest = seg->recv;
        seg->fails = 0;
      }
      seg->state = "receiving";
      segDone = lim >= 0 && seg->recv >= lim;
    }
    if (e > 0) {
      w->gotData.store(true);
      progressed_.store(true);
    }
    buffered += static_cast<size_t>(e);
    // Writes when the buffer is full, the segment is done, a handed-over buffer is at least a
    // quarter full, a comparison needs data on disk, or the oldest byte has waited a second.
    if (buffered == readBuf_ || segDone || (handed && buffered >= readBuf_ / 4) ||
        (buffered >= 2048 && flushSoon_.load()) ||
        (buffered > 0 && now - heldSince >= kHoldAtMost)) {
      if (auto fe = flush(seg, buf.get(), buffered)) return fe;
    }
    if (segDone) return std::nullopt;
    if (e > 0) {
      // A wait for the speed limit is not the connection stalling: many connections that share
      // a low limit may each wait longer than the idle time.
      timer->stop();
      if (!it_->limiter.Wait(w->ctx, e) || !m_.limiter().Wait(w->ctx, e)) {
        return util::canceled();
      }
      timer->restart(idle_);
    }
  }
}

// ---- Journal and the final step ----------------------------------------------------------------

std::vector<Segment> SegRunner::snapshotLocked() const {
  std::vector<Segment> out;
  for (const auto& s : segs_) {
    // A segment written as it arrives has more on disk than its worker has carried over yet.
    int64_t pos = s->live ? std::max(s->pos, s->live->written()) : s->pos;
    bool onDisk = s->end >= 0 && pos == s->end;
    // Finished neighbours are merged to keep the journal short: 0-100 and 100-200, both complete,
    // become one entry 0-200, while a following 200-300 written up to 250 stays separate.
    if (onDisk && !out.empty() && out.back().e == s->start && out.back().e == out.back().p) {
      out.back().e = s->end;
      out.back().p = s->end;
      continue;
    }
    out.push_back(Segment{s->start, s->end, pos});
  }
  return out;
}

bool SegRunner::journal() {
  std::vector<Segment> snap;
  std::shared_ptr<plat::File> file;
  int64_t size;
  int resumable;
  bool sampled;
  {
    std::scoped_lock lock(mu_);
    if (!file_ || segs_.empty()) return false;
    snap = snapshotLocked();
    file = file_;
    size = size_;
    resumable = resumable_;
    sampled = sampled_;
  }
  // The snapshot is taken before the sync, so every range in it was written by then and is durable
  // before it is recorded. Bytes written in between are merely left out until the next journal.
  if (!file->sync()) return false;
  std::scoped_lock lock(m_.mu);
  // The item may have been given another runner meanwhile, whose records must not be overwritten
  // with these.
  if (it_->run.get() != this) return false;
  Download& d = it_->d;
  d.segments = std::move(snap);
  if (size >= 0) d.size = size;
  d.resumable = resumable;
  if (sampled) {
    d.etag.clear();
    d.sampleCheck = true;
  }
  return true;
}

std::optional<Error> SegRunner::finalize() {
  std::shared_ptr<plat::File> file;
  {
    std::scoped_lock lock(mu_);
    // Taking the file out under the lock makes journal() and flush() find none from here on, so
    // neither uses it once it is closed.
    file = std::move(file_);
  }
  if (file) {
    if (auto r = file->sync(); !r) return diskErr("cannot save the file", r.error());
    if (auto r = file->close(); !r) return diskErr("cannot save the file", r.error());
  }
  Download d = m_.copyOf(*it_);
  const std::string& part = d.partPath;
  // A file that is too short fails, while surplus bytes at the end are cut off before the checksum
  // is computed. A negative length passes both tests.
  if (d.size >= 0) {
    int64_t len = fileSize(part);
    if (len >= 0 && len < d.size) {
      return errf(code::disk, true, "the file on disk is shorter than expected");
    }
    if (len > d.size) {
      if (auto f = plat::File::open(part, plat::OpenMode::ReadWrite, 0644)) {
        (void)f->set_length(d.size);
        (void)f->close();
      }
    }
  }
  if (d.checksum && !util::trim_view(d.checksum->expected).empty()) {
    m_.setStatus(*it_, status::finishing);
    auto digest = hashFile(ctx_, part, d.checksum->algo);
    if (!digest) {
      if (ctx_.stopped()) return util::canceled();
      return diskErr("cannot verify the file", digest.error());
    }
    bool good = util::equal_fold(*digest, util::trim_view(d.checksum->expected));
    // The digest and verdict are stored before a mismatch is returned, so the item shows what was
    // found in either case.
    m_.update(*it_, [&](Item& it) {
      if (it.d.checksum) {
        it.d.checksum->actual = *digest;
        it.d.checksum->ok = good;
      }
    });
    if (!good) {
      return errf(code::checksum, true, "checksum mismatch: expected {}, got {}",
                  d.checksum->expected, *digest);
    }
  }
  std::string finalPath;
  // The unique name is chosen and stored in the item in one update, and the rename then uses
  // exactly that name.
  m_.update(*it_, [&](Item& it) {
    it.d.fileName = m_.uniqueNameLocked(it.d.dir, it.d.fileName, it.d.id);
    finalPath = joinPath(it.d.dir, it.d.fileName);
  });
  if (auto r = renameRetry(part, finalPath); !r) {
    return diskErr("cannot move the finished file into place", r.error());
  }
  auto settings = m_.settings();
  // Setting the server's time is optional: a date that cannot be parsed is skipped and a failure
  // stays in `ec`, so neither fails a download that is already in place.
  if (settings && settings->serverTime && !d.lastMod.empty()) {
    if (auto t = parseHTTPDate(d.lastMod)) {
      std::error_code ec;
      auto ft = std::chrono::file_clock::from_sys(*t);
      fs::last_write_time(util::to_path(finalPath), ft, ec);
    }
  }
  return std::nullopt;
}

}  // namespace qlm::core::segrun_detail
