// Queues and daily schedules: the queue pass that starts waiting downloads up to each running
// queue's maximum and ends a queue that has nothing left, starting, stopping and reordering a
// queue, stopping everything, and the schedule pass with its times of day.
#include <algorithm>
#include <ctime>

#include "core/manager.h"
#include "util/time.h"

namespace qlm::core {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

// ---- Times of day ----------------------------------------------------------------------------

std::pair<SysClock::time_point, bool> hhmmToday(SysClock::time_point t, std::string_view hhmm) {
  // The digit arithmetic below depends on this check. A rejected text gives the epoch together
  // with false, so a caller has to test the flag before using the time.
  if (!validHHMM(hhmm)) return {SysClock::time_point{}, false};
  int hh = (hhmm[0] - '0') * 10 + (hhmm[1] - '0');
  int mm = (hhmm[3] - '0') * 10 + (hhmm[4] - '0');
  std::time_t secs = SysClock::to_time_t(t);
  // to_time_t may round up. Stepping back yields the second that t lies in; otherwise 23:59:59.7
  // could count as midnight and supply tomorrow's date.
  if (SysClock::from_time_t(secs) > t) --secs;
  std::tm tm = util::local_tm(secs);
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;  // the zone's rule for that date, not the one in force at t
  std::time_t at = std::mktime(&tm);
  if (at == static_cast<std::time_t>(-1)) return {SysClock::time_point{}, false};
  return {SysClock::from_time_t(at), true};
}

// True when the time of day falls in the half-open span after prev, up to and including now. With
// prev 07:59:50 and now 08:00:10, "08:00" is crossed; the next pass starts from 08:00:10 and does
// not see it again. The date comes from now, so a span over midnight finds "00:00".
bool crossed(SysClock::time_point prev, SysClock::time_point now, std::string_view hhmm) {
  auto [t, ok] = hhmmToday(now, hhmm);
  return ok && prev < t && !(now < t);
}

namespace {

// Local weekday, 0 for Sunday; the days of a schedule are compared with this numbering.
int weekdayOf(SysClock::time_point t) {
  std::time_t secs = SysClock::to_time_t(t);
  if (SysClock::from_time_t(secs) > t) --secs;
  std::tm tm = util::local_tm(secs);
  return tm.tm_wday;
}

}  // namespace

// ---- The queue pass ----------------------------------------------------------------------------

void Manager::tickQueues() {
  int64_t t = util::to_ms(now());
  std::vector<std::shared_ptr<Item>> chosen;
  std::vector<Event> finished;
  {
    std::lock_guard lock(mu);
    if (closed_) return;
    for (const auto& q : cfg_.settings.queues) {
      auto st = qstate.find(q.id);
      if (st == qstate.end() || !st->second.running) continue;
      int64_t active = 0;
      std::vector<Item*> candidates;
      for (Item* it : walkLocked()) {
        if (it->d.pending || it->d.queue != q.id) continue;
        // A live run takes a slot whatever its status or whoever started it. Paused and failed
        // downloads count neither as active nor as candidates, so they do not keep the queue
        // running.
        if (it->run) {
          ++active;
        } else if (it->d.status == status::queued) {
          candidates.push_back(it);
        }
      }
      std::stable_sort(candidates.begin(), candidates.end(),
                       [](const Item* a, const Item* b) { return a->d.qPos < b->d.qPos; });
      if (active == 0 && candidates.empty()) {
        st->second.running = false;
        ++rev_;
        Event e;
        e.type = event::queueDone;
        e.name = q.name;
        e.queue = q.id;
        e.action = q.onDone;
        finished.push_back(std::move(e));
        continue;
      }
      // A maximum of zero or less acts as one. With a maximum of 3, one run active and four
      // candidates ready, two are chosen.
      int64_t limit = std::max<int64_t>(1, q.maxActive);
      for (Item* c : candidates) {
        if (active >= limit) break;
        // A retry waiting for its time keeps the queue running but holds back nobody.
        if (c->d.notBefore > t) continue;
        // The raw pointers are used under mu alone; the shared pointer keeps the item alive if it
        // is removed before its start below.
        chosen.push_back(items_.at(c->d.id));
        ++active;
      }
    }
  }
  // Starts wait until mu is released: startItem takes mu itself, and opMu is taken before mu. The
  // state may have changed since the choice, which startItem checks again for the Queue reason.
  for (const auto& it : chosen) {
    std::lock_guard op(it->opMu);
    (void)startItem(it, StartReason::Queue);
  }
  for (const auto& e : finished) emit(e);
}

// ---- Starting, stopping and ordering queues -------------------------------------------------

Result<> Manager::StartQueue(const std::string& id) {
  {
    std::lock_guard lock(mu);
    if (!cfg_.settings.Queue(id)) return std::unexpected(util::plain("unknown queue"));
    // Creates the entry if this queue has not been started before.
    qstate[id].running = true;
    for (const auto& oid : order_) {
      auto f = items_.find(oid);
      if (f == items_.end()) continue;
      Item& it = *f->second;
      Download& d = it.d;
      if (d.queue != id || d.pending || d.status == status::completed || it.run) continue;
      // Paused and failed downloads join in again, with no delay left over and a fresh retry
      // count.
      d.status = status::queued;
      d.notBefore = 0;
      d.retryAt = 0;
      d.retries = 0;
      bumpLocked(it);
    }
    ++rev_;
  }
  dirty();
  tickQueues();
  return {};
}

Result<> Manager::StopQueue(const std::string& id) {
  std::vector<std::shared_ptr<Item>> running;
  {
    std::lock_guard lock(mu);
    // Lowered before any run is stopped, so that a queue pass in between does not fill the freed
    // slots. Downloads still waiting keep their queued status for the next start.
    if (auto st = qstate.find(id); st != qstate.end()) st->second.running = false;
    for (const auto& oid : order_) {
      auto f = items_.find(oid);
      if (f == items_.end()) continue;
      if (f->second->d.queue == id && f->second->run) running.push_back(f->second);
    }
    ++rev_;
  }
  for (const auto& it : running) {
    std::lock_guard op(it->opMu);
    stopAndWait(it, "queue");
  }
  dirty();
  return {};
}

// Numbers the whole queue anew from 1: the named downloads first, then the others in their
// previous order. With A, B, C, D in the queue and ids C, A the result is C 1, A 2, B 3, D 4.
// Unknown ids, ids of other queues and repeats use up no position.
void Manager::ReorderQueue(const std::string& id, const std::vector<std::string>& ids) {
  {
    std::lock_guard lock(mu);
    int64_t pos = 1;
    std::vector<Item*> placed;
    for (const auto& wanted : ids) {
      auto f = items_.find(wanted);
      if (f == items_.end() || f->second->d.queue != id) continue;
      Item* it = f->second.get();
      if (std::find(placed.begin(), placed.end(), it) != placed.end()) continue;
      placed.push_back(it);
      it->d.qPos = pos++;
      bumpLocked(*it);
    }
    std::vector<Item*> rest;
    for (const auto& oid : order_) {
      auto f = items_.find(oid);
      if (f == items_.end() || f->second->d.queue != id) continue;
      Item* it = f->second.get();
      if (std::find(placed.begin(), placed.end(), it) == placed.end()) rest.push_back(it);
    }
    // Equal positions keep the order of the list, because the sort is stable.
    std::stable_sort(rest.begin(), rest.end(),
                     [](const Item* a, const Item* b) { return a->d.qPos < b->d.qPos; });
    for (Item* it : rest) {
      it->d.qPos = pos++;
      bumpLocked(*it);
    }
  }
  dirty();
}

void Manager::StopAll() {
  std::vector<std::shared_ptr<Item>> running;
  {
    std::lock_guard lock(mu);
    for (auto& [qid, st] : qstate) st.running = false;
    for (const auto& oid : order_) {
      auto f = items_.find(oid);
      if (f == items_.end()) continue;
      const auto& it = f->second;
      if (it->run) {
        running.push_back(it);
      } else if (it->d.status == status::error && it->d.retryAt > 0) {
        // Cancels the waiting retry but leaves the error status and its message; startItem refuses
        // a Retry start once retryAt is 0.
        it->d.retryAt = 0;
        bumpLocked(*it);
      }
    }
    ++rev_;
  }
  for (const auto& it : running) {
    std::lock_guard op(it->opMu);
    stopAndWait(it, "queue");
  }
  dirty();
}

// ---- The schedule pass -----------------------------------------------------------------------

void Manager::tickSchedules() {
  SysClock::time_point cur = now();
  std::vector<std::string> toStop, toStart;
  {
    std::lock_guard lock(mu);
    SysClock::time_point prev = lastSched;
    // Stored before the early return, so that after a skipped gap the next pass measures from
    // here.
    lastSched = cur;
    // No previous pass, a clock set back, or a gap of a sleep or a jump: nothing is made up.
    if (prev == SysClock::time_point{} || cur < prev || cur - prev > 600s) return;
    int wday = weekdayOf(cur);
    for (const auto& q : cfg_.settings.queues) {
      const Schedule& s = q.schedule;
      if (!s.enabled) continue;
      bool today = s.days.empty() || std::find(s.days.begin(), s.days.end(), wday) != s.days.end();
      if (today && crossed(prev, cur, s.start)) toStart.push_back(q.id);
      // The stop ignores the chosen days: a queue started Monday at 23:00 must still stop at 02:00
      // on Tuesday, even if only Monday is chosen.
      if (s.stopOn && crossed(prev, cur, s.stop)) toStop.push_back(q.id);
    }
  }
  // Stops go first, so a queue whose start and stop both fall in this span ends up running. Both
  // calls take mu and so come after the block.
  for (const auto& id : toStop) (void)StopQueue(id);
  for (const auto& id : toStart) (void)StartQueue(id);
}

}  // namespace qlm::core
