/*
 * Turns the download list, its queues and the statistics into Boost.JSON values, and keeps the
 * daily transfer counts behind the statistics. value_from finds the converters by
 * argument-dependent lookup, and the larger ones call it for their parts: a Snapshot converts its
 * Views, a Detail extends the object of its View. Stats holds a table of days beside running
 * totals under one mutex. Additions go through dayLocked, save and load carry the whole to and
 * from stats.json, and fill copies a window of days into a StatsView. load replaces what is held,
 * so it belongs before the first addition.
 */
#include "core/views.h"

#include <ctime>
#include <iterator>

#include <fmt/format.h>

#include "core/store.h"
#include "util/json.h"
#include "util/time.h"

namespace qlm::core {

using util::put_nonempty;
using util::put_nonzero;
using util::put_true;

void tag_invoke(const bj::value_from_tag&, bj::value& v, const SegView& s) {
  v = bj::object{
      {"start", s.start}, {"end", s.end}, {"recv", s.recv}, {"busy", s.busy}, {"state", s.state}};
}

// Keys set by plain assignment are present for each download, so the defaults of -1 for size and
// eta reach the client as they stand.
void tag_invoke(const bj::value_from_tag&, bj::value& v, const View& w) {
  bj::object o;
  o.reserve(48);  // every key at once: a long list is thousands of these per answer
  o["id"] = w.id;
  o["url"] = w.url;
  put_nonempty(o, "finalUrl", w.finalURL);
  o["kind"] = w.kind;
  o["dir"] = w.dir;
  o["fileName"] = w.fileName;
  o["path"] = w.path;
  o["category"] = w.category;
  put_nonempty(o, "queue", w.queue);
  put_nonzero(o, "qpos", w.qPos);
  o["size"] = w.size;
  o["done"] = w.done;
  o["status"] = w.status;
  put_nonempty(o, "err", w.err);
  put_nonempty(o, "errCode", w.errCode);
  o["resumable"] = w.resumable;
  o["maxConns"] = w.maxConns;
  o["conns"] = w.conns;
  o["speed"] = w.speed;
  o["eta"] = w.eta;
  put_nonempty(o, "referer", w.referer);
  put_nonempty(o, "desc", w.desc);
  put_nonempty(o, "title", w.title);
  put_nonempty(o, "pageUrl", w.pageURL);
  put_nonempty(o, "ctype", w.contentType);
  o["created"] = w.created;
  put_nonzero(o, "lastTry", w.lastTry);
  put_nonzero(o, "finished", w.finished);
  put_nonzero(o, "activeMs", w.activeMs);
  put_nonzero(o, "avgSpeed", w.avgSpeed);
  put_nonzero(o, "limit", w.limit);
  // An unset optional gives no key at all, not a null; hls and yt below follow the same rule.
  if (w.checksum) o["checksum"] = bj::value_from(*w.checksum);
  put_true(o, "pending", w.pending);
  put_nonzero(o, "retryAt", w.retryAt);
  put_nonempty(o, "user", w.user);
  put_true(o, "hasPass", w.hasPass);
  put_true(o, "openDone", w.openDone);
  if (w.hls) o["hls"] = bj::value_from(*w.hls);
  if (w.yt) o["yt"] = bj::value_from(*w.yt);
  o["exists"] = w.exists;
  o["rev"] = w.rev;
  v = std::move(o);
}

// The result is flat: the view's own keys with segs beside them. as_object relies on the View
// converter producing an object.
void tag_invoke(const bj::value_from_tag&, bj::value& v, const Detail& d) {
  bj::value w = bj::value_from(d.view);
  bj::object& o = w.as_object();
  bj::array segs;
  segs.reserve(d.segs.size());
  for (const auto& s : d.segs) segs.push_back(bj::value_from(s));
  // The view fills at most 41 of its 48 reserved places, so this key still fits.
  o["segs"] = std::move(segs);
  v = std::move(w);
}

void tag_invoke(const bj::value_from_tag&, bj::value& v, const QueueState& q) {
  v = bj::object{{"id", q.id},
                 {"running", q.running},
                 {"total", q.total},
                 {"waiting", q.waiting},
                 {"active", q.active}};
}

void tag_invoke(const bj::value_from_tag&, bj::value& v, const Snapshot& s) {
  bj::object o;
  o["rev"] = s.rev;
  o["full"] = s.full;
  bj::array items;
  items.reserve(s.items.size());
  for (const auto& w : s.items) items.push_back(bj::value_from(w));
  o["items"] = std::move(items);
  // Unlike removed, items and queues are written even when empty, so a client can loop over them
  // without a test.
  if (!s.removed.empty()) {
    bj::array removed;
    for (const auto& id : s.removed) removed.push_back(bj::value(id));
    o["removed"] = std::move(removed);
  }
  o["speed"] = s.speed;
  o["active"] = s.active;
  bj::array queues;
  for (const auto& q : s.queues) queues.push_back(bj::value_from(q));
  o["queues"] = std::move(queues);
  o["settingsRev"] = s.settingsRev;
  o["limitOn"] = s.limitOn;
  o["limitKB"] = s.limitKB;
  v = std::move(o);
}

void tag_invoke(const bj::value_from_tag&, bj::value& v, const DayStatView& d) {
  v = bj::object{{"day", d.day}, {"bytes", d.bytes}, {"files", d.files}};
}

void tag_invoke(const bj::value_from_tag&, bj::value& v, const StatsView& s) {
  bj::object o;
  o["totalBytes"] = s.totalBytes;
  o["totalFiles"] = s.totalFiles;
  o["since"] = s.since;
  bj::array days;
  for (const auto& d : s.days) days.push_back(bj::value_from(d));
  o["days"] = std::move(days);
  // Both maps become objects keyed by name, while days stays an array to keep its order.
  bj::object cats, stats;
  for (const auto& [k, n] : s.byCategory) cats[k] = n;
  for (const auto& [k, n] : s.byStatus) stats[k] = n;
  o["byCategory"] = std::move(cats);
  o["byStatus"] = std::move(stats);
  o["listBytes"] = s.listBytes;
  o["listCount"] = s.listCount;
  v = std::move(o);
}

// ---- Statistics ----------------------------------------------------------------------------

std::string dayKey(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t truncates toward zero; a time before 1970 with a fraction belongs to the second
  // before.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  std::tm tm = util::local_tm(secs);
  // The zero padding makes text order equal date order for four-digit years; dayLocked counts on
  // it when it trims from the front of the map.
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

namespace {

// The file's form: days (ascending), totalBytes, totalFiles, since.
struct StatsFile {
  // Unset when the file has no day table, which load tells apart from an empty table.
  std::optional<std::map<std::string, DayStat>> days;
  int64_t totalBytes = 0;
  int64_t totalFiles = 0;
  int64_t since = 0;
};

Result<StatsFile> parseStats(std::string_view text) {
  auto v = util::parse_json(text);
  if (!v) return std::unexpected(v.error());
  StatsFile s;
  try {
    const bj::object* o = util::record_of(*v);
    // A text without a usable record is no error: it gives defaults with days unset.
    if (!o) return s;
    util::field(*o, "totalBytes", s.totalBytes);
    util::field(*o, "totalFiles", s.totalFiles);
    util::field(*o, "since", s.since);
    auto days = o->find("days");
    if (days == o->end() || days->value().is_null()) return s;
    if (!days->value().is_object()) throw util::DecodeError("days: expected an object");
    std::map<std::string, DayStat> table;
    for (const auto& kv : days->value().get_object()) {
      DayStat d;
      // A day that is not a usable record keeps its key with zero counts and does not fail the
      // file.
      if (const bj::object* day = util::record_of(kv.value())) {
        util::field(*day, "bytes", d.bytes);
        util::field(*day, "files", d.files);
      }
      table[std::string(kv.key())] = d;
    }
    s.days = std::move(table);
  } catch (const util::DecodeError& e) {
    return std::unexpected(util::plain(e.what()));
  }
  return s;
}

// An empty dir gives the bare name, relative to the working directory. Either kind of slash at the
// end is accepted, so none is doubled.
std::string join(const std::string& dir, const char* name) {
  if (dir.empty()) return name;
  if (dir.back() == '/' || dir.back() == '\\') return dir + name;
  return dir + "/" + name;
}

}  // namespace

// The fields are reset before the file is read, so each early return below leaves fresh statistics
// counted from now.
void Stats::load(const std::string& dataDir) {
  std::lock_guard lock(mu_);
  days_.clear();
  totalBytes_ = 0;
  totalFiles_ = 0;
  since_ = nowMs();
  changed_ = false;
  auto text = readFileWithBackup(join(dataDir, "stats.json"));
  if (!text || text->empty()) return;
  auto f = parseStats(*text);
  // Without a day table the file's totals are ignored too, so totals and days come from the same
  // source.
  if (!f || !f->days) return;
  days_ = std::move(*f->days);
  totalBytes_ = f->totalBytes;
  totalFiles_ = f->totalFiles;
  if (f->since > 0) since_ = f->since;
}

std::string Stats::encode() {
  std::lock_guard lock(mu_);
  return encodeLocked();
}

std::string Stats::encodeLocked() const {
  bj::object days;
  for (const auto& [k, d] : days_) days[k] = bj::object{{"bytes", d.bytes}, {"files", d.files}};
  bj::object o;
  o["days"] = std::move(days);
  o["totalBytes"] = totalBytes_;
  o["totalFiles"] = totalFiles_;
  o["since"] = since_;
  return util::to_compact(o);
}

// The text is built under the lock but written after its release, so a slow disk does not hold up
// additions.
void Stats::save(const std::string& dataDir) {
  std::string text;
  {
    std::lock_guard lock(mu_);
    if (!changed_) return;
    // Cleared before the lock is released: an addition during the write sets it again and is
    // carried by the next save.
    changed_ = false;
    text = encodeLocked();
  }
  // A failed write is dropped: the changes reach the file with the next save after a further
  // addition.
  (void)writeFileAtomic(join(dataDir, "stats.json"), text, 0600);
}

// The caller holds mu_ and uses the reference before releasing it, since a later call may trim
// that day away.
DayStat& Stats::dayLocked(std::chrono::system_clock::time_point t) {
  std::string key = dayKey(t);
  auto found = days_.find(key);
  if (found != days_.end()) return found->second;
  days_.emplace(key, DayStat{});
  // The 401st day triggers a trim to 370: end moves 31 places in and the 31 oldest days go. The
  // totals keep what those days added.
  if (days_.size() > kMaxDays) {
    auto end = days_.begin();
    std::advance(end, days_.size() - kKeepDays);
    days_.erase(days_.begin(), end);
  }
  // The new day may itself be among the oldest and have been trimmed away; it is there again.
  return days_[key];
}

void Stats::addBytes(std::chrono::system_clock::time_point t, int64_t bytes) {
  std::lock_guard lock(mu_);
  dayLocked(t).bytes += bytes;
  totalBytes_ += bytes;
  changed_ = true;
}

void Stats::addFile(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mu_);
  dayLocked(t).files += 1;
  totalFiles_ += 1;
  changed_ = true;
}

// Fills only the totals, since and days; the list counts in out stay as the caller set them. An n
// below 1 means 30 days.
void Stats::fill(StatsView& out, std::chrono::system_clock::time_point today, int n) {
  if (n < 1) n = 30;
  std::lock_guard lock(mu_);
  out.totalBytes = totalBytes_;
  out.totalFiles = totalFiles_;
  out.since = since_;
  out.days.clear();
  out.days.reserve(static_cast<size_t>(n));
  std::time_t secs = std::chrono::system_clock::to_time_t(today);
  std::tm base = util::local_tm(secs);
  for (int k = n - 1; k >= 0; --k) {
    // Calendar days, not 24-hour steps: noon of the date k days back, normalised by mktime,
    // keeps a change of summer time from skipping or repeating a date.
    std::tm tm{};
    tm.tm_year = base.tm_year;
    tm.tm_mon = base.tm_mon;
    // The day may fall to zero or below, and mktime carries it into the month before: 2 March less
    // 3 gives day -1, which is 27 February in a common year.
    tm.tm_mday = base.tm_mday - k;
    tm.tm_hour = 12;
    // Lets mktime find out whether summer time holds on that date.
    tm.tm_isdst = -1;
    std::mktime(&tm);
    DayStatView d;
    d.day = fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    // A date without an entry keeps its zeros, so the list has n days without gaps.
    if (auto found = days_.find(d.day); found != days_.end()) {
      d.bytes = found->second.bytes;
      d.files = found->second.files;
    }
    out.days.push_back(std::move(d));
  }
}

size_t Stats::dayCount() {
  std::lock_guard lock(mu_);
  return days_.size();
}

}  // namespace qlm::core
