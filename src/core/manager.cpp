/*
 * Keeps the download list in memory under the mutex mu and does the work around it: loading and
 * saving the list, settings and tokens, adding downloads under free file names, and a half-second
 * tick that copies progress out of the runners and starts the queue, retry and schedule passes. A
 * record is edited under mu and then given to bumpLocked, which stamps a new revision and brings
 * the indexes by name, queue, position and run up to date. Methods ending in Locked expect mu to
 * be held. An item's opMu is taken around startItem while mu is free. The list and the
 * configuration are copied under mu and written under saveMu_ after mu is released.
 */
#include "core/manager.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "core/filename.h"
#include "core/httpsrc.h"
#include "core/store.h"
#include "plat/plat.h"
#include "util/encoding.h"
#include "util/json.h"
#include "util/random.h"
#include "util/strings.h"
#include "util/url.h"

namespace qlm::core {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

util::Error ErrNotFound() { return util::plain("download not found"); }

namespace {

// The list file: version 1 and every download in list order.
struct StateFile {
  int64_t version = 0;
  std::vector<Download> downloads;
};

void read(const bj::value& v, StateFile& s) {
  const bj::object* o = util::record_of(v);
  if (!o) return;
  util::field(*o, "version", s.version);
  // Every list this program writes holds its downloads, [] when there are none: a file without
  // them is not a list file, and reading it as an empty one would cost the backup's downloads.
  auto list = o->find("downloads");
  if (list == o->end() || !list->value().is_array()) {
    throw util::DecodeError(std::string("downloads: expected a list, not ") +
                            (list == o->end() ? "nothing" : util::kind_name(list->value())));
  }
  util::field(*o, "downloads", s.downloads);
}

// The comparison is exact, so the caller passes the name already in lower case.
bool dropped_header(std::string_view lower) {
  const auto& names = droppedHeaders();
  return std::find(names.begin(), names.end(), lower) != names.end();
}

std::string lower_scheme(const boost::urls::url& u) { return util::to_lower(u.scheme()); }

}  // namespace

// ---- Helpers ---------------------------------------------------------------------------------

std::string newID() { return util::randomToken(6); }

// A form of the path for comparing, not for opening: two spellings that clean and fold to the same
// text count as one file. The name indexes use it as their key.
std::string pathKey(std::string_view p) { return util::fold_case(util::clean_path(p)); }

// Equal texts are settled without building the two keys.
bool samePath(std::string_view a, std::string_view b) { return a == b || pathKey(a) == pathKey(b); }

// The key is built again when dir or fileName differs from the values it was made from, so code
// may assign to those fields without resetting the cache. It writes cached members although it is
// const, so mu is needed even for a mere lookup.
const std::string& Item::pathKeyLocked() const {
  if (key_.empty() || keyDir_ != d.dir || keyName_ != d.fileName) {
    keyDir_ = d.dir;
    keyName_ = d.fileName;
    key_ = pathKey(util::join_path(d.dir, d.fileName));
  }
  return key_;
}

// Shows that files can be made in the folder by making one: the folder is created if missing, then
// an empty probe file is opened, closed and deleted. The random suffix and the exclusive open keep
// the probe from touching a file that is already there.
Result<> usableDir(const std::string& dir) {
  auto fail = [&](const util::Error& cause) -> Result<> {
    util::Error e = errf(code::folder, true, "the folder {} cannot be used: {}", dir, cause.msg);
    // The message is worded anew for the folder, but the system code of the cause is carried over
    // for callers that look at it.
    e.sys = cause.sys;
    return std::unexpected(e);
  };
  if (auto r = plat::MakeDirs(dir, 0755); !r) return fail(r.error());
  std::string probe = util::join_path(dir, ".qlm-check-" + util::randomToken(8));
  auto f = plat::File::open(probe, plat::OpenMode::WriteExclusive, 0644);
  if (!f) return fail(f.error());
  auto c = f->close();
  (void)plat::RemoveFile(probe);
  // Looked at after the removal, so that a failed close does not leave the probe in the user's
  // folder.
  if (!c) return fail(c.error());
  return {};
}

// Reads bare hex digits or a name, a colon or equals sign, and the digits; the digit count decides
// the algorithm. With "SHA-256: AB12...", the colon stands at index 7, the name becomes "sha256",
// and the value must then have 64 digits. Empty text, a character that is not hex, another length
// or a name that disagrees with the length gives no checksum.
std::optional<Checksum> parseChecksum(std::string_view input) {
  std::string text = util::trim(input);
  if (text.empty()) return std::nullopt;
  std::string name, value = text;
  bool named = false;
  for (char sep : {':', '='}) {
    size_t p = text.find(sep);
    if (p != std::string::npos) {
      // Seven characters are enough for "sha-256" and "sha-512". With a separator at the very
      // start or further in, the text stays whole, and the separator itself then fails the hex
      // test below.
      if (p >= 1 && p <= 7) {
        std::string n = util::trim(std::string_view(text).substr(0, p));
        n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
        name = util::to_lower(n);
        value = util::trim(std::string_view(text).substr(p + 1));
        named = true;
      }
      break;
    }
  }
  std::string hex;
  for (char c : value) {
    // White space inside the digest is dropped, so digits copied in groups or over several lines
    // still count as one value.
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') continue;
    hex.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (hex.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
  std::string algo;
  switch (hex.size()) {
    case 32:
      algo = "md5";
      break;
    case 40:
      algo = "sha1";
      break;
    case 64:
      algo = "sha256";
      break;
    case 128:
      algo = "sha512";
      break;
    default:
      return std::nullopt;
  }
  if (named && name != algo) return std::nullopt;
  Checksum c;
  c.algo = algo;
  c.expected = hex;
  return c;
}

// Turns a folder as typed or pasted into path text: one pair of outer quotes goes, and a leading ~
// becomes the home folder. The result can still be empty or relative, which the callers deal with
// in their own ways.
std::string typedDir(std::string_view input) {
  std::string t = util::trim(input);
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"')
    t = util::trim(t.substr(1, t.size() - 2));
  if (!t.empty() && t[0] == '~') {
    std::string home = plat::HomeDir();
    if (!home.empty()) {
      std::string rest = t.substr(1);
      // The separators after ~ are dropped so that what is joined to the home folder is a relative
      // part: "~/a/b" gives a/b below it, while "~" and "~/" give the home folder itself.
      size_t k = rest.find_first_not_of("/\\");
      rest = k == std::string::npos ? "" : rest.substr(k);
      return rest.empty() ? home : util::join_path(home, rest);
    }
  }
  return t;
}

// The headers go through compact JSON into plat::Protect, and unprotectHeaders is the way back. No
// headers give an empty text, which reads back as no headers.
std::string protectHeaders(const std::map<std::string, std::string>& headers) {
  if (headers.empty()) return {};
  bj::object o;
  for (const auto& [k, v] : headers) o[k] = v;  // std::map keeps the keys sorted
  return plat::Protect(util::to_compact(o));
}

// A failure at any stage, be it unprotecting, parsing or decoding, gives no headers instead of an
// error. A record whose headers can no longer be read therefore still loads, just without them.
std::map<std::string, std::string> unprotectHeaders(std::string_view text) {
  if (text.empty()) return {};
  auto plain = plat::Unprotect(text);
  if (!plain || plain->empty()) return {};
  std::map<std::string, std::string> out;
  auto v = util::parse_json(*plain);
  if (!v || !v->is_object()) return {};
  try {
    util::read(*v, out);
  } catch (const util::DecodeError&) {
    return {};
  }
  return out;
}

// ---- Construction ------------------------------------------------------------------------------

Manager::Manager(Options opts) : opts_(std::move(opts)) {}

// The steps build on each other: the configuration is loaded before the list because loading
// checks each record's queue against it, the settings are published before NetState gets a way to
// ask for them, and the threads start last, once the list is complete.
Result<std::shared_ptr<Manager>> Manager::NewManager(Options opts) {
  std::string dir = opts.dataDir.empty() ? plat::DataDir() : opts.dataDir;
  if (auto r = plat::MakeDirs(dir, 0700); !r) {
    return std::unexpected(
        util::wrap(fmt::format("cannot create the data folder {}", dir), r.error()));
  }
  auto cfg = loadConfig(dir, opts.logf);
  if (!cfg) return std::unexpected(cfg.error());

  std::shared_ptr<Manager> m(new Manager(std::move(opts)));
  m->dir_ = dir;
  m->cfg_ = std::move(*cfg);
  Options& o = m->opts_;
  // Zero and negative times stand for the defaults. They are filled in here, before NetState is
  // handed these options and before the journal interval is worked out.
  if (o.retryBase <= 0ms) o.retryBase = 500ms;
  if (o.connectTimeout <= 0ms) o.connectTimeout = 45s;
  if (o.journalEvery <= 0ms) o.journalEvery = 4s;

  if (o.manageAutostart) {
    // The registry is the truth for the autostart setting; a present value is written again
    // so that it follows the executable when the program was moved.
    m->cfg_.settings.autostart = plat::AutostartEnabled();
    if (m->cfg_.settings.autostart) {
      std::string exe = plat::ExecutablePath();
      if (!exe.empty()) (void)plat::SetAutostart(true, exe, "--minimized");
    }
  }

  // No other thread knows the manager yet, so the Locked methods and loadState can run here
  // without mu.
  m->publishSettingsLocked();
  m->applyLimitLocked();
  // A shared pointer captured here would form a cycle, since the manager owns net_, and the
  // manager would then never be destroyed.
  Manager* raw = m.get();
  m->net_ = std::make_unique<NetState>(m->opts_, [raw] { return raw->settings(); });
  m->stats_.load(dir);
  m->loadState();

  // Writing at once stores the autostart state read above and makes an unwritable data folder fail
  // the start, where the caller can still report it.
  if (auto r = saveConfig(dir, m->cfg_); !r) {
    m->ctx_.cancel();
    return std::unexpected(util::wrap("cannot write the configuration", r.error()));
  }

  // The interval is counted in ticks of 500 ms, so 4 s becomes 8. Anything shorter than one tick
  // is raised to 1, because tickOnce takes a remainder by this number.
  uint64_t journalEvery = static_cast<uint64_t>(o.journalEvery / 500ms);
  if (journalEvery < 1) journalEvery = 1;
  // The threads get weak references, so that starting them does not by itself keep the manager
  // alive.
  std::weak_ptr<Manager> weak = m;
  m->saveThread_ = std::jthread(saveLoop, weak, m->ctx_, m->saveDone_);
  m->tickThread_ = std::jthread(tickLoop, weak, m->ctx_, m->tickDone_, journalEvery);
  if (!o.noAutoResume) {
    m->resumeThread_ = std::jthread([weak] {
      if (auto self = weak.lock()) self->resumeAtStart();
    });
  }
  return m;
}

// The cancel comes first, as the joins below would otherwise wait for loops that have no reason to
// end.
Manager::~Manager() {
  ctx_.cancel();
  // The last reference may be dropped on one of our own threads; that thread cannot join
  // itself and ends on its own, touching nothing of ours once its pass is over.
  auto finish = [](std::jthread& t) {
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  };
  finish(saveThread_);
  finish(tickThread_);
  finish(resumeThread_);
  std::lock_guard lock(eventsMu_);
  for (auto& d : workers_) finish(d.thread);
}

// ---- The list file -----------------------------------------------------------------------------

Result<> Manager::parseStateInto(std::string_view text) {
  // The whole text is decoded into a separate StateFile before the list is touched. A file that
  // fails to decode therefore leaves nothing behind, and loadState can read the backup into a
  // clean list.
  StateFile sf;
  if (auto r = util::decode_json(text, sf); !r) return r;
  std::set<std::string> seen;
  for (auto& d : sf.downloads) {
    // A record without an id is skipped, and of several with the same id the first one is kept.
    if (d.id.empty() || !seen.insert(d.id).second) continue;
    auto it = std::make_shared<Item>();
    d.headers = unprotectHeaders(d.headersEnc);
    // If the password cannot be unprotected, the item goes without it in memory while the
    // protected form stays in the record and is saved again.
    if (auto p = plat::Unprotect(d.passEnc)) it->pass = *p;
    // Nothing runs right after loading, so a status that claims activity becomes paused. wasActive
    // remembers it, and resumeAtStart picks the downloads to continue by that mark.
    if (Active(d.status)) {
      d.status = status::paused;
      d.wasActive = true;
    }
    if (d.status.empty()) d.status = status::paused;
    d.pending = false;
    // The queue may have gone from the configuration since the list was written; SetSettings moves
    // such downloads to "main" in the same way.
    if (!d.queue.empty() && !cfg_.settings.Queue(d.queue)) d.queue = "main";
    it->limiter.SetRate(static_cast<double>(d.limitBps));
    it->d = std::move(d);
    // Stamped before the insert, which puts the item at the newest end of the order by revision
    // without giving it a number.
    it->rev = ++rev_;
    insertLocked(it);
  }
  return {};
}

void Manager::loadState() {
  std::string path = util::join_path(dir_, "state.json");
  auto main = plat::ReadFile(path);
  // An empty file is treated like a missing one: no copy is set aside and the backup is read. If
  // the backup gives nothing either, the program starts with an empty list and no error.
  if (main && !main->empty()) {
    auto parsed = parseStateInto(*main);
    if (parsed) return;
    // A broken list is kept for the user, never deleted, and the backup read instead.
    std::string aside =
        util::join_path(dir_, fmt::format("state.corrupt-{}.json", std::time(nullptr)));
    moveAside(path, aside, parsed.error().msg, opts_.logf);
  }
  auto bak = plat::ReadFile(path + ".bak");
  if (bak && !bak->empty()) (void)parseStateInto(*bak);
}

Result<> Manager::saveState() {
  std::string text;
  {
    std::lock_guard lock(mu);
    bj::array list;
    list.reserve(order_.size());
    for (const auto& id : order_) {
      auto it = items_.find(id);
      if (it == items_.end()) continue;
      list.push_back(bj::value_from(it->second->d));
    }
    bj::object o;
    o["version"] = 1;
    o["downloads"] = std::move(list);
    text = util::to_compact(o);
  }
  // One mutex serves both files, so a write of the list and a write of the configuration do not
  // overlap.
  std::lock_guard save(saveMu_);
  return writeFileAtomic(util::join_path(dir_, "state.json"), text, 0600);
}

Result<> Manager::saveConfigNow() {
  Config copy;
  {
    std::lock_guard lock(mu);
    // The copy is made field by field: a field added to Config has to be added here too, or it is
    // written with its default value.
    copy.version = cfg_.version;
    copy.settings = cloneSettings(cfg_.settings);
    copy.uiToken = cfg_.uiToken;
    copy.extTokens = cfg_.extTokens;
  }
  std::lock_guard save(saveMu_);
  return saveConfig(dir_, copy);
}

// Only raises a flag and returns, so it is cheap to call after each change. The save loop does the
// writing about 700 ms later.
void Manager::dirty() {
  std::lock_guard lock(saveSigMu_);
  saveSig_ = true;
  saveSigCv_.notify_all();
}

// The loop holds a strong reference while it waits for a change, so an idle manager is let go when
// Close cancels ctx, not when its last outside owner drops it.
void Manager::saveLoop(std::weak_ptr<Manager> weak, util::Context ctx, util::Done done) {
  for (;;) {
    std::shared_ptr<Manager> self = weak.lock();
    if (!self) break;
    {
      // The hook takes the lock: it is made before the lock and ends after it.
      auto wake = ctx.on_cancel([&] {
        std::lock_guard lock(self->saveSigMu_);
        self->saveSigCv_.notify_all();
      });
      std::unique_lock lock(self->saveSigMu_);
      self->saveSigCv_.wait(lock, [&] { return self->saveSig_ || ctx.stopped(); });
      // Woken by the cancel with nothing to save. A change still waiting at that moment is left to
      // Close, which writes the list itself.
      if (!self->saveSig_) break;
      self->saveSig_ = false;
    }
    // Changes made during the wait or the write merge into at most one more save.
    if (!ctx.wait_for(700ms)) break;
    if (auto r = self->saveState(); !r) self->logf("save state: {}", r.error().msg);
  }
  done.close();
}

// ---- Lifecycle ---------------------------------------------------------------------------------

void Manager::resumeAtStart() {
  if (!settings()->resumeOnStart) return;
  // The items are collected under mu and started after it is released, because opMu is taken while
  // mu is free.
  std::vector<std::shared_ptr<Item>> todo;
  {
    std::lock_guard lock(mu);
    for (const auto& id : order_) {
      auto it = items_.find(id);
      if (it == items_.end()) continue;
      const Download& d = it->second->d;
      if (d.status == status::paused && d.wasActive) todo.push_back(it->second);
    }
  }
  for (auto& it : todo) {
    if (ctx_.stopped()) return;
    std::lock_guard op(it->opMu);
    (void)startItem(it, StartReason::Resume);
  }
}

// Shuts down in order: new downloads are refused, the runs are stopped and waited for up to
// closeWait, the loops are ended, and then the files are written. A second call returns at once,
// even if the first is still at work.
void Manager::Close() {
  std::vector<std::pair<std::shared_ptr<Runner>, util::Done>> runs;
  {
    std::lock_guard lock(mu);
    if (closed_) return;
    closed_ = true;
    for (auto& [id, it] : items_) {
      if (!it->run) continue;
      // Set under mu before any run is told to stop, so that the reason is already in place when
      // the run ends.
      it->stopIntent = "shutdown";
      runs.emplace_back(it->run, it->runEnded);
    }
  }
  // All runs are told to stop before the first one is waited for. They wind down side by side and
  // share one deadline, so ten slow runs take no longer than one.
  for (auto& r : runs) r.first->stop();

  auto step3 = std::chrono::steady_clock::now();
  auto deadline = step3 + closeWait;
  for (auto& r : runs) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= 0s) break;
    r.second.wait_for(left);
  }

  // A loop stuck in a pass must not keep the files from being written: wait for the loops
  // within the same bound, but at least a second, then write regardless.
  ctx_.cancel();
  toolBox_.close();
  auto loops_deadline = std::max(deadline, std::chrono::steady_clock::now() + 1s);
  auto wait_loop = [&](const util::Done& d) {
    auto left = loops_deadline - std::chrono::steady_clock::now();
    if (left > 0s) d.wait_for(left);
  };
  wait_loop(saveDone_);
  wait_loop(tickDone_);

  (void)saveState();
  (void)saveConfigNow();
  (void)stats_.save(dir_);
  resetTransport();

  // A loop that has not reported its end is not joined here, since that could block far beyond the
  // bound. The destructor joins it instead.
  auto join_if_done = [](std::jthread& t, const util::Done& d) {
    if (t.joinable() && d.closed() && t.get_id() != std::this_thread::get_id()) t.join();
  };
  join_if_done(saveThread_, saveDone_);
  join_if_done(tickThread_, tickDone_);
}

// Writes everything while the program goes on. The runners' journals come first; journalAll saves
// the list only if one of them wrote something, so the list is saved here in any case.
void Manager::Flush() {
  journalAll();
  if (auto r = saveState(); !r) logf("flush: {}", r.error().msg);
  (void)saveConfigNow();
  (void)stats_.save(dir_);
}

// ---- Small shared operations -----------------------------------------------------------------

std::chrono::system_clock::time_point Manager::now() const {
  // tickRetries takes its time from here, so a clock given in the options decides when a retry
  // falls due.
  if (opts_.clock) return opts_.clock();
  return std::chrono::system_clock::now();
}

// To be called under mu once a record's change is complete, because the indexes are brought up to
// date from the values found now. An item that is not listed gets a new revision but stays out of
// the order and the indexes.
void Manager::bumpLocked(Item& it) {
  it.rev = ++rev_;
  if (!it.idx.listed) return;
  // The newest change goes to the end, so the order by revision never needs sorting.
  if (revNewest_ != &it) {
    // With A, B and C from oldest to newest, a change to B links A to C and puts B behind C. An
    // item that is already the newest skips this and just takes the new number.
    Item::Indexed& x = it.idx;
    if (x.prev) x.prev->idx.next = x.next;
    if (x.next) x.next->idx.prev = x.prev;
    if (revOldest_ == &it) revOldest_ = x.next;
    x.prev = revNewest_;
    x.next = nullptr;
    if (revNewest_) revNewest_->idx.next = &it;
    revNewest_ = &it;
    if (!revOldest_) revOldest_ = &it;
  }
  reindexLocked(it);
}

// ---- Indexes ---------------------------------------------------------------------------------

namespace {

// The key of a family of numbered names: what stands before " (k)" and after ")".
std::string numberFamily(std::string_view before, std::string_view after) {
  // The length in front keeps different splits of the same text apart: "a" and "bc" give "1:abc",
  // while "ab" and "c" give "2:abc".
  return fmt::format("{}:{}{}", before.size(), before, after);
}

}  // namespace

// Each index is handled in the same way: work out how the record should count now, compare that
// with what x says was last entered, and on a difference remove the old entry and add the new one.
// The removal has to go by the values kept in x, because the record has already changed. A second
// call without a change does nothing, and an unlisted item drops out of all the indexes.
void Manager::reindexLocked(Item& it) {
  Item::Indexed& x = it.idx;
  const Download& d = it.d;

  // A completed download holds no name here. Its finished file is found on the disk by
  // uniqueNameLocked instead.
  bool named = x.listed && d.status != status::completed;
  if (named != x.named || (named && it.pathKeyLocked() != x.nameKey)) {
    if (x.named) {
      auto f = takenNames_.find(x.nameKey);
      if (f != takenNames_.end()) {
        // Several items can stand under one key, so just this one is removed and the key goes with
        // the last of them.
        std::erase(f->second, &it);
        if (f->second.empty()) takenNames_.erase(f);
      }
      numberedLocked(it, x.nameKey, false);
    }
    x.named = named;
    x.nameKey = named ? it.pathKeyLocked() : std::string();
    if (named) {
      takenNames_[x.nameKey].push_back(&it);
      numberedLocked(it, x.nameKey, true);
    }
  }

  // Pending downloads and those without a queue are not counted. When a queued download of "main"
  // starts running, waiting falls by one, active rises by one and total stays, since total covers
  // whatever is not completed.
  bool queued = x.listed && !d.pending && !d.queue.empty();
  bool total = queued && d.status != status::completed;
  bool waiting = queued && d.status == status::queued;
  bool active = queued && it.run != nullptr;
  if (queued != x.queued || (queued && d.queue != x.queue) || total != x.total ||
      waiting != x.waiting || active != x.active) {
    if (x.queued) {
      auto f = queueCounts_.find(x.queue);
      if (f != queueCounts_.end()) {
        // The flags act as 0 or 1 here, so only the counts this item had entered are taken back.
        f->second.total -= x.total;
        f->second.waiting -= x.waiting;
        f->second.active -= x.active;
        if (f->second.total == 0 && f->second.waiting == 0 && f->second.active == 0) {
          queueCounts_.erase(f);
        }
      }
    }
    x.queued = queued;
    x.queue = queued ? d.queue : std::string();
    x.total = total;
    x.waiting = waiting;
    x.active = active;
    if (queued) {
      QueueCount& c = queueCounts_[x.queue];
      c.total += total;
      c.waiting += waiting;
      c.active += active;
    }
  }

  // The map counts how many items hold each position, and its highest key gives nextQPosLocked the
  // end of the line without a walk of the list. Position 0 means none and is not entered.
  int64_t qpos = x.listed ? d.qPos : 0;
  if (qpos != x.qpos) {
    if (x.qpos != 0) {
      auto f = qposCounts_.find(x.qpos);
      if (f != qposCounts_.end() && --f->second <= 0) qposCounts_.erase(f);
    }
    if (qpos != 0) ++qposCounts_[qpos];
    x.qpos = qpos;
  }

  bool running = x.listed && it.run != nullptr;
  if (running != x.running) {
    if (running) {
      running_.push_back(&it);
    } else {
      std::erase(running_, &it);
    }
    x.running = running;
  }
}

void Manager::insertLocked(const std::shared_ptr<Item>& it) {
  const std::string id = it->d.id;
  bool fresh = items_.emplace(id, it).second;
  order_.push_back(id);
  ++orderGen_;
  if (!fresh) return;
  Item::Indexed& x = it->idx;
  // Set before the call to reindexLocked, which leaves an unlisted item out of every index.
  x.listed = true;
  x.seq = ++seq_;
  // At the end of the order by revision: the caller stamps it (or, loading the list, has
  // stamped it) with the newest revision before releasing mu.
  x.prev = revNewest_;
  x.next = nullptr;
  if (revNewest_) revNewest_->idx.next = it.get();
  revNewest_ = it.get();
  if (!revOldest_) revOldest_ = it.get();
  reindexLocked(*it);
}

// Takes the item out of the order by revision and the indexes, but leaves items_ and order_ to the
// caller. The indexes hold plain pointers, so this must happen before the item can be freed.
void Manager::unlistLocked(Item& it) {
  Item::Indexed& x = it.idx;
  if (!x.listed) return;
  if (x.prev) x.prev->idx.next = x.next;
  if (x.next) x.next->idx.prev = x.prev;
  if (revOldest_ == &it) revOldest_ = x.next;
  if (revNewest_ == &it) revNewest_ = x.prev;
  x.prev = x.next = nullptr;
  // Cleared before reindexing, which then sees an item that counts nowhere and removes its old
  // entries.
  x.listed = false;
  reindexLocked(it);
}

// Enters or removes the item under the numbered names its key can be read as. The key "/d/a
// (2).txt" splits into "/d/a" and ".txt", so the item goes to number 2 of the family "4:/d/a.txt".
// A key with several such groups is entered once for each.
void Manager::numberedLocked(Item& it, const std::string& key, bool add) {
  // Every place where the key reads "X (k)B" with k a number as the numbering writes it.
  for (size_t at = key.find(" ("); at != std::string::npos; at = key.find(" (", at + 1)) {
    size_t digits = at + 2, end = digits;
    while (end < key.size() && end - digits < 6 && key[end] >= '0' && key[end] <= '9') ++end;
    size_t n = end - digits;
    // "(0)", "(07)" and "(123456)" are passed over. The scan reads up to six digits so that a
    // longer number can be told from one of five, and the limit of five also bounds the size of
    // the vector indexed by k.
    if (n == 0 || n > 5 || key[digits] == '0' || end >= key.size() || key[end] != ')') continue;
    int k = std::stoi(key.substr(digits, n));
    std::string family = numberFamily(key.substr(0, at), key.substr(end + 1));
    if (add) {
      Numbers& nums = numbered_[family];
      // first is indexed by the number itself and holds one item for each; further items with the
      // same number go to more.
      if (nums.first.size() <= static_cast<size_t>(k)) nums.first.resize(k + 1, nullptr);
      if (!nums.first[k]) {
        nums.first[k] = &it;
      } else {
        nums.more.emplace(k, &it);
      }
      continue;
    }
    auto f = numbered_.find(family);
    if (f == numbered_.end()) continue;
    Numbers& nums = f->second;
    auto extra = nums.more.equal_range(k);
    if (static_cast<size_t>(k) < nums.first.size() && nums.first[k] == &it) {
      nums.first[k] = nullptr;
      // When the holder of the number leaves, one of the extra items moves into its slot, so the
      // number stays known as taken.
      if (extra.first != extra.second) {
        nums.first[k] = extra.first->second;
        nums.more.erase(extra.first);
      }
    } else {
      for (auto g = extra.first; g != extra.second; ++g) {
        if (g->second == &it) {
          nums.more.erase(g);
          break;
        }
      }
    }
    while (!nums.first.empty() && !nums.first.back()) nums.first.pop_back();
    if (nums.first.empty() && nums.more.empty()) numbered_.erase(f);
  }
}

// Tells whether an item other than self holds the key. Outdated entries are only collected in
// stale: reindexing them here would erase from the very vector the loop is walking.
bool Manager::takenByAnotherLocked(const std::string& key, const Item* self,
                                   std::vector<Item*>* stale) {
  auto f = takenNames_.find(key);
  if (f == takenNames_.end()) return false;
  // An entry counts only while its record still takes the path: a record changed without
  // being indexed again (only ever the freeing way, by hand) is corrected by the caller
  // instead of keeping a name taken for ever.
  for (Item* other : f->second) {
    if (other == self) continue;
    if (other->d.status != status::completed && other->pathKeyLocked() == key) return true;
    if (stale) stale->push_back(other);
  }
  return false;
}

// inChange is the item whose record is being edited, or null. With all false the function returns
// before it compares the queue counts, the running items, the positions and the order by revision.
void Manager::checkIndexesLocked(const Item* inChange, bool all) const {
#ifndef NDEBUG
  // Every test that moves a download through its life checks the indexes here against what a
  // walk of the list gives; long lists are left out so that checked builds stay usable.
  if (items_.size() > 400) return;
  std::unordered_map<std::string, QueueCount> queues;
  std::vector<const Item*> running;
  std::vector<const Item*> byRev;
  for (const auto& [id, it] : items_) {
    const Download& d = it->d;
    const Item::Indexed& x = it->idx;
    assert(x.listed);
    if (it.get() != inChange) byRev.push_back(it.get());
    if (it.get() == inChange) {
      // Its change is not over yet: it counts as it was last indexed.
      if (x.queued) {
        QueueCount& c = queues[x.queue];
        c.total += x.total;
        c.waiting += x.waiting;
        c.active += x.active;
      }
      if (x.running) running.push_back(it.get());
      continue;
    }
    // Every path taken is indexed; an entry that no longer holds is corrected when looked up.
    if (d.status != status::completed) {
      assert(x.named && x.nameKey == it->pathKeyLocked());
    }
    if (x.named) {
      auto f = takenNames_.find(x.nameKey);
      assert(f != takenNames_.end() &&
             std::find(f->second.begin(), f->second.end(), it.get()) != f->second.end());
    }
    if (!d.pending && !d.queue.empty()) {
      QueueCount& c = queues[d.queue];
      c.total += d.status != status::completed;
      c.waiting += d.status == status::queued;
      c.active += it->run != nullptr;
    }
    if (it->run) running.push_back(it.get());
  }
  std::erase_if(queues, [](const auto& kv) {
    return kv.second.total == 0 && kv.second.waiting == 0 && kv.second.active == 0;
  });
  // A placement checks only what it relies on: the queues' counts have no lookup that could
  // correct them, so every change must keep them.
  if (!all) return;
  auto kept = queueCounts_;
  std::erase_if(kept, [](const auto& kv) {
    return kv.second.total == 0 && kv.second.waiting == 0 && kv.second.active == 0;
  });
  assert(queues.size() == kept.size());
  for (const auto& [q, c] : queues) {
    auto f = kept.find(q);
    assert(f != kept.end() && f->second.total == c.total && f->second.waiting == c.waiting &&
           f->second.active == c.active);
  }
  assert(running.size() == running_.size());
  int64_t top = 0;
  for (const auto& [id, it] : items_) {
    top = std::max(top, it.get() == inChange ? it->idx.qpos : it->d.qPos);
  }
  assert(top == (qposCounts_.empty() ? 0 : std::max<int64_t>(0, qposCounts_.rbegin()->first)));
  std::sort(byRev.begin(), byRev.end(),
            [](const Item* a, const Item* b) { return a->rev < b->rev; });
  const Item* at = revOldest_;
  for (const Item* want : byRev) {
    if (at == inChange) at = at->idx.next;
    assert(at == want);
    at = at->idx.next;
  }
  if (at == inChange && at) at = at->idx.next;
  assert(at == nullptr);
#else
  (void)inChange;
  (void)all;
#endif
}

// Has to follow an edit of cfg_.settings, as readers of the snapshot see nothing of it before. The
// old snapshot is replaced, not altered, so whoever still holds it keeps a consistent set.
void Manager::publishSettingsLocked() {
  auto next = std::make_shared<const Settings>(cloneSettings(cfg_.settings));
  {
    std::lock_guard lock(snapMu_);
    snap_ = std::move(next);
  }
  ++setRev_;
}

// The setting is in units of 1024 bytes, so 500 becomes a rate of 512000 bytes. A limit that is
// switched off or not positive is passed on as rate 0.
void Manager::applyLimitLocked() {
  const Settings& s = cfg_.settings;
  double rate =
      s.speedLimitOn && s.speedLimitKB > 0 ? static_cast<double>(s.speedLimitKB) * 1024 : 0;
  limiter_.SetRate(rate);
}

core::Settings Manager::PublicSettings() const { return publicSettings(*settings()); }

namespace {

// A folder typed by the user when it is absolute, cleaned; otherwise the fallback.
std::string cleanDirOr(std::string_view dir, const std::string& fallback) {
  std::string t = typedDir(dir);
  if (!t.empty() && util::to_path(t).is_absolute()) return util::clean_path(t);
  return fallback;
}

}  // namespace

Result<> Manager::SetSettings(const core::Settings& next) {
  core::Settings s = cloneSettings(next);
  bool proxyChanged = false;
  bool autostartChanged = false;
  bool autostartWanted = false;
  {
    std::lock_guard lock(mu);
    const core::Settings& old = cfg_.settings;
    // An empty password with hasPass set means that the stored one is to be kept. An empty one
    // without the flag clears it.
    if (s.proxy.pass.empty() && s.proxy.hasPass) s.proxy.pass = old.proxy.pass;
    std::vector<SiteLogin> logins;
    for (auto& l : s.siteLogins) {
      l.host = util::to_lower(util::trim(l.host));
      if (l.pass.empty() && l.hasPass) {
        for (const auto& o : old.siteLogins) {
          // The stored password is carried over only for the same host and user, so an entry
          // changed to another host does not take the old password along.
          if (o.host == l.host && o.user == l.user) {
            l.pass = o.pass;
            break;
          }
        }
      }
      l.hasPass = false;
      // An entry without a host or a user is dropped from the saved list.
      if (l.host.empty() || l.user.empty()) continue;
      logins.push_back(std::move(l));
    }
    s.siteLogins = std::move(logins);
    s.proxy.hasPass = false;
    s.defaultDir = cleanDirOr(s.defaultDir, old.defaultDir);
    // Comes after the default folder is settled, because a category without an absolute folder of
    // its own falls back to that one.
    for (auto& c : s.categories) c.dir = cleanDirOr(c.dir, s.defaultDir);
    std::vector<QueueCfg> queues;
    std::set<std::string> ids;
    for (auto& q : s.queues) {
      q.id = util::trim(q.id);
      // A queue that arrives without an id is a new one and gets a random id. If an id appears
      // twice, the first queue keeps it.
      if (q.id.empty()) q.id = "q" + util::randomToken(3);
      if (!ids.insert(q.id).second) continue;
      std::sort(q.schedule.days.begin(), q.schedule.days.end());
      queues.push_back(std::move(q));
    }
    s.queues = std::move(queues);
    s.normalize();
    // The comparisons come before the assignment below, since old refers to the settings that it
    // overwrites.
    proxyChanged = s.proxy != old.proxy;
    autostartChanged = s.autostart != old.autostart;
    autostartWanted = s.autostart;
    cfg_.settings = std::move(s);
    for (auto& [id, it] : items_) {
      // Downloads of a removed queue move to "main", and the bump carries their counts over to
      // that queue.
      if (!it->d.queue.empty() && !cfg_.settings.Queue(it->d.queue)) {
        it->d.queue = "main";
        bumpLocked(*it);
      }
    }
    std::erase_if(qstate, [&](const auto& kv) { return !cfg_.settings.Queue(kv.first); });
    publishSettingsLocked();
    applyLimitLocked();
  }
  if (proxyChanged) resetTransport();
  // The autostart entry is also written when the system's state differs from the wanted one, even
  // if the setting itself did not change. This runs after mu is released.
  if (opts_.manageAutostart && (autostartChanged || plat::AutostartEnabled() != autostartWanted)) {
    std::string exe = plat::ExecutablePath();
    if (!exe.empty()) {
      if (auto r = plat::SetAutostart(autostartWanted, exe, "--minimized"); !r) {
        logf("autostart: {}", r.error().msg);
      }
    }
  }
  return saveConfigNow();
}

// A relative or empty folder is an error here, whereas SetSettings quietly falls back to another
// folder. Downloads already in the list keep the folder they were given.
Result<> Manager::SetCategoryDir(const std::string& id, const std::string& dir) {
  std::string folder = cleanDirOr(dir, "");
  if (folder.empty())
    return std::unexpected(util::plain("the folder must be given with its full path"));
  {
    std::lock_guard lock(mu);
    std::string want = util::trim(id);
    Category* found = nullptr;
    for (auto& c : cfg_.settings.categories) {
      if (c.id == want) {
        found = &c;
        break;
      }
    }
    if (!found) return std::unexpected(util::plain("there is no such category"));
    if (found->dir == folder) return {};
    found->dir = folder;
    publishSettingsLocked();
  }
  return saveConfigNow();
}

Result<> Manager::SetSpeedLimit(bool on, int64_t kib) {
  {
    std::lock_guard lock(mu);
    cfg_.settings.speedLimitOn = on;
    // Zero or less leaves the stored number alone, so the limit can be switched off and on again
    // without losing its value.
    if (kib > 0) cfg_.settings.speedLimitKB = kib;
    publishSettingsLocked();
    applyLimitLocked();
  }
  return saveConfigNow();
}

// Each origin has one token. Asking again returns the stored one and ignores the name given; a new
// token is written to the configuration right away.
std::string Manager::ExtTokenFor(const std::string& origin, const std::string& name) {
  ExtToken made;
  {
    std::lock_guard lock(mu);
    for (const auto& t : cfg_.extTokens) {
      if (t.origin == origin) return t.token;
    }
    made.origin = origin;
    made.token = util::randomToken(32);
    made.name = name;
    made.created = nowMs();
    cfg_.extTokens.push_back(made);
  }
  (void)saveConfigNow();
  return made.token;
}

// An empty result means that the token is unknown. Texts shorter than 32 characters, the empty one
// included, are turned away before the lookup.
std::string Manager::ExtTokenOrigin(const std::string& token) const {
  if (token.size() < 32) return {};
  std::lock_guard lock(mu);
  for (const auto& t : cfg_.extTokens) {
    if (t.token == token) return t.origin;
  }
  return {};
}

bool Manager::ExtPaired(const std::string& origin) const {
  std::lock_guard lock(mu);
  return std::any_of(cfg_.extTokens.begin(), cfg_.extTokens.end(),
                     [&](const ExtToken& t) { return t.origin == origin; });
}

// From here on the origin's token is no longer found, and pairing the origin again makes a new
// one.
void Manager::ExtRevoke(const std::string& origin) {
  {
    std::lock_guard lock(mu);
    std::erase_if(cfg_.extTokens, [&](const ExtToken& t) { return t.origin == origin; });
  }
  (void)saveConfigNow();
}

std::vector<ExtToken> Manager::ExtList() const {
  std::lock_guard lock(mu);
  std::vector<ExtToken> out = cfg_.extTokens;
  // The tokens are blanked in the copy, so the list can be shown without giving them out.
  for (auto& t : out) t.token.clear();
  return out;
}

uint64_t Manager::SettingsRev() const {
  std::lock_guard lock(mu);
  return setRev_;
}

std::string Manager::UIToken() const {
  std::lock_guard lock(mu);
  return cfg_.uiToken;
}

void Manager::Listen(Listener fn) {
  std::lock_guard lock(mu);
  listeners_.push_back(std::move(fn));
}

// Each listener runs on a thread of its own and without mu, so a slow one holds up nobody and each
// may call back into the manager. The price is that two events sent close together can arrive in
// either order.
void Manager::emit(const Event& e) {
  std::vector<Listener> ls;
  {
    std::lock_guard lock(mu);
    ls = listeners_;
  }
  for (auto& fn : ls) spawn([fn, e] { fn(e); });
}

// Threads that have finished are joined and removed at the next call, so the list does not grow
// with each event. fn must not let an exception escape, because that would end the whole program.
void Manager::spawn(std::function<void()> fn) {
  std::lock_guard lock(eventsMu_);
  std::erase_if(workers_, [](Worker& w) {
    // The flag is set as the thread's last act, so the join that follows has next to nothing to
    // wait for.
    if (!w.finished->load()) return false;
    if (w.thread.joinable()) w.thread.join();
    return true;
  });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back(Worker{std::jthread([fn = std::move(fn), finished] {
                              fn();
                              finished->store(true);
                            }),
                            finished});
}

void Manager::queuePassSoon() {
  {
    // Requests that come while a pass runs merge into one more pass after it.
    std::lock_guard lock(qpassMu_);
    if (qpassRunning_) {
      qpassAgain_ = true;
      return;
    }
    qpassRunning_ = true;
  }
  std::weak_ptr<Manager> weak = weak_from_this();
  spawn([weak] {
    auto self = weak.lock();
    if (!self) return;
    for (;;) {
      self->tickQueues();
      // The check for another request and the lowering of qpassRunning_ share one hold of the
      // mutex. A request therefore either sees the running flag and gets one more pass, or finds
      // it down and starts a new thread.
      std::lock_guard lock(self->qpassMu_);
      if (!self->qpassAgain_) {
        self->qpassRunning_ = false;
        return;
      }
      self->qpassAgain_ = false;
    }
  });
}

std::vector<Download> Manager::records() const {
  std::lock_guard lock(mu);
  std::vector<Download> out;
  for (const auto& id : order_) {
    auto it = items_.find(id);
    if (it != items_.end()) out.push_back(it->second->d);
  }
  return out;
}

std::vector<std::pair<std::string, uint64_t>> Manager::tombs() const {
  std::lock_guard lock(mu);
  return tombs_;
}

uint64_t Manager::revision() const {
  std::lock_guard lock(mu);
  return rev_;
}

// The pointer keeps the item alive even if it is removed from the list meanwhile; reading its
// record still needs mu.
std::shared_ptr<Item> Manager::itemByID(const std::string& id) const {
  std::lock_guard lock(mu);
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second;
}

// ---- Placement
// -----------------------------------------------------------------------------------

std::string Manager::absDir(std::string_view text) const {
  // Empty text stays empty, which the callers take as no folder given, and a relative folder is
  // placed below the default folder. This one reads the published settings, while absDirLocked
  // reads cfg_ for callers that hold mu.
  std::string t = typedDir(text);
  if (t.empty()) return {};
  fs::path p = util::to_path(t);
  if (!p.is_absolute()) p = util::to_path(settings()->defaultDir) / p;
  return util::clean_path(util::path_text(p));
}

std::string Manager::absDirLocked(std::string_view text) const {
  std::string t = typedDir(text);
  if (t.empty()) return {};
  fs::path p = util::to_path(t);
  if (!p.is_absolute()) p = util::to_path(cfg_.settings.defaultDir) / p;
  return util::clean_path(util::path_text(p));
}

// Empty text passes. Any other folder is created if it is missing, so the check can leave a new
// folder behind.
Result<> Manager::CheckDir(const std::string& text) const {
  std::string dir = absDir(text);
  if (dir.empty()) return {};
  return usableDir(dir);
}

int64_t Manager::nextQPosLocked() const {
  // With positions 3 and 7 in use the next one is 8, and with none it is 1. Gaps below the highest
  // position are not filled.
  int64_t top = qposCounts_.empty() ? 0 : std::max<int64_t>(0, qposCounts_.rbegin()->first);
  return top + 1;
}

// Finds a name that no other unfinished download, no file on the disk and no part file takes. The
// item with this id is left out of the test, so placing it again can give the same name. The
// caller keeps holding mu until the name is in the record and indexed, or two downloads could be
// given the same one.
std::string Manager::uniqueNameLocked(const std::string& dir, const std::string& name,
                                      const std::string& id) {
  auto self_it = items_.find(id);
  const Item* self = self_it == items_.end() ? nullptr : self_it->second.get();
  checkIndexesLocked(self, false);
  std::vector<Item*> stale;
  auto taken = [&](const std::string& candidate) {
    std::string path = util::join_path(dir, candidate);
    if (takenByAnotherLocked(pathKey(path), self, &stale)) return true;
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone still counts as a taken
    // name.
    bool exists = fs::exists(fs::symlink_status(util::to_path(path), ec));
    // Only the download's own finished file may be overwritten by a restart, and only while
    // no other download of the list owns that path.
    if (exists && !(self && self->replace && samePath(path, self->replacePath) &&
                    !anotherOwnsPathLocked(path, id))) {
      return true;
    }
    // A part file left by another download also blocks the name, even if the final file does not
    // exist. Only the item's own part file is let through.
    std::string part = path + ".qlmpart";
    if (!fs::exists(fs::symlink_status(util::to_path(part), ec))) return false;
    if (!self) return true;
    return !samePath(self->d.partPath, part);
  };
  // The numbers other downloads take are skipped without building their candidates, when
  // the candidates' keys are the family's "X (k)B" (the key of a path is made letter by
  // letter, so two numbers show it for all).
  const Numbers* numbers = nullptr;
  auto [stem, ext] = numberedParts(name);
  std::string b = util::fold_case(ext);
  // For the stem "a" and the extension ".txt" in /d, the keys are "/d/a (1).txt" and "/d/a
  // (2).txt", which leaves "/d/a" as the part before the number. If the two keys do not fit that
  // pattern, numbers stays null and the candidates go through the full test.
  std::string one = pathKey(util::join_path(dir, stem + " (1)" + ext));
  std::string tail = " (1)" + b;
  if (one.size() >= tail.size() && one.ends_with(tail)) {
    std::string x = one.substr(0, one.size() - tail.size());
    if (pathKey(util::join_path(dir, stem + " (2)" + ext)) == x + " (2)" + b) {
      auto f = numbered_.find(numberFamily(x, b));
      if (f != numbered_.end()) numbers = &f->second;
    }
  }
  // A download that completed without being indexed again no longer counts; anything a skip
  // does not settle is left to the full test.
  auto holds = [self](const Item* other) {
    return other != self && other->d.status != status::completed;
  };
  // Left empty when the family has no numbers. When set, true means that the number is surely
  // taken, while false only means that the full test has to decide.
  std::function<bool(int)> known;
  if (numbers) {
    known = [numbers, holds](int k) {
      size_t at = static_cast<size_t>(k);
      if (at >= numbers->first.size() && numbers->more.empty()) return false;
      if (at < numbers->first.size() && numbers->first[at] && holds(numbers->first[at])) {
        return true;
      }
      auto extra = numbers->more.equal_range(k);
      for (auto g = extra.first; g != extra.second; ++g) {
        if (holds(g->second)) return true;
      }
      return false;
    };
  }
  std::string out = uniqueName(name, taken, known);
  // Comes last because reindexing can erase the entry of numbered_ that numbers points into.
  for (Item* other : stale) reindexLocked(*other);
  return out;
}

// Settles category, folder, file name and part path, in that order, as each depends on the one
// before. The record is not indexed again here, so the caller follows with bumpLocked under the
// same lock.
void Manager::placeLocked(Item& it) {
  Download& d = it.d;
  const Settings& s = cfg_.settings;
  if (d.dirLocked) {
    // A locked folder stays as it is; only a category that does not exist is replaced by the one
    // that fits the file name.
    if (!s.CategoryByID(d.category)) d.category = s.CategoryFor(d.fileName).id;
  } else {
    Category c = s.CategoryFor(d.fileName);
    d.category = c.id;
    d.dir = c.dir;
  }
  if (util::trim_view(d.dir).empty()) d.dir = s.defaultDir;
  d.fileName = uniqueNameLocked(d.dir, d.fileName, d.id);
  d.partPath = util::join_path(d.dir, d.fileName + ".qlmpart");
}

View Manager::viewLocked(const Item& it) const {
  const Download& d = it.d;
  View v;
  v.id = d.id;
  v.url = d.url;
  v.finalURL = d.finalURL;
  v.kind = d.kind;
  v.dir = d.dir;
  v.fileName = d.fileName;
  v.path = util::join_path(d.dir, d.fileName);
  v.category = d.category;
  v.queue = d.queue;
  v.qPos = d.qPos;
  v.size = d.size;
  v.done = d.done;
  v.status = d.status;
  v.err = d.err;
  v.errCode = d.errCode;
  v.resumable = d.resumable;
  // Zero in the record means no wish of its own, so the view shows the general setting.
  v.maxConns = d.maxConns >= 1 ? d.maxConns : cfg_.settings.maxConns;
  v.conns = it.conns;
  v.speed = it.speed;
  // With a size of 1000, 400 done and a speed of 200 this gives 3 seconds. The tests rule out a
  // division by zero, an unknown size of -1 and a negative time.
  if (it.run && it.speed > 0 && d.size > 0 && d.size >= d.done) {
    v.eta = (d.size - d.done) / it.speed;
  }
  v.referer = d.referer;
  v.desc = d.desc;
  v.title = d.title;
  v.pageURL = d.pageURL;
  v.contentType = d.contentType;
  v.created = d.created;
  v.lastTry = d.lastTry;
  v.finished = d.finished;
  v.activeMs = d.activeMs;
  v.avgSpeed = d.avgSpeed;
  v.limit = d.limitBps;
  v.checksum = d.checksum;
  v.pending = d.pending;
  // A queued download that has to wait shows the time it waits for; otherwise the view shows the
  // time of the next retry.
  v.retryAt = d.status == status::queued && d.notBefore > 0 ? d.notBefore : d.retryAt;
  v.user = d.user;
  // The view tells that there is a password, not what it is.
  v.hasPass = !d.passEnc.empty();
  v.openDone = d.openDone;
  v.hls = d.hls;
  v.yt = d.yt;
  if (d.status == status::completed) {
    std::error_code ec;
    v.exists = fs::exists(fs::symlink_status(util::to_path(v.path), ec));
  }
  v.rev = it.rev;
  return v;
}

// ---- Adding ------------------------------------------------------------------------------------

Result<View> Manager::Add(const AddRequest& req) {
  // The request is checked and the item built without mu, since nobody else knows the item yet.
  // The lock is taken when the item enters the list, and a start follows after the lock is
  // released.
  std::string address = util::trim(req.url);
  auto u = util::parse_url(address);
  if (!u || !u->has_scheme()) return std::unexpected(util::plain("the address is not valid"));
  std::string scheme = lower_scheme(*u);
  std::string kind;
  if (scheme == "ftp") {
    kind = kind::ftp;
  } else if (scheme == "http" || scheme == "https") {
    // The requested kind counts only when it names HLS or yt-dlp; any other value on a web address
    // gives a plain HTTP download.
    kind = req.kind == kind::hls || req.kind == kind::ytdlp ? req.kind : kind::http;
  } else {
    return std::unexpected(
        util::plain(fmt::format("addresses starting with {} are not supported",
                                util::quoted(std::string(u->scheme()) + "://"))));
  }
  if (!u->has_authority() || util::url_hostname(*u).empty()) {
    return std::unexpected(util::plain("the address is not valid"));
  }
  if (address.size() > 16384) return std::unexpected(util::plain("the address is too long"));

  std::shared_ptr<const Settings> s = settings();
  auto item = std::make_shared<Item>();
  Download& d = item->d;
  // -1 stands for an unknown size until a hint or a runner supplies one.
  d.size = -1;
  d.status = status::paused;
  d.id = newID();
  d.url = address;
  d.kind = kind;
  d.created = nowMs();
  d.referer = util::trim(req.referer);
  d.userAgent = util::trim(req.userAgent);
  d.title = util::trim(req.title);
  d.desc = req.desc;
  d.pageURL = req.pageURL;
  d.user = req.user;
  d.openDone = req.openDone;
  d.pending = req.pending;
  if (req.sizeHint > 0) d.size = req.sizeHint;

  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : req.headers) {
    std::string n = util::trim(name);
    if (n.empty() || dropped_header(util::to_lower(n))) continue;
    headers[n] = value;
  }
  // Written after the other headers, so the separate cookie field replaces an entry called
  // "Cookie" among them.
  if (std::string cookie = util::trim(req.cookie); !cookie.empty()) headers["Cookie"] = cookie;
  if (!headers.empty()) {
    d.headers = headers;
    d.headersEnc = protectHeaders(headers);
  }
  if (!req.pass.empty()) d.passEnc = plat::Protect(req.pass);
  // Capped at 32; without a request the record keeps its default and the general setting applies.
  if (req.maxConns > 0) d.maxConns = std::min<int64_t>(req.maxConns, 32);
  d.checksum = parseChecksum(req.checksum);

  std::string host = util::url_hostname(*u);
  if (!util::trim_view(req.fileName).empty()) {
    d.fileName = SanitizeFileName(util::trim(req.fileName));
    d.nameLocked = true;
  } else {
    d.fileName = NameFromURL(address);
    bool media = kind == kind::hls || kind == kind::ytdlp;
    // The title replaces a name taken from the address when that name says little, or for media,
    // where the address names a playlist or page. The extension of the address is kept.
    if (!d.title.empty() && (media || looksGeneric(d.fileName))) {
      d.fileName = SanitizeFileName(d.title + extOf(d.fileName));
    }
  }
  if (kind == kind::hls) {
    HLSInfo h;
    h.variant = req.variant;
    h.audio = req.audioURL;
    h.label = req.label;
    h.toMp4 = s->hlsToMp4;
    d.hls = h;
    std::string ext = extOf(d.fileName);
    // The extension is exchanged, not added to: a name ending in ".m3u8" ends in ".mp4"
    // afterwards.
    d.fileName = SanitizeFileName(d.fileName.substr(0, d.fileName.size() - ext.size()) + ".mp4");
    if (!d.nameLocked && d.title.empty() && looksGeneric(d.fileName)) {
      d.fileName = SanitizeFileName(host + " video.mp4");
    }
  } else if (kind == kind::ytdlp) {
    YTInfo y;
    y.format = req.format;
    y.label = req.label;
    y.audio = req.audioOnly;
    d.yt = y;
    if (!d.nameLocked) d.fileName = videoBaseName(d.title, host);
  }

  // A folder in the request comes first, then the requested category's folder, then the music or
  // video category for media. These set dirLocked, which stops placeLocked from choosing a folder
  // by file name; without it, that is where the folder comes from.
  std::string dir = absDir(req.dir);
  const Category* asked = s->CategoryByID(req.category);
  if (!dir.empty()) {
    if (auto r = usableDir(dir); !r) return std::unexpected(r.error());
    d.dir = dir;
    d.dirLocked = true;
    if (asked) d.category = asked->id;
  } else if (asked) {
    d.category = asked->id;
    d.dir = asked->dir;
    d.dirLocked = true;
  } else if (kind == kind::hls || kind == kind::ytdlp) {
    const Category* c = s->CategoryByID(req.audioOnly ? "music" : "video");
    if (c) {
      d.category = c->id;
      d.dir = c->dir;
      d.dirLocked = true;
    }
  }

  std::string queue = util::trim(req.queue);
  if (s->Queue(queue)) d.queue = queue;
  // A pending download starts right away too. A queue the settings do not know is ignored, and
  // only a download that is not started now is put into "main" for want of one.
  bool start_now = req.start || req.pending;
  if (!start_now && d.queue.empty()) d.queue = "main";

  item->pass = req.pass;
  View view;
  {
    std::lock_guard lock(mu);
    if (closed_) return std::unexpected(util::plain("the program is shutting down"));
    // Insert, placement and bump share one hold of mu. In between, the item is indexed under its
    // unplaced name, and bumpLocked moves it to the final one before anybody else can look.
    insertLocked(item);
    placeLocked(*item);
    if (!d.queue.empty()) d.qPos = nextQPosLocked();
    if (!start_now) d.status = status::queued;
    if (d.pending) item->pendSince = nowMs();
    bumpLocked(*item);
  }

  if (start_now) {
    std::lock_guard op(item->opMu);
    // A failed start is logged and does not fail the call: the download is in the list by then,
    // and the returned view shows its state.
    if (auto r = startItem(item, StartReason::ByHand); !r) {
      logf("start {}: {}", item->d.id, r.error().msg);
    }
  }
  dirty();
  if (!req.pending) {
    Event e;
    e.type = event::added;
    {
      std::lock_guard lock(mu);
      e.id = item->d.id;
      e.name = item->d.fileName;
    }
    emit(e);
  }
  queuePassSoon();
  std::lock_guard lock(mu);
  return viewLocked(*item);
}

// ---- The transport ------------------------------------------------------------------------------

void Manager::resetTransport() {
  if (net_) net_->resetTransport();
}

std::shared_ptr<HttpClient> Manager::newClient() { return net_->newClient(); }

// ---- The tick loop
// -------------------------------------------------------------------------------

void Manager::tickLoop(std::weak_ptr<Manager> weak, util::Context ctx, util::Done done,
                       uint64_t journalEvery) {
  using Clock = std::chrono::steady_clock;
  // Ticks aim at fixed times half a second apart, so the length of a pass does not shift the
  // rhythm. If the tick due at 0.5 s ends at 1.7 s, those of 1.0 and 1.5 s are dropped and the
  // next comes at 2.0 s.
  auto next = Clock::now() + 500ms;
  for (uint64_t n = 1;; ++n) {
    if (!ctx.wait_for(next - Clock::now())) break;
    {
      // The strong reference lasts for one tick only, so the loop does not keep the manager alive
      // while it waits.
      std::shared_ptr<Manager> self = weak.lock();
      if (!self) break;
      self->tickOnce(n, journalEvery);
    }
    // Ticks missed while a pass ran are dropped, not made up in a burst.
    next += 500ms;
    auto now = Clock::now();
    while (next <= now) next += 500ms;
  }
  done.close();
}

void Manager::setTickHook(std::function<void()> hook) {
  std::lock_guard lock(mu);
  tickHook = std::move(hook);
}

void Manager::setRunnerFactory(RunnerFactory factory) {
  std::lock_guard lock(mu);
  runnerFactory = std::move(factory);
}

void Manager::tickOnce(uint64_t n, uint64_t journalEvery) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu);
    // Copied under mu and called without it, so the hook can use the manager's own methods.
    hook = tickHook;
  }
  if (hook) hook();
  tickProgress();
  // Every second tick, which is about once a second. The statistics below are saved every 120
  // ticks, which is once a minute.
  if (n % 2 == 0) {
    tickQueues();
    tickRetries();
    tickPending();
    tickSchedules();
  }
  if (n % journalEvery == 0) journalAll();
  if (n % 120 == 0) (void)stats_.save(dir_);
}

void Manager::tickProgress() {
  auto t = std::chrono::steady_clock::now();
  int64_t total = 0;
  {
    std::lock_guard lock(mu);
    for (auto& [id, it] : items_) {
      if (!it->run) continue;
      auto [done, size] = it->run->progress();
      bool changed = false;
      if (done != it->d.done) {
        // Only growth counts as received bytes. If done goes from 100 to 40 and then to 70, the
        // step back adds nothing and the last step adds 30.
        if (done > it->lastDone) total += done - it->lastDone;
        it->lastDone = done;
        it->d.done = done;
        changed = true;
      }
      // A negative size means that the runner does not know it yet, and a size already in the
      // record is then kept.
      if (size >= 0 && size != it->d.size) {
        it->d.size = size;
        changed = true;
      }
      it->meter.Add(t, done);
      int64_t speed = it->meter.Rate(3s);
      // An item whose speed, progress, size and connections all stayed the same is not bumped, so
      // it does not show up as changed.
      bool speed_changed = speed != it->speed;
      it->speed = speed;
      int64_t conns = it->run->connCount();
      if (conns != it->conns) {
        it->conns = conns;
        bumpLocked(*it);
      } else if (speed_changed || changed) {
        bumpLocked(*it);
      }
    }
  }
  if (total > 0) stats_.addBytes(std::chrono::system_clock::now(), total);
}

void Manager::journalAll() {
  std::vector<std::shared_ptr<Runner>> runs;
  {
    std::lock_guard lock(mu);
    for (auto& [id, it] : items_) {
      if (it->run) runs.push_back(it->run);
    }
  }
  bool wrote = false;
  // The call stands to the left of the or, so every runner writes its journal. The other way
  // round, the first one that wrote would keep the rest from being asked.
  for (auto& r : runs) wrote = r->journal() || wrote;
  if (wrote) {
    if (auto r = saveState(); !r) logf("journal: {}", r.error().msg);
  }
}

void Manager::tickRetries() {
  int64_t t = util::to_ms(now());
  std::vector<std::shared_ptr<Item>> due;
  {
    std::lock_guard lock(mu);
    for (const auto& id : order_) {
      auto f = items_.find(id);
      if (f == items_.end()) continue;
      const auto& it = f->second;
      // A retryAt of 0 means that no retry is planned, so such an error stays until something else
      // starts the download.
      if (!it->run && it->d.status == status::error && it->d.retryAt > 0 && it->d.retryAt <= t) {
        due.push_back(it);
      }
    }
  }
  for (auto& it : due) {
    std::lock_guard op(it->opMu);
    (void)startItem(it, StartReason::Retry);
  }
}

void Manager::tickPending() {
  int64_t t = nowMs();
  std::vector<std::string> gone;
  {
    std::lock_guard lock(mu);
    for (auto& [id, it] : items_) {
      if (!it->d.pending) continue;
      // Two limits apply to a pending download. Once dlgEver is set, 150 seconds without a new
      // dlgSeen remove it; if it was never set, the download is kept after 90 seconds and merely
      // stops being pending.
      if (it->dlgEver && t - it->dlgSeen > 150000) {
        gone.push_back(id);
      } else if (!it->dlgEver && t - it->pendSince > 90000) {
        it->d.pending = false;
        bumpLocked(*it);
      }
    }
  }
  // Done after the loop and without mu, because a removal would change the map the loop is
  // walking.
  for (const auto& id : gone) (void)Remove(id, true);
}

}  // namespace qlm::core
