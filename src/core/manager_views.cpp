// The read models of the manager: the queue summaries, the snapshot of the list or of its
// changes since a revision, the detail of one download, the duplicate search and the
// statistics answer.
#include <algorithm>
#include <filesystem>

#include "core/manager.h"

namespace qlm::core {

namespace fs = std::filesystem;

const std::vector<Item*>& Manager::walkLocked() const {
  if (walkGen_ != orderGen_) {
    walk_.clear();
    walk_.reserve(order_.size());
    for (const auto& id : order_) {
      auto f = items_.find(id);
      if (f != items_.end()) walk_.push_back(f->second.get());
    }
    walkGen_ = orderGen_;
  }
  return walk_;
}

namespace {

// The summaries of the configured queues, counted over the list.
struct QueueCounter {
  const std::vector<QueueCfg>& queues;
  std::vector<QueueState> out;

  QueueCounter(const std::vector<QueueCfg>& qs, const std::map<std::string, QueueRun>& states)
      : queues(qs), out(qs.size()) {
    for (size_t i = 0; i < qs.size(); ++i) {
      out[i].id = qs[i].id;
      auto q = states.find(qs[i].id);
      out[i].running = q != states.end() && q->second.running;
    }
  }
  void count(const Item& it) {
    const Download& d = it.d;
    if (d.pending || d.queue.empty()) return;
    for (size_t i = 0; i < queues.size(); ++i) {
      if (queues[i].id != d.queue) continue;
      if (d.status != status::completed) ++out[i].total;
      if (d.status == status::queued) ++out[i].waiting;
      if (it.run) ++out[i].active;
      return;
    }
  }
};

}  // namespace

std::vector<QueueState> Manager::queueStatesLocked() const {
  QueueCounter c(cfg_.settings.queues, qstate);
  for (const Item* it : walkLocked()) c.count(*it);
  return std::move(c.out);
}

std::vector<QueueState> Manager::QueueStates() const {
  std::lock_guard lock(mu);
  return queueStatesLocked();
}

core::Snapshot Manager::Snapshot(uint64_t since) const {
  std::lock_guard lock(mu);
  core::Snapshot s;
  s.rev = rev_;
  s.settingsRev = setRev_;
  s.limitOn = cfg_.settings.speedLimitOn;
  s.limitKB = cfg_.settings.speedLimitKB;
  // Removals older than the oldest kept tomb may have been cut away: such a client cannot be
  // told what it missed and gets the whole list.
  bool cut = tombs_.size() >= 1500 && since + 1 < tombs_.front().second;
  s.full = since == 0 || since > rev_ || cut;

  // One walk gives the queue summaries, the activity and the items: every poll makes it, so
  // it reads plain pointers in list order and builds views only for what is sent.
  QueueCounter queues(cfg_.settings.queues, qstate);
  const auto& walk = walkLocked();
  if (s.full) s.items.reserve(walk.size());
  for (const Item* it : walk) {
    queues.count(*it);
    if (it->run) {
      ++s.active;
      s.speed += it->speed;
    }
    if (s.full || it->rev > since) s.items.push_back(viewLocked(*it));
  }
  s.queues = std::move(queues.out);
  if (!s.full) {
    for (const auto& [id, rev] : tombs_) {
      if (rev > since) s.removed.push_back(id);
    }
  }
  return s;
}

Result<core::Detail> Manager::Detail(const std::string& id) const {
  core::Detail out;
  std::shared_ptr<Runner> run;
  {
    std::lock_guard lock(mu);
    auto f = items_.find(id);
    if (f == items_.end()) return std::unexpected(ErrNotFound());
    const Item& it = *f->second;
    out.view = viewLocked(it);
    run = it.run;
    if (!run) {
      const Download& d = it.d;
      if (d.status == status::completed) {
        if (d.size > 0) out.segs.push_back(SegView{0, d.size, d.size, false, "done"});
      } else {
        for (const auto& g : d.segments) {
          bool waiting = g.e < 0 || g.p < g.e;
          out.segs.push_back(SegView{g.s, g.e, g.p, false, waiting ? "waiting" : "done"});
        }
      }
    }
  }
  // The runner's detail takes the runner's own lock, which never nests inside ours.
  if (run) out.segs = run->detail();
  return out;
}

Result<View> Manager::Get(const std::string& id) const {
  std::lock_guard lock(mu);
  auto f = items_.find(id);
  if (f == items_.end()) return std::unexpected(ErrNotFound());
  return viewLocked(*f->second);
}

std::vector<std::string> Manager::FindByURL(const std::string& url) const {
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  for (const auto& id : order_) {
    auto f = items_.find(id);
    if (f == items_.end()) continue;
    const Download& d = f->second->d;
    if (d.pending) continue;
    if (d.url == url || (!d.finalURL.empty() && d.finalURL == url)) out.push_back(id);
  }
  return out;
}

StatsView Manager::StatsSnapshot(int days) {
  StatsView out;
  stats_.fill(out, now(), days < 1 ? 30 : days);
  std::lock_guard lock(mu);
  for (const auto& [id, it] : items_) {
    const Download& d = it->d;
    if (d.pending) continue;
    ++out.listCount;
    ++out.byCategory[d.category];
    ++out.byStatus[d.status];
    if (d.status == status::completed && d.size > 0) out.listBytes += d.size;
  }
  return out;
}

}  // namespace qlm::core
