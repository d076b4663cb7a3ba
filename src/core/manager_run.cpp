// Runs of downloads and the operations on one download: the engines' callbacks, starting a run,
// handling its end with the retry policy, stopping, pausing, restarting and removing.
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "core/filename.h"
#include "core/ftp.h"
#include "core/hls_runner.h"
#include "core/manager.h"
#include "core/segrun.h"
#include "core/store.h"
#include "core/ytdlp.h"
#include "plat/plat.h"
#include "util/strings.h"
#include "util/url.h"

namespace qlm::core {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Takes the number of retries already made, before the new one is counted: waits of 10, 20 and 45
// seconds, then three of two minutes, then five minutes each.
int64_t retryDelayMs(int64_t retries) {
  if (retries <= 0) return 10000;
  if (retries == 1) return 20000;
  if (retries == 2) return 45000;
  if (retries <= 5) return 120000;
  return 300000;
}

}  // namespace

// ---- Callbacks of the engines ------------------------------------------------------------------

std::shared_ptr<Item> Manager::get(const std::string& id) const { return itemByID(id); }

// The change runs with mu held, so it must not call anything that takes mu again. Its edits and
// the new revision become visible together.
void Manager::update(Item& it, const std::function<void(Item&)>& change) {
  {
    std::lock_guard lock(mu);
    change(it);
    bumpLocked(it);
  }
  dirty();
}

Download Manager::copyOf(const Item& it) const {
  std::lock_guard lock(mu);
  return it.d;  // value members: every list and record inside is a copy of its own
}

// An unchanged status makes no new revision. Unlike update, this does not call dirty.
void Manager::setStatus(Item& it, const std::string& st) {
  std::lock_guard lock(mu);
  if (it.d.status == st) return;
  it.d.status = st;
  bumpLocked(it);
}

void Manager::noteRetry(Item& it, const util::Error& err) {
  std::lock_guard lock(mu);
  it.d.err = err.msg;
  it.d.errCode = err.code;
  bumpLocked(it);
}

// ---- Stopping
// ------------------------------------------------------------------------------------

bool Manager::stopAndWait(const std::shared_ptr<Item>& it, const std::string& intent) {
  // Ends a run and waits until finishRun has settled the download; false means nothing was
  // running. The run's own thread must not call this, since it would wait for itself. Run and
  // signal are copied under mu, but the wait happens without it because finishRun needs that lock.
  std::shared_ptr<Runner> run;
  util::Done ended;
  {
    std::lock_guard lock(mu);
    if (!it->run) return false;
    // Set before stop(), so that finishRun finds the reason and plans no retry.
    it->stopIntent = intent;
    run = it->run;
    ended = it->runEnded;
  }
  run->stop();
  // The run's thread closes this after run() returned, which the contract puts after the
  // runner's own done signal; it is closed even when a faulty runner never closes its own.
  ended.wait();
  return true;
}

void Manager::cleanupJobFiles(const Download& d) {
  // Without a part path the name below would be a bare ".d" in the current folder, hence the first
  // test. Errors are ignored, including a folder that does not exist.
  if (d.partPath.empty() || (d.kind != kind::hls && d.kind != kind::ytdlp)) return;
  std::error_code ec;
  fs::remove_all(util::to_path(d.partPath + ".d"), ec);
}

// ---- Starting
// ------------------------------------------------------------------------------------

Result<std::shared_ptr<Runner>> Manager::newRunnerLocked(const std::shared_ptr<Item>& it) {
  // A factory, when set, replaces the choice by kind altogether.
  if (runnerFactory) return runnerFactory(*this, it);
  const std::string& k = it->d.kind;
  if (k == kind::http) {
    return newSegRunnerLocked(*this, it, httpSourceForLocked(*this, *it));
  } else if (k == kind::ftp) {
    auto src = ftpSourceForLocked(*this, it);
    if (!src) return std::unexpected(src.error());
    return newSegRunnerLocked(*this, it, std::move(*src));
  } else if (k == kind::hls) {
    return newHLSRunnerLocked(*this, it);
  } else if (k == kind::ytdlp) {
    return newYTRunnerLocked(*this, it);
  }
  return std::unexpected(util::plain("unknown download type"));
}

Result<> Manager::startItem(const std::shared_ptr<Item>& it, StartReason reason) {
  std::shared_ptr<Runner> run;
  util::Done ended;
  {
    std::unique_lock lock(mu);
    if (closed_) return std::unexpected(util::plain("the program is shutting down"));
    auto found = items_.find(it->d.id);
    // The id must still lead to this very item; one removed while the caller waited is not
    // started.
    if (found == items_.end() || found->second != it) return std::unexpected(ErrNotFound());
    // Already running counts as success. The check and the storing of the new run share one hold
    // of mu, so two starts at once cannot make two runs.
    if (it->run) return {};
    Download& d = it->d;
    switch (reason) {
      case StartReason::Queue:
        // A queue pass acts on what it collected earlier: a download whose run ended since
        // with a retry delay inside the queue must wait for it.
        if (d.status != status::queued || d.notBefore > util::to_ms(now())) return {};
        break;
      // The automatic reasons confirm that the state which called for them still holds, and
      // otherwise return quietly. Only a start by hand reports a completed download as an error.
      case StartReason::Retry:
        if (d.status != status::error || d.retryAt == 0) return {};
        break;
      case StartReason::Resume:
        if (d.status != status::paused || !d.wasActive) return {};
        break;
      default:
        if (d.status == status::completed) {
          return std::unexpected(util::plain("this download is already complete"));
        }
    }
    auto made = newRunnerLocked(it);
    if (!made) {
      // A runner that cannot be made leaves the download failed with no retry time, so nothing
      // starts it again by timer.
      d.status = status::error;
      d.err = made.error().msg;
      d.errCode = made.error().code.empty() ? code::internal : made.error().code;
      d.retryAt = 0;
      bumpLocked(*it);
      lock.unlock();
      dirty();
      return std::unexpected(made.error());
    }
    run = *made;
    it->run = run;
    // Each run gets a signal of its own, since the one from the run before is already closed. The
    // copy is what the thread closes and stopAndWait waits for.
    it->runEnded = util::Done();
    ended = it->runEnded;
    it->stopIntent.clear();
    d.status = status::connecting;
    d.err.clear();
    d.errCode.clear();
    d.lastTry = nowMs();
    d.retryAt = 0;
    d.notBefore = 0;
    d.wasActive = false;
    // Starts by queue or timer keep the count, so that the delays go on growing from one failure
    // to the next.
    if (reason == StartReason::ByHand) d.retries = 0;
    it->runStart = nowMs();
    it->meter.Reset();
    it->speed = 0;
    it->conns = 0;
    // Two baselines for finishRun: lastDone for bytes not yet in the statistics, startDone for
    // whether this run got any further.
    it->lastDone = d.done;
    it->startDone = d.done;
    bumpLocked(*it);
  }
  // The run's thread keeps the manager alive until the run has reported its end.
  std::shared_ptr<Manager> self = shared_from_this();
  spawn([self, it, run, ended] {
    try {
      run->run();
    } catch (const std::exception& e) {
      self->logf("run {}: {}", it->d.id, e.what());
    } catch (...) {
      self->logf("run {}: unexpected fault", it->d.id);
    }
    // A runner that left without reporting its end leaves no download stuck as running; a
    // report it did make turns this one into a no-op.
    self->finishRun(it, run.get(), false,
                    errf(code::internal, false, "the transfer ended without finishing"), false, "");
    // Closed after finishRun, so whoever waits in stopAndWait sees the final status and no run.
    ended.close();
  });
  dirty();
  return {};
}

// ---- The end of a run
// ----------------------------------------------------------------------------

void Manager::finishRun(const std::shared_ptr<Item>& it, const Runner* runner, bool ok,
                        const std::optional<util::Error>& failure, bool progressed,
                        const std::string& nextKind) {
  (void)progressed;  // retries reset on real growth of done, measured below
  int64_t t = nowMs();
  std::optional<Event> ev;
  bool restart = false;
  int64_t grown = 0;
  {
    std::lock_guard lock(mu);
    // Accepts one report per run: the first clears it->run, so a second one, or one from a run
    // since replaced, no longer matches.
    if (it->run.get() != runner) return;
    int64_t lastSeen = it->run->progress().first;
    // Progress is read before this line drops the item's hold on the runner. The thread's lambda
    // still keeps the runner alive while it reports.
    it->run.reset();
    Download& d = it->d;
    if (it->runStart > 0) d.activeMs += std::max<int64_t>(0, t - it->runStart);
    it->runStart = 0;
    std::string intent = std::move(it->stopIntent);
    // A moved-from string has no promised content, so it is emptied explicitly.
    it->stopIntent.clear();
    it->speed = 0;
    it->conns = 0;
    bool inRunningQueue = false;
    if (!d.queue.empty()) {
      auto q = qstate.find(d.queue);
      inRunningQueue = q != qstate.end() && q->second.running;
    }

    // The engine found that another kind has to fetch this download. This branch comes first, so
    // ok and failure are not looked at.
    if (!nextKind.empty()) {
      d.kind = nextKind;
      if (nextKind == kind::hls) {
        if (!d.hls) {
          HLSInfo h;
          h.toMp4 = cfg_.settings.hlsToMp4;
          d.hls = h;
        }
        // A name fixed by an edit stays. Otherwise the base comes from the current name, or, if
        // that is generic or empty, from the title, and without a title from the host name with "
        // video" added; ".mp4" is then appended.
        if (!d.nameLocked) {
          std::string ext = extOf(d.fileName);
          std::string base = d.fileName.substr(0, d.fileName.size() - ext.size());
          if (looksGeneric(d.fileName) || base.empty()) {
            base = d.title;
            if (base.empty()) {
              auto u = util::parse_url(d.url);
              base = (u ? util::url_hostname(*u) : std::string()) + " video";
            }
          }
          d.fileName = SanitizeFileName(base + ".mp4");
        }
        if (!d.partPath.empty()) (void)plat::RemoveFile(d.partPath);
        placeLocked(*it);
      }
      // A stop that arrived during the switch wins: the new kind is kept, but the download stays
      // paused. Only a shutdown sets wasActive, which the Resume start requires.
      if (!intent.empty() || closed_) {
        d.status = status::paused;
        d.wasActive = intent == "shutdown";
      } else {
        restart = true;
      }
    } else if (ok) {
      d.status = status::completed;
      d.finished = t;
      d.err.clear();
      d.errCode.clear();
      d.segments.clear();
      // An unknown size, below zero, takes the bytes received; a known size sets done instead, so
      // both agree once completed.
      if (d.size < 0) {
        d.size = d.done;
      } else {
        d.done = d.size;
      }
      d.partPath.clear();
      d.retryAt = 0;
      d.retries = 0;
      d.notBefore = 0;
      d.wasActive = false;
      it->replace = false;
      it->replacePath.clear();
      // Bytes per second. Multiplying first keeps the fraction: 3000 bytes in 2000 ms give 1500,
      // where dividing first would give 1000.
      if (d.activeMs > 0) d.avgSpeed = d.size * 1000 / d.activeMs;
      stats_.addFile(std::chrono::system_clock::now());
      // While the add dialog is still open the completed event is held back; Confirm sends it with
      // the answer.
      if (!d.pending) {
        Event e;
        e.type = event::completed;
        e.id = d.id;
        e.name = d.fileName;
        e.path = util::join_path(d.dir, d.fileName);
        ev = e;
      }
    } else if (failure) {
      d.err = failure->msg;
      d.errCode = failure->code;
      // Only real growth counts as progress: a download that starts over and breaks at the
      // same point must run out of retries rather than fetch the same bytes for ever.
      if (d.done > it->startDone) d.retries = 0;
      // A stop, a shutdown or a fatal error rules out a retry, and 200 retries without growth end
      // the attempts.
      bool retry = !failure->fatal && cfg_.settings.autoRetry && intent.empty() &&
                   d.retries < 200 && !closed_;
      if (retry) {
        // Uses the count before it is raised: the first failure finds 0 and waits 10 seconds, the
        // second finds 1 and waits 20.
        int64_t delay = retryDelayMs(d.retries);
        ++d.retries;
        // In a running queue the download stays queued, and tickQueues passes over it until
        // notBefore. Elsewhere it shows as failed and retryAt marks when the Retry start is due.
        // No failed event is sent in either case.
        if (inRunningQueue) {
          d.status = status::queued;
          d.notBefore = t + delay;
        } else {
          d.status = status::error;
          d.retryAt = t + delay;
        }
      } else {
        d.status = status::error;
        d.retryAt = 0;
        if (intent == "shutdown") d.wasActive = true;
        Event e;
        e.type = event::failed;
        e.id = d.id;
        e.name = d.fileName;
        e.error = failure->msg;
        ev = e;
      }
    } else {
      // Neither success nor a failure was reported: the run simply stopped.
      d.status = status::paused;
      d.wasActive = intent == "shutdown";
    }
    // A run that ends between two progress passes is never visited again: its last growth
    // counts here, by the pass's rule, so that the statistics hold every byte received.
    if (d.status == status::completed) lastSeen = d.done;
    // Adds just what is new since the last count: lastDone 700 and lastSeen 1000 add 300. A
    // transfer that began again from a lower point adds nothing.
    if (lastSeen > it->lastDone) grown = lastSeen - it->lastDone;
    it->lastDone = lastSeen;
    bumpLocked(*it);
  }
  if (grown > 0) stats_.addBytes(util::from_ms(t), grown);
  if (restart) {
    // Called after mu is released, because startItem takes it. The download keeps its place, so no
    // event is sent and no queue pass is asked for.
    if (auto r = startItem(it, StartReason::ByHand); !r) {
      logf("restart as {}: {}", nextKind, r.error().msg);
    }
    return;
  }
  dirty();
  if (ev) emit(*ev);
  queuePassSoon();
}

// ---- Operations on one download
// ------------------------------------------------------------------

Result<> Manager::Pause(const std::string& id) {
  auto it = get(id);
  if (!it) return std::unexpected(ErrNotFound());
  std::lock_guard op(it->opMu);
  // For a live run, finishRun sets the status. What follows deals with downloads that are merely
  // waiting: queued ones leave the reach of the queue pass, failed ones lose their retry time.
  if (stopAndWait(it, "pause")) return {};
  {
    std::lock_guard lock(mu);
    if (it->d.status == status::queued || it->d.status == status::error) {
      it->d.status = status::paused;
      it->d.retryAt = 0;
      bumpLocked(*it);
    }
  }
  dirty();
  return {};
}

Result<> Manager::Start(const std::string& id) {
  auto it = get(id);
  if (!it) return std::unexpected(ErrNotFound());
  // opMu lets one operation at a time work on this download and is held across waits and file
  // work; mu guards the fields for short moments.
  std::lock_guard op(it->opMu);
  return startItem(it, StartReason::ByHand);
}

Result<> Manager::Restart(const std::string& id) {
  auto it = get(id);
  if (!it) return std::unexpected(ErrNotFound());
  std::lock_guard op(it->opMu);
  // The run must be over first, since it would go on writing the fields and files that restartHeld
  // resets.
  stopAndWait(it, "internal");
  return restartHeld(it, true);
}

// Resets a download to its beginning; the caller holds opMu and has ended any run. With start
// false it is left paused, as Confirm needs, which starts it later itself.
Result<> Manager::restartHeld(const std::shared_ptr<Item>& it, bool start) {
  bool wasCompleted = false;
  Download old;
  {
    std::lock_guard lock(mu);
    Download& d = it->d;
    // Taken before the reset: the files are deleted after mu is released, by the paths and kind
    // held here.
    old = d;
    wasCompleted = d.status == status::completed;
    d.segments.clear();
    d.done = 0;
    d.size = -1;
    d.resumable = 0;
    d.etag.clear();
    d.lastMod.clear();
    d.finished = 0;
    d.activeMs = 0;
    d.avgSpeed = 0;
    d.sampleCheck = false;
    d.err.clear();
    d.errCode.clear();
    d.retryAt = 0;
    d.retries = 0;
    d.status = status::paused;
    if (d.checksum) {
      // An automatic checksum belonged to the earlier fetch and is dropped. One given by hand
      // stays, and just its result is cleared.
      if (d.checksum->isAuto) {
        d.checksum.reset();
      } else {
        d.checksum->actual.clear();
        d.checksum->ok = false;
      }
    }
    if (d.hls) {
      d.hls->total = 0;
      d.hls->doneSeg = 0;
    }
    // A finished file is not deleted here. Its path is noted as the one the new run may replace,
    // so the old file remains if the new fetch fails early.
    it->replace = wasCompleted;
    it->replacePath = wasCompleted ? util::join_path(d.dir, d.fileName) : std::string();
    bumpLocked(*it);
  }
  if (!wasCompleted) {
    if (!old.partPath.empty()) (void)removeRetry(old.partPath);
    cleanupJobFiles(old);
  }
  {
    std::lock_guard lock(mu);
    if (wasCompleted) {
      // Keeps folder and name as they are, so that the new file takes the path noted in
      // replacePath; an unfinished download is placed anew instead.
      it->d.partPath = util::join_path(it->d.dir, it->d.fileName + ".qlmpart");
    } else {
      placeLocked(*it);
    }
    reindexLocked(*it);
  }
  if (!start) return {};
  return startItem(it, StartReason::ByHand);
}

// Compares path keys, leaving out the download's own id. The caller holds mu.
bool Manager::anotherOwnsPathLocked(const std::string& path, const std::string& id) const {
  std::string key = pathKey(path);
  for (const auto& [oid, other] : items_) {
    if (oid != id && other->pathKeyLocked() == key) return true;
  }
  return false;
}

Result<> Manager::Remove(const std::string& id, bool deleteFiles) {
  auto it = get(id);
  if (!it) return std::unexpected(ErrNotFound());
  std::lock_guard op(it->opMu);
  stopAndWait(it, "internal");
  Download d;
  bool sharedFile = false;
  {
    std::lock_guard lock(mu);
    auto found = items_.find(id);
    // Looked up again because another removal may have finished while this one waited for opMu;
    // that counts as success.
    if (found == items_.end() || found->second != it) return {};
    d = it->d;
    unlistLocked(*it);
    items_.erase(found);
    std::erase(order_, id);
    ++orderGen_;
    ++rev_;
    tombs_.emplace_back(id, rev_);
    // Trimmed in blocks, oldest first: at 2001 entries 501 go and the newest 1500 stay, so the
    // erase does not happen on each removal.
    if (tombs_.size() > 2000) tombs_.erase(tombs_.begin(), tombs_.end() - 1500);
    // Another download of the list may own the same finished path (the first one's file was
    // deleted outside the program and the address added again): its file is not ours.
    sharedFile = anotherOwnsPathLocked(util::join_path(d.dir, d.fileName), id);
  }
  // The partial files of an unfinished download go whatever deleteFiles says; the flag matters for
  // finished files alone.
  if (d.status != status::completed) {
    if (!d.partPath.empty()) (void)removeRetry(d.partPath);
    cleanupJobFiles(d);
  } else if (deleteFiles && !sharedFile) {
    (void)removeRetry(util::join_path(d.dir, d.fileName));
  }
  dirty();
  queuePassSoon();
  return {};
}

int64_t Manager::RemoveCompleted(bool deleteFiles) {
  // Ids are collected first, because Remove takes mu and erases from the map being walked here.
  // The result counts the ids found, not the removals that succeeded.
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu);
    for (const auto& [id, it] : items_) {
      if (it->d.status == status::completed && !it->d.pending) ids.push_back(id);
    }
  }
  for (const auto& id : ids) (void)Remove(id, deleteFiles);
  return static_cast<int64_t>(ids.size());
}

void Manager::TouchPending(const std::string& id) {
  std::lock_guard lock(mu);
  auto found = items_.find(id);
  // An unknown id or one already confirmed is ignored without an error.
  if (found == items_.end() || !found->second->d.pending) return;
  // Notes when the dialog was last seen, and below that it was seen at all; neither makes a new
  // revision.
  found->second->dlgSeen = nowMs();
  found->second->dlgEver = true;
}

}  // namespace qlm::core
