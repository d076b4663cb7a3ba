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

// Each worker's read buffer and its connection's receive buffer in a run with this many
// connections. Up to 16 connections both have their full size: smaller ones cost CPU per byte
// (more reads, writes and wake-ups; a quarter of the size costs about a third more). Beyond,
// the run's buffers together stay within a few MiB, so that memory does not grow with the
// count: 32 connections hold 64 KiB of receive buffer (and as much queued) and 128 KiB of read
// buffer each.
constexpr int64_t kFullBufConns = 16;
constexpr size_t kReadBufBudget = 4 << 20;
constexpr size_t kRecvBufBudget = 2 << 20;

inline size_t bufFor(int64_t conns, size_t budget, size_t smallest) {
  size_t b = kReadBuf;
  if (conns <= kFullBufConns) return b;
  while (b > smallest && b * static_cast<size_t>(conns) > budget) b /= 2;
  return b;
}
inline size_t readBufFor(int64_t conns) { return bufFor(conns, kReadBufBudget, 128 * 1024); }
inline size_t recvBufFor(int64_t conns) { return bufFor(conns, kRecvBufBudget, 64 * 1024); }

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

// The timers of one run, watched by one thread of the run.
class Watchdog {
 public:
  Watchdog() {
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  }
  ~Watchdog() {
    thread_.request_stop();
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
  void loop(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      cv_.wait_for(lock, st, 20ms, [] { return false; });
      int64_t now = Clock::now().time_since_epoch().count();
      for (auto& t : timers_) {
        int64_t due = t->due.load(std::memory_order_relaxed);
        if (due != 0 && now >= due && !t->fired.exchange(true)) t->ctx.cancel();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::shared_ptr<Timer>> timers_;  // guarded by mu_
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

  bool complete() const { return end >= 0 && recv >= end; }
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
  Context ctx;  // of this one request; cancelled on close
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
