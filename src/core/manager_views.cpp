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

std::vector<QueueState> Manager::queueStatesLocked() const {
  // The counts are kept by reindexLocked on every change, so a summary costs the queues, not
  // the list.
  const auto& queues = cfg_.settings.queues;
  std::vector<QueueState> out(queues.size());
  for (size_t i = 0; i < queues.size(); ++i) {
    out[i].id = queues[i].id;
    auto q = qstate.find(queues[i].id);
    out[i].running = q != qstate.end() && q->second.running;
    // Downloads count towards the first queue of their ID only.
    bool earlier = false;
    for (size_t j = 0; j < i && !earlier; ++j) earlier = queues[j].id == queues[i].id;
    if (earlier) continue;
    auto c = queueCounts_.find(queues[i].id);
    if (c == queueCounts_.end()) continue;
    out[i].total = c->second.total;
    out[i].waiting = c->second.waiting;
    out[i].active = c->second.active;
  }
  return out;
}

std::vector<QueueState> Manager::QueueStates() const {
  std::lock_guard lock(mu);
  return queueStatesLocked();
}

core::Snapshot Manager::Snapshot(uint64_t since) const {
  std::lock_guard lock(mu);
  checkIndexesLocked(nullptr, true);
  core::Snapshot s;
  s.rev = rev_;
  s.settingsRev = setRev_;
  s.limitOn = cfg_.settings.speedLimitOn;
  s.limitKB = cfg_.settings.speedLimitKB;
  // Removals older than the oldest kept tomb may have been cut away: such a client cannot be
  // told what it missed and gets the whole list.
  bool cut = tombs_.size() >= 1500 && since + 1 < tombs_.front().second;
  s.full = since == 0 || since > rev_ || cut;

  s.queues = queueStatesLocked();
  for (const Item* it : running_) {
    ++s.active;
    s.speed += it->speed;
  }
  if (s.full) {
    const auto& walk = walkLocked();
    s.items.reserve(walk.size());
    for (const Item* it : walk) s.items.push_back(viewLocked(*it));
    return s;
  }

  // The downloads changed since the client's revision are the newest ones of the order by
  // revision; they are sent in list order.
  std::vector<const Item*> changed;
  for (const Item* it = revNewest_; it && it->rev > since; it = it->idx.prev) changed.push_back(it);
  std::sort(changed.begin(), changed.end(),
            [](const Item* a, const Item* b) { return a->idx.seq < b->idx.seq; });
  s.items.reserve(changed.size());
  for (const Item* it : changed) s.items.push_back(viewLocked(*it));
  // Tombs are kept in the order of their revisions: only the newest ones are the client's.
  auto first = std::partition_point(tombs_.begin(), tombs_.end(),
                                    [since](const auto& t) { return t.second <= since; });
  for (auto t = first; t != tombs_.end(); ++t) s.removed.push_back(t->first);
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
