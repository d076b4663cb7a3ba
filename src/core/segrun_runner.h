// The inside of the segmented runner, shared by its two files: segrun.cpp (start, supervisor,
// workers) and segrun_read.cpp (content checks, body reading, journal, final step). Nothing
// outside the engine includes it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/httpsrc.h"
#include "core/manager.h"
#include "core/segrun.h"
#include "plat/plat.h"
#include "util/context.h"

namespace qlm::core::segrun_detail {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using util::Context;
using util::Error;

constexpr size_t kReadBuf = 512 * 1024;
constexpr int64_t kMinSplit = 1024 * 1024;
constexpr int64_t kSplitAlign = 4096;
// A request asks for half of what its segment has left, and no less than this, so that a later
// split, which takes the second half of what is left, lands past the request's end.
constexpr int64_t kMinAsk = 4 * 1024 * 1024;

inline int64_t alignUp(int64_t at) { return (at + kSplitAlign - 1) / kSplitAlign * kSplitAlign; }

// The end of the next request of a segment that has the bytes from `from` to `end` left.
inline int64_t askEnd(int64_t from, int64_t end) {
  if (end - from <= 2 * kMinAsk) return end;
  return std::min(end, std::max(alignUp(from + (end - from) / 2), from + kMinAsk));
}
constexpr int64_t kSample = 16384;
constexpr auto kHoldAtMost = 1s;  // received bytes wait at most this long in a buffer

// ---- Read buffers ------------------------------------------------------------------------------

// Process-wide pool of read buffers by size, reused across workers and downloads.
class BufferPool {
 public:
  std::unique_ptr<char[]> take(size_t size) {
    std::scoped_lock lock(mu_);
    auto& f = free_[size];
    // Not zeroed: a buffer's pages cost memory only once bytes arrive in them.
    if (f.empty()) return std::unique_ptr<char[]>(new char[size]);
    auto b = std::move(f.back());
    f.pop_back();
    return b;
  }
  void give(std::unique_ptr<char[]> b, size_t size) {
    std::scoped_lock lock(mu_);
    auto& f = free_[size];
    if (f.size() < 128) f.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::map<size_t, std::vector<std::unique_ptr<char[]>>> free_;  // guarded by mu_
};

inline BufferPool& readBufPool() {
  static BufferPool pool;
  return pool;
}

// The read buffer of a worker that reads its body itself (under a speed limit) in a run with
// this many connections. Up to 16 connections it has its full size: smaller ones cost CPU per
// byte (more reads, writes and wake-ups). Beyond, the run's read buffers together stay within
// a few MiB, so that memory does not grow with the count.
constexpr int64_t kFullBufConns = 16;
constexpr size_t kReadBufBudget = 4 << 20;

inline size_t readBufFor(int64_t conns) {
  size_t b = kReadBuf;
  if (conns <= kFullBufConns) return b;
  while (b > 128 * 1024 && b * static_cast<size_t>(conns) > kReadBufBudget) b /= 2;
  return b;
}
// A connection's receive buffer, the one buffer it holds while its body is written as it
// arrives; half the size beyond 16 connections keeps 32 of them within about 4 MiB.
inline size_t recvBufFor(int64_t conns) { return conns <= kFullBufConns ? 512 * 1024 : 256 * 1024; }

// ---- Writing as bytes arrive -------------------------------------------------------------------

// Deliveries smaller than kWriteDirect are gathered into one write of up to a gather buffer
// (gatherFor); larger ones are written as they come, which saves the copy.
constexpr size_t kWriteDirect = 64 * 1024;
inline size_t gatherFor(int64_t conns) { return conns <= kFullBufConns ? 128 * 1024 : 64 * 1024; }
// A worker wakes for its segment's counters after this many bytes, or after kWakeEvery.
constexpr int64_t kWakeBytes = 1 << 20;
constexpr auto kWakeEvery = 250ms;

// One segment of the part file, written by the transport's thread as the body arrives (see
// BodySink). It takes bytes only up to the segment's end, which a split may move nearer while
// bytes flow: a delivery claims its bytes before it writes them, and a split and a claim agree
// under the counters' lock, so nothing is ever written past an end a split has set. Bytes
// count as on disk (`written`) only once written.
//
// Two locks: mu_ guards the counters and is held only briefly, so that the worker reading them
// never waits for a write; io_ guards the gathered bytes and is held across writes, by the
// transport's thread in take and by the worker when it writes what waited too long.
class SegSink final : public BodySink {
 public:
  SegSink(std::shared_ptr<plat::File> file, std::mutex& writeMu, int64_t at, int64_t end,
          size_t gatherCap)
      : file_(std::move(file)),
        writeMu_(writeMu),
        gatherCap_(gatherCap),
        claimed_(at),
        written_(at),
        end_(end) {}
  ~SegSink() override {
    if (gather_) readBufPool().give(std::move(gather_), gatherCap_);
  }

  Take take(const char* data, size_t n) override {
    std::scoped_lock io(io_);
    auto now = Clock::now();
    size_t k = n;
    int64_t at;
    bool full, wake = false;
    {
      std::scoped_lock lock(mu_);
      if (halted_ || err_ || full_) {
        halted_ = true;
        return Take::stop;
      }
      if (end_ >= 0) {
        k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), end_ - claimed_));
      }
      at = claimed_;
      claimed_ += static_cast<int64_t>(k);
      // Taken counts as soon as claimed: the worker that sees it full first detaches, which
      // waits for this delivery, and then writes what is gathered.
      full_ = full = end_ >= 0 && claimed_ >= end_;
      unseen_ += static_cast<int64_t>(k);
      lastByte_ = now;
      if (unseen_ >= kWakeBytes) {
        unseen_ = 0;
        wake = true;
      }
    }
    bool ok = true;
    if (glen_ > 0 && (glen_ + k > gatherCap_ || k >= kWriteDirect)) ok = writeGather();
    if (ok && k >= kWriteDirect) {
      ok = writeAt(at, data, k);
    } else if (ok && k > 0) {
      if (!gather_) gather_ = readBufPool().take(gatherCap_);
      if (glen_ == 0) {
        gatherAt_ = at;
        heldSince_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
      }
      std::memcpy(gather_.get() + glen_, data, k);
      glen_ += k;
    }
    if (ok && (full || glen_ == gatherCap_ || (glen_ > 0 && heldFor(now) >= kHoldAtMost))) {
      ok = writeGather();
    }
    if (!ok) return Take::stop;
    return full || wake ? Take::wake : Take::more;
  }

  struct Counts {
    int64_t claimed = 0;  // the offset after the last byte taken
    int64_t written = 0;  // the offset after the last byte on disk
    bool full = false;    // every byte up to the end is taken
    Clock::time_point lastByte;
    std::optional<Error> err;  // a failed write
  };
  Counts counts() {
    std::scoped_lock lock(mu_);
    unseen_ = 0;
    return {claimed_, written_, full_, lastByte_, err_};
  }

  int64_t claimed() {
    std::scoped_lock lock(mu_);
    return claimed_;
  }
  int64_t written() {
    std::scoped_lock lock(mu_);
    return written_;
  }

  // Writes what is gathered when `force`, or when it has waited long enough.
  void flush(bool force) {
    auto now = Clock::now();
    if (!force && heldFor(now) < kHoldAtMost / 2) return;
    std::scoped_lock io(io_);
    if (glen_ > 0 && (force || heldFor(now) >= kHoldAtMost / 2)) writeGather();
  }

  // Moves the end to `end` (-1: none) unless bytes at or past it are taken already.
  bool cut(int64_t end) {
    std::scoped_lock lock(mu_);
    if (end >= 0 && claimed_ >= end) return false;
    end_ = end;
    return true;
  }

  // Takes nothing more, and writes nothing more: the segment is no longer this worker's.
  void halt() {
    std::scoped_lock lock(mu_);
    halted_ = true;
  }

 private:
  // How long the oldest gathered byte has waited (zero when none has).
  Clock::duration heldFor(Clock::time_point now) const {
    auto since = heldSince_.load(std::memory_order_relaxed);
    if (since == 0) return Clock::duration::zero();
    return now - Clock::time_point(Clock::duration(since));
  }

  // With io_ held; false when the write failed.
  bool writeAt(int64_t at, const char* data, size_t n) {
    Result<> r;
    {
      // One writer per file at a time: two meeting inside the system's write spin on the
      // file's lock, which costs more than the writes.
      std::scoped_lock wl(writeMu_);
      r = file_->write_all_at(at, std::string_view(data, n));
    }
    std::scoped_lock lock(mu_);
    if (!r) {
      if (!err_) err_ = r.error();
      return false;
    }
    written_ = std::max(written_, at + static_cast<int64_t>(n));
    return true;
  }
  // With io_ held; false when the write failed.
  bool writeGather() {
    if (glen_ == 0) return true;
    bool skip;
    {
      std::scoped_lock lock(mu_);
      skip = halted_ || err_.has_value();
    }
    bool ok = skip || writeAt(gatherAt_, gather_.get(), glen_);
    glen_ = 0;
    heldSince_.store(0, std::memory_order_relaxed);
    return ok;
  }

  std::shared_ptr<plat::File> file_;
  std::mutex& writeMu_;
  const size_t gatherCap_;

  std::mutex io_;  // guards the gathered bytes below
  std::unique_ptr<char[]> gather_;
  size_t glen_ = 0;
  int64_t gatherAt_ = 0;                  // where the gathered bytes go
  std::atomic<Clock::rep> heldSince_{0};  // when the oldest gathered byte came; 0: none

  std::mutex mu_;  // guards the counters below
  int64_t claimed_;
  int64_t written_;
  int64_t end_;
  int64_t unseen_ = 0;  // bytes taken since the worker last looked
  Clock::time_point lastByte_ = Clock::now();
  bool full_ = false;
  bool halted_ = false;
  std::optional<Error> err_;
};

// ---- Timers ------------------------------------------------------------------------------------

// A deadline that, when passed, marks itself fired and cancels a context. Restarting it is one
// atomic store, cheap enough for every read of a body.
struct Timer {
  std::atomic<int64_t> due{0};  // steady-clock nanoseconds; 0: stopped
  std::atomic<bool> fired{false};
  Context ctx;

  void restart(Clock::duration d) {
    due.store((Clock::now() + d).time_since_epoch().count(), std::memory_order_relaxed);
  }
  void stop() { due.store(0, std::memory_order_relaxed); }
};

// The timers of one run, watched by one thread of the run. Its end is a flag under its lock,
// not the thread's stop token: a wait on a token adds a stop callback, whose removal can hang
// in the Windows build's C++ library when the stop comes at that moment (see util/context.h).
class Watchdog {
 public:
  Watchdog() {
    thread_ = std::jthread([this] { loop(); });
  }
  ~Watchdog() {
    {
      std::scoped_lock lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }
  std::shared_ptr<Timer> arm(const Context& ctx, Clock::duration d) {
    auto t = std::make_shared<Timer>();
    t->ctx = ctx;
    t->restart(d);
    std::scoped_lock lock(mu_);
    timers_.push_back(t);
    return t;
  }
  void disarm(const std::shared_ptr<Timer>& t) {
    if (!t) return;
    t->stop();
    std::scoped_lock lock(mu_);
    std::erase(timers_, t);
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      cv_.wait_for(lock, 20ms, [&] { return stop_; });
      int64_t now = Clock::now().time_since_epoch().count();
      for (auto& t : timers_) {
        int64_t due = t->due.load(std::memory_order_relaxed);
        if (due != 0 && now >= due && !t->fired.exchange(true)) t->ctx.cancel();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Timer>> timers_;  // guarded by mu_
  bool stop_ = false;                           // guarded by mu_
  std::jthread thread_;
};

inline Error netErr(std::string msg) { return errf(code::network, false, "{}", msg); }

// A read failure as a non-fatal transfer error.
inline Error readFailure(const Error& e) {
  Error c = asSrcErr(e);
  if (c.code == code::canceled) return netErr("the connection was interrupted");
  c.fatal = false;
  return c;
}

inline Error idleErr(Clock::duration idle) {
  return errf(code::timeout, false, "no data received for {} seconds",
              std::chrono::duration_cast<std::chrono::seconds>(idle).count());
}

inline std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/' || dir.back() == '\\') return dir + name;
  return dir + static_cast<char>(fs::path::preferred_separator) + name;
}

// The resumability that the first answer teaches.
inline int ruleR(const OpenMeta& m) {
  if (m.encoded || m.total < 1) return -1;
  if (m.rangeOK) return 1;
  if (m.acceptRange) return 0;
  return -1;
}

struct RSeg {
  int64_t start = 0;
  int64_t end = -1;
  int64_t recv = 0;
  int64_t pos = 0;
  bool busy = false;
  bool dead = false;
  bool orphan = false;
  std::string state;
  Clock::time_point began;
  int64_t got = 0;
  int fails = 0;
  // The furthest offset this segment has received in the run: a retry that starts again from
  // the first byte makes progress only past it.
  int64_t furthest = 0;
  // The sink its worker has attached, which holds the true received position meanwhile.
  SegSink* live = nullptr;
  // Where its worker's open request ends (-1: at the segment's end). A split never cuts before
  // it, so the server is never asked for bytes that would be thrown away.
  int64_t asked = -1;

  bool complete() const { return end >= 0 && recv >= end; }
  // Where the bytes of a request that asked up to `upTo` stop.
  int64_t limitFor(int64_t upTo) const { return upTo > 0 && (end < 0 || upTo < end) ? upTo : end; }
};
using SegPtr = std::shared_ptr<RSeg>;

struct Worker {
  int64_t id = 0;
  Context ctx;
  std::atomic<bool> gotData{false};
  std::atomic<bool> connected{false};
};
using WorkerPtr = std::shared_ptr<Worker>;

struct Attempt {
  std::unique_ptr<BodyStream> body;
  OpenMeta meta;
  int64_t upTo = -1;  // the end of the bytes asked for (-1: to the end of the file)
  Context ctx;        // of this one request; cancelled on close
  void close() {
    if (!body) return;  // nothing open (a moved-from attempt has no context either)
    (void)body->close();
    body.reset();
    ctx.cancel();
  }
  explicit operator bool() const { return body != nullptr; }
};

enum class Check { read, compare, giveBack, resumeRefused };
enum class Settle { goOn, reopen, giveBack };

constexpr int kTrustNone = 0, kTrustPending = 1, kTrustComparing = 2, kTrustVerified = 3;

struct Sample {
  int64_t off = 0;
  int64_t len = 0;
};

class SegRunner final : public Runner {
 public:
  SegRunner(Manager& m, std::shared_ptr<Item> it, std::shared_ptr<Source> src)
      : m_(m), it_(std::move(it)), src_(std::move(src)), ctx_(m.context().child()) {}

  void init(int64_t allowed, int64_t maxRetries, Clock::duration idle, Clock::duration connTO,
            std::chrono::milliseconds retryBase) {
    allowed_ = std::max<int64_t>(1, allowed);
    readBuf_ = readBufFor(allowed_);
    gatherBuf_ = gatherFor(allowed_);
    if (auto* h = dynamic_cast<HttpSource*>(src_.get())) h->setReceiveBuffer(recvBufFor(allowed_));
    maxRetries_ = maxRetries;
    idle_ = idle;
    connTO_ = connTO;
    retryBase_ = retryBase;
  }

  int64_t connCount() override {
    std::scoped_lock lock(mu_);
    return active_;
  }

  std::vector<SegView> detail() override {
    std::scoped_lock lock(mu_);
    std::vector<SegView> out;
    out.reserve(segs_.size());
    for (const auto& s : segs_) {
      SegView v;
      v.start = s->start;
      v.end = s->end;
      v.recv = s->recv;
      v.busy = s->busy;
      if (s->complete()) {
        v.state = "done";
      } else if (!s->busy) {
        v.state = "waiting";
      } else {
        v.state = s->state;
      }
      out.push_back(std::move(v));
    }
    return out;
  }

  util::Done doneChan() override { return done_; }

  std::pair<int64_t, int64_t> progress() override {
    std::scoped_lock lock(mu_);
    int64_t got = 0;
    for (const auto& s : segs_) got += s->recv - s->start;
    return {got, size_};
  }

  bool journal() override;
  void run() override;
  void stop() override { ctx_.cancel(); }

 private:
  struct Outcome {
    bool ok = false;
    std::optional<Error> err;
    std::string nextKind;
  };

  Outcome execute();
  Result<Attempt> probe();
  Result<bool> isPlaylist(Attempt& a, const std::string& address);
  std::optional<Error> prepareFresh(const OpenMeta& meta);
  bool prepareResume(const Download& d);

  void loop();
  void spawnLocked();
  void startWorkerLocked(SegPtr seg, Attempt attempt);
  SegPtr acquireLocked();
  void work(const WorkerPtr& w, SegPtr seg, Attempt attempt);
  bool fetch(const WorkerPtr& w, const SegPtr& seg, Attempt attempt, std::unique_ptr<char[]>& buf);
  Result<Attempt> openAttempt(const Context& ctx, int64_t from, int64_t end);
  bool onOpenError(std::unique_lock<std::mutex>& lock, const WorkerPtr& w, const SegPtr& seg,
                   const Error& e);
  bool onReadError(std::unique_lock<std::mutex>& lock, const WorkerPtr& w, const SegPtr& seg,
                   const Error& e);
  bool waitRetry(std::unique_lock<std::mutex>& lock, const WorkerPtr& w, const SegPtr& seg,
                 std::chrono::nanoseconds d);
  void setFatalLocked(const Error& e) {
    if (!fatal_) fatal_ = e;
  }
  void releaseLocked(RSeg& s) {
    s.busy = false;
    if (!s.complete()) s.state = "waiting";
  }
  bool othersReceivingLocked(const Worker& self) const {
    for (const auto& [id, w] : workers_) {
      if (w.get() != &self && (w->connected.load() || w->gotData.load())) return true;
    }
    return false;
  }
  bool othersConnectedLocked(const Worker& self) const {
    for (const auto& [id, w] : workers_) {
      if (w.get() != &self && w->connected.load()) return true;
    }
    return false;
  }

  Check checkMeta(const WorkerPtr& w, const SegPtr& seg, int64_t from, const OpenMeta& meta);
  std::vector<Sample> samplesLocked(int64_t minimum) const;
  Settle settleContent(const WorkerPtr& w, const SegPtr& seg, Attempt& attempt);
  Result<bool> compareContent(const WorkerPtr& w, const std::shared_ptr<plat::File>& file,
                              int64_t size, const std::vector<Sample>& samples);
  size_t chunkLimit(size_t n) const;
  std::optional<Error> readBody(const WorkerPtr& w, const SegPtr& seg, Attempt& attempt,
                                std::unique_ptr<char[]>& buf, size_t& buffered);
  bool limited() const;
  std::optional<std::optional<Error>> receiveDirect(const WorkerPtr& w, const SegPtr& seg,
                                                    Attempt& attempt);
  void orphanLocked(RSeg& s) {
    s.orphan = true;
    if (s.live) s.live->halt();
  }
  std::optional<Error> flush(const SegPtr& seg, const char* buf, size_t& buffered);
  std::vector<Segment> snapshotLocked() const;
  std::optional<Error> finalize();
  void wake() {
    {
      std::scoped_lock lock(exitMu_);
      exitSig_ = true;
    }
    exitCv_.notify_all();
  }

  Manager& m_;
  std::shared_ptr<Item> it_;
  std::shared_ptr<Source> src_;
  Context ctx_;
  util::Done done_;
  std::unique_ptr<Watchdog> watch_;

  mutable std::mutex mu_;  // the runner lock: every field below up to file_
  std::vector<SegPtr> segs_;
  int64_t size_ = -1;
  int resumable_ = 0;
  bool everOK_ = false;
  int softDenied_ = 0;
  size_t gatherBuf_ = 128 * 1024;  // each sink's gather buffer, fixed at the start
  int64_t allowed_ = 1;
  int64_t active_ = 0;
  std::map<int64_t, WorkerPtr> workers_;
  std::map<int64_t, std::jthread> threads_;
  std::vector<int64_t> reap_;  // ids of workers whose threads have left work()
  int64_t nextID_ = 0;
  std::optional<Error> fatal_;
  std::optional<Error> lastErr_;
  bool restart_ = false;
  std::string etag_, lastMod_;
  int trust_ = kTrustNone;
  bool sampled_ = false;
  std::shared_ptr<plat::File> file_;
  std::string partPath_;
  Attempt first_;  // the probe's answer, handed to the first worker

  std::mutex writeMu_;  // held around each write to the part file; guards no field

  std::atomic<bool> flushSoon_{false};
  std::atomic<bool> progressed_{false};

  std::mutex exitMu_;  // guards exitSig_
  std::condition_variable exitCv_;
  bool exitSig_ = false;

  int64_t maxRetries_ = 0;
  size_t readBuf_ = kReadBuf;  // each worker's read buffer; set by init
  Clock::duration idle_{45s};
  Clock::duration connTO_{45s};
  std::chrono::milliseconds retryBase_{500};
};

}  // namespace qlm::core::segrun_detail
