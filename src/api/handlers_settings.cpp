// The options dialog's routes (settings, a category's folder, the speed limit), the queue
// controls, the statistics, the tools page, the browser page, the link batches, the in-page
// folder browser and the system folder dialog. Each handler translates one body or query into
// one operation of the manager or of the platform layer.
#include "api/handlers_settings.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "api/ext.h"
#include "core/batch.h"
#include "core/config.h"
#include "core/filename.h"
#include "core/httpsrc.h"
#include "core/net.h"
#include "plat/plat.h"
#include "util/encoding.h"
#include "util/strings.h"
#include "util/url.h"

namespace qlm::api {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Used two ways: as the limit handed to the two parsers behind /api/batch/expand, and as the
// longest list /api/batch/add accepts. It is signed for those parsers, hence the cast where it
// meets a size().
constexpr int64_t maxBatch = 5000;
// Counts the entries kept after sorting and filtering in listDir, not the names read from the
// disk.
constexpr size_t maxListed = 3000;
// Bounds the loop in climb, one existence test per level, so a very deep path cannot keep a
// request busy.
constexpr int maxClimb = 64;

const std::vector<std::string> settingsKeys = {
    "language",      "theme",          "defaultDir", "categories", "maxConns",
    "speedLimitOn",  "speedLimitKB",   "proxy",      "capture",    "siteLogins",
    "resumeOnStart", "completeDialog", "userAgent",  "maxRetries", "idleTimeoutSec",
    "autoRetry",     "serverTime",     "clipboard",  "autostart",  "notify",
    "uiBrowser",     "ytdlpPath",      "ffmpegPath", "hlsToMp4",   "queues"};

struct CategoryDirBody {
  std::string id;
  std::string dir;
};
// Like the other read overloads here, this fills only a body whose value is an object; for another
// value the fields keep their defaults and the handler's own checks have to deal with them.
void read(const bj::value& v, CategoryDirBody& b) {
  if (auto* o = util::record_of(v)) {
    util::field(*o, "id", b.id);
    util::field(*o, "dir", b.dir);
  }
}

// The range of kb is not checked while reading; the /api/limit handler does that before the
// manager sees the value.
struct LimitBody {
  bool on = false;
  int64_t kb = 0;
};
void read(const bj::value& v, LimitBody& b) {
  if (auto* o = util::record_of(v)) {
    util::field(*o, "on", b.on);
    util::field(*o, "kb", b.kb);
  }
}

struct IdsBody {
  std::vector<std::string> ids;
};
void read(const bj::value& v, IdsBody& b) {
  if (auto* o = util::record_of(v)) util::field(*o, "ids", b.ids);
}

struct IdBody {
  std::string id;
};
void read(const bj::value& v, IdBody& b) {
  if (auto* o = util::record_of(v)) util::field(*o, "id", b.id);
}

struct NameBody {
  std::string name;
};
void read(const bj::value& v, NameBody& b) {
  if (auto* o = util::record_of(v)) util::field(*o, "name", b.name);
}

struct ExpandBody {
  std::string pattern;
  std::string text;
};
void read(const bj::value& v, ExpandBody& b) {
  if (auto* o = util::record_of(v)) {
    util::field(*o, "pattern", b.pattern);
    util::field(*o, "text", b.text);
  }
}

// batch is the ID of a stored batch and may be empty. A referrer given here wins over the one
// stored with that batch.
struct BatchAddBody {
  std::vector<std::string> urls;
  std::string dir;
  std::string category;
  std::string queue;
  bool start = false;
  std::string batch;
  std::string referrer;
};
void read(const bj::value& v, BatchAddBody& b) {
  if (auto* o = util::record_of(v)) {
    util::field(*o, "urls", b.urls);
    util::field(*o, "dir", b.dir);
    util::field(*o, "category", b.category);
    util::field(*o, "queue", b.queue);
    util::field(*o, "start", b.start);
    util::field(*o, "batch", b.batch);
    util::field(*o, "referrer", b.referrer);
  }
}

struct MkdirBody {
  std::string path;
  std::string name;
};
void read(const bj::value& v, MkdirBody& b) {
  if (auto* o = util::record_of(v)) {
    util::field(*o, "path", b.path);
    util::field(*o, "name", b.name);
  }
}

struct PickBody {
  std::string path;
};
void read(const bj::value& v, PickBody& b) {
  if (auto* o = util::record_of(v)) util::field(*o, "path", b.path);
}

// A successful reply that carries no value, as opposed to std::unexpected, which is a failure.
std::optional<bj::value> none() { return std::nullopt; }

Reply fromResult(const util::Result<>& r) {
  if (!r) return std::unexpected(fromManager(r.error()));
  return none();
}

// Decodes a body that must say something. Without this rule a bare request would decode to
// all-zero values and, for the settings, reset every one of them.
template <class T>
std::expected<void, Fail> decodeRequired(const Request& req, T& target,
                                         const std::vector<std::string>& keys) {
  // The result has three states: an error, success with no value, and success with a value. The
  // first star below unwraps the expected, the second the optional; the pointer stays good because
  // v lives until the function returns.
  auto v = decodeValue(req, keys);
  if (!v) return std::unexpected(v.error());
  const bj::value* val = v->has_value() ? &**v : nullptr;
  // Nothing, null and {} are all refused. An object with a single key passes, and fields it does
  // not mention keep what target already held: {"on": true} sent to /api/limit leaves kb at 0.
  if (!val || val->is_null() || (val->is_object() && val->as_object().empty())) {
    return std::unexpected(bad("invalid request: empty body"));
  }
  try {
    // An unqualified call, so the type of target picks the overload: the body types above use the
    // ones in this namespace, while the one for core::Settings is found through the namespaces of
    // the arguments. A wrong type inside the body surfaces as DecodeError and becomes a failed
    // reply; other exceptions pass through.
    read(*val, target);
  } catch (const util::DecodeError& e) {
    return std::unexpected(bad(std::string("invalid request: json: cannot decode ") + e.what()));
  }
  return {};
}

bj::value settingsAnswer(core::Manager& m) {
  return bj::object{{"settings", bj::value_from(m.PublicSettings())}, {"rev", m.SettingsRev()}};
}

// A clock set in the server's options replaces the system clock, so the age of batches follows
// that clock too.
std::chrono::system_clock::time_point nowOf(const Server& s) {
  const auto& clock = s.options().clock;
  return clock ? clock() : std::chrono::system_clock::now();
}

// preferred_separator is a wide character on Windows; narrowing loses nothing, as it is a
// backslash there and a slash elsewhere.
std::string separator() { return std::string(1, static_cast<char>(fs::path::preferred_separator)); }

// ---- Link batches --------------------------------------------------------------------------

// The package's batch table; its lock is a leaf like the server's.
struct Batches {
  std::mutex mu;
  std::map<std::string, BatchInfo> byId;  // guarded by mu
};
// One table for the whole process, built on first use; the language makes that first construction
// safe across threads. Lock mu before touching byId.
Batches& batches() {
  static Batches b;
  return b;
}

// Empty when the address does not parse. The batch code reads an empty host as "unknown" and then
// withholds the cookie.
std::string hostOf(const std::string& address) {
  auto u = util::parse_url(util::trim(address));
  if (!u) return {};
  return util::url_hostname(*u);
}

// ---- Folders -------------------------------------------------------------------------------

// A path the file system sees as the user wrote it: one with a NUL would be cut short by the
// system calls and name another folder.
bool usablePath(const std::string& p) { return p.find('\0') == std::string::npos; }

// Does not throw: with the error_code overload a missing path, or one that may not be inspected,
// simply counts as no folder. A link to a folder counts as a folder.
bool isDir(const fs::path& p) {
  if (!usablePath(util::path_text(p))) return false;
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Works on the text alone, without asking the disk: "/data/x/../films/" becomes "/data/films". A
// ".." after a link therefore drops the link's name instead of going to the parent of its target.
fs::path cleanPath(const std::string& text) {
  fs::path p = util::to_path(text).lexically_normal();
  std::string s = util::path_text(p);
  // A trailing separator must go, because the parent of "/data/films/" is "/data/films" and its
  // filename is empty, which would mislead climb and lastElement. A root such as "/" or "C:\" has
  // no relative part and keeps its separator; without it "C:" would mean the current folder of
  // that drive.
  while (s.size() > 1 && s.back() == static_cast<char>(fs::path::preferred_separator) &&
         util::to_path(s).has_relative_path()) {
    s.pop_back();
  }
  return util::to_path(s);
}

// Climbs from the path to its parents; the first existing folder, or the last path tried.
fs::path climb(fs::path p, bool& found) {
  found = false;
  // With only /data existing, /data/a/b is tested first, then /data/a, then /data, which is
  // returned with found set. After maxClimb misses found stays false.
  for (int i = 0; i < maxClimb; i++) {
    if (isDir(p)) {
      found = true;
      return p;
    }
    fs::path parent = p.parent_path();
    // A root is its own parent, and a relative path runs out into an empty one; either way there
    // is nothing further up to test.
    if (parent == p || parent.empty()) return p;
    p = parent;
  }
  return p;
}

// "/data/films/" gives "films". A root has no filename, so its whole path serves as the name.
std::string lastElement(const std::string& path) {
  fs::path p = cleanPath(path);
  std::string name = util::path_text(p.filename());
  return name.empty() ? util::path_text(p) : name;
}

void registerSettings(Server& s) {
  core::Manager& m = s.manager();

  s.route("GET", "/api/settings", Level::ui, [&m](Response&, const Request&) -> Reply {
    core::Settings pub = m.PublicSettings();
    // An autostart entry present in the system shows as on even when the stored setting says off.
    // The reverse is not applied: a stored true stays true.
    if (plat::AutostartEnabled()) pub.autostart = true;
    return bj::value(bj::object{{"settings", bj::value_from(pub)},
                                {"rev", m.SettingsRev()},
                                {"defaultExts", bj::value_from(core::DefaultExts())},
                                {"defaultUA", core::DefaultUserAgent}});
  });

  s.route("PUT", "/api/settings", Level::ui, [&m](Response&, const Request& req) -> Reply {
    // Starts from a default core::Settings, not from the current ones, so nothing here fills in
    // what the body leaves out. Clients should send the full set.
    core::Settings next;
    if (auto d = decodeRequired(req, next, settingsKeys); !d) return std::unexpected(d.error());
    if (auto r = m.SetSettings(next); !r) return std::unexpected(fromManager(r.error()));
    return settingsAnswer(m);
  });

  s.route("POST", "/api/categories/dir", Level::ui, [&m](Response&, const Request& req) -> Reply {
    CategoryDirBody body;
    if (auto d = decodeRequired(req, body, {"id", "dir"}); !d) return std::unexpected(d.error());
    if (auto r = m.SetCategoryDir(body.id, body.dir); !r) {
      return std::unexpected(bad(r.error().msg));
    }
    return settingsAnswer(m);
  });

  s.route("POST", "/api/limit", Level::ui, [&m](Response&, const Request& req) -> Reply {
    LimitBody body;
    if (auto d = decodeRequired(req, body, {"on", "kb"}); !d) return std::unexpected(d.error());
    // Both ends are allowed: 0 and 10'000'000 pass, -1 and 10'000'001 are refused whether or not
    // the limit is switched on.
    if (body.kb < 0 || body.kb > 10'000'000) return std::unexpected(bad("invalid limit"));
    return fromResult(m.SetSpeedLimit(body.on, body.kb));
  });

  s.route("POST", "/api/queues/{id}/{action}", Level::ui,
          [&m](Response&, const Request& req) -> Reply {
            std::string id = req.param("id");
            std::string action = req.param("action");
            // start and stop ignore the body; only order decodes one. ReorderQueue reports nothing
            // back, so an order request that decodes is answered as a success.
            if (action == "start") return fromResult(m.StartQueue(id));
            if (action == "stop") return fromResult(m.StopQueue(id));
            if (action == "order") {
              IdsBody body;
              if (auto d = decode(req, body, {"ids"}); !d) return std::unexpected(d.error());
              m.ReorderQueue(id, body.ids);
              return none();
            }
            return std::unexpected(httpError(404, "unknown action"));
          });

  s.route("GET", "/api/stats", Level::ui, [&m](Response&, const Request& req) -> Reply {
    int days = 30;
    std::string text = req.queryValue("days");
    // At most three digits reach stoi, so it can neither throw nor overflow. Everything outside 1
    // to 366 falls back to 30 instead of failing: "7" gives 7, while "0", "367", "-5" and "1000"
    // all give 30.
    if (!text.empty() && text.size() <= 3 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      int v = std::stoi(text);
      if (v >= 1 && v <= 366) days = v;
    }
    return bj::value_from(m.StatsSnapshot(days));
  });

  s.route("GET", "/api/tools", Level::ui, [&m](Response&, const Request&) -> Reply {
    return bj::value(bj::object{{"tools", bj::value_from(m.Tools())}});
  });

  // The installation runs in the background; the pages follow it through GET /api/tools.
  s.route("POST", "/api/tools/install", Level::ui, [&m](Response&, const Request& req) -> Reply {
    NameBody body;
    if (auto d = decode(req, body, {"name"}); !d) return std::unexpected(d.error());
    return fromResult(m.InstallTool(body.name));
  });

  s.route("GET", "/api/browsers", Level::ui, [&s, &m](Response&, const Request&) -> Reply {
    bj::array paired;
    // Iterates over copies on purpose: the token is cleared in the copy that goes to the page,
    // while the manager's record keeps its own.
    for (auto t : m.ExtList()) {
      t.token.clear();
      paired.push_back(bj::value_from(t));
    }
    return bj::value(bj::object{{"browsers", bj::value_from(plat::Browsers())},
                                {"extDir", s.options().extDir},
                                {"paired", std::move(paired)},
                                {"knownIds", bj::value_from(trustedExtensionIDs())}});
  });

  s.route("POST", "/api/browsers/open", Level::ui, [](Response&, const Request& req) -> Reply {
    IdBody body;
    if (auto d = decode(req, body, {"id"}); !d) return std::unexpected(d.error());
    std::optional<plat::Browser> found;
    // The client supplies only an ID. The browser to start and the page to open both come from the
    // platform's list, read afresh for each request.
    for (auto& b : plat::Browsers()) {
      if (b.id == body.id) {
        found = std::move(b);
        break;
      }
    }
    if (!found) return std::unexpected(httpError(404, "browser not found"));
    if (auto r = plat::OpenBrowserPage(found->extPage, *found); !r) {
      return std::unexpected(bad(fmt::format("cannot start {}: {}", found->name, r.error().msg)));
    }
    return bj::value(
        bj::object{{"ok", true}, {"page", found->extPage}, {"typed", found->chromium}});
  });
}

// The one folder dialog that may be open, across all clients.
struct PickState {
  std::mutex mu;
  // Holds a context exactly while a dialog is claimed; an empty optional means the next request
  // may open one.
  std::optional<util::Context> open;  // guarded by mu
};

void registerBatchAndFs(Server& s) {
  core::Manager& m = s.manager();

  s.route("GET", "/api/batch/{id}", Level::ui, [](Response&, const Request& req) -> Reply {
    auto b = getBatch(req.param("id"));
    if (!b) return std::unexpected(httpError(404, "not found"));
    // The fields are listed by hand, so one added to BatchInfo stays on the server until it is
    // named here.
    return bj::value(bj::object{{"urls", bj::value_from(b->urls)},
                                {"referrer", b->referrer},
                                {"title", b->title},
                                {"pageUrl", b->pageUrl}});
  });

  s.route("POST", "/api/batch/expand", Level::ui, [](Response&, const Request& req) -> Reply {
    ExpandBody body;
    if (auto d = decode(req, body, {"pattern", "text"}); !d) return std::unexpected(d.error());
    std::vector<std::string> urls;
    // A pattern that is not blank wins and the text is ignored. A bad pattern fails the request,
    // whereas the text simply yields the addresses found in it.
    if (!util::trim(body.pattern).empty()) {
      auto r = core::ExpandBatch(body.pattern, maxBatch);
      if (!r) return std::unexpected(fromManager(r.error()));
      urls = std::move(*r);
    } else {
      urls = core::ParseURLList(body.text, maxBatch);
    }
    return bj::value(bj::object{{"urls", bj::value_from(urls)}});
  });

  s.route("POST", "/api/batch/add", Level::ui, [&m](Response&, const Request& req) -> Reply {
    BatchAddBody body;
    if (auto d =
            decode(req, body, {"urls", "dir", "category", "queue", "start", "batch", "referrer"});
        !d) {
      return std::unexpected(d.error());
    }
    if (body.urls.empty()) return std::unexpected(bad("no addresses"));
    if (body.urls.size() > static_cast<size_t>(maxBatch)) {
      return std::unexpected(bad("too many addresses"));
    }
    // Checked once, before the loop, so an unusable folder refuses the whole request before any
    // address is added.
    if (auto r = m.CheckDir(body.dir); !r) return std::unexpected(fromManager(r.error()));
    std::string referrer = body.referrer;
    std::string cookie, ua, pageUrl;
    // An unknown or dropped batch ID is not an error: the addresses are still added, only without
    // the stored cookie, user agent and page.
    if (!body.batch.empty()) {
      if (auto b = getBatch(body.batch)) {
        if (referrer.empty()) referrer = b->referrer;
        cookie = b->cookie;
        ua = b->ua;
        pageUrl = b->pageUrl;
      }
    }
    std::string pageHost = hostOf(pageUrl);
    std::string queue = body.queue;
    // Downloads that are not to start at once need a queue to wait in. With start set, an empty
    // queue is passed on as it is.
    if (!body.start && queue.empty()) queue = "main";
    int64_t added = 0, failed = 0;
    for (const auto& address : body.urls) {
      core::AddRequest a;
      a.url = address;
      a.dir = body.dir;
      a.category = body.category;
      a.queue = queue;
      a.start = body.start;
      a.referer = referrer;
      // The page's cookie belongs to the page's site; linked third-party hosts never get it.
      std::string host = hostOf(address);
      // Both hosts must be known. Without a stored batch pageHost is empty, and an address that
      // does not parse has an empty host, so neither case carries a cookie.
      if (!pageHost.empty() && !host.empty() && core::sameSite(host, pageHost)) a.cookie = cookie;
      a.userAgent = ua;
      a.pageURL = pageUrl;
      // One refused address does not stop the rest. Three addresses with one refused answer added
      // 2 and failed 1, and the request succeeds even when all of them fail.
      if (m.Add(a)) {
        added++;
      } else {
        failed++;
      }
    }
    return bj::value(bj::object{{"added", added}, {"failed", failed}});
  });

  s.route("GET", "/api/fs", Level::ui, [&m](Response&, const Request& req) -> Reply {
    // A folder that cannot be listed is still a successful reply; the reason travels in the
    // listing's error field.
    return toJSON(listDir(m, req.queryValue("path")));
  });

  s.route("POST", "/api/fs/mkdir", Level::ui, [&m](Response&, const Request& req) -> Reply {
    MkdirBody body;
    if (auto d = decode(req, body, {"path", "name"}); !d) return std::unexpected(d.error());
    std::string trimmed = util::trim(body.name);
    std::string name = core::SanitizeFileName(trimmed);
    // A relative path would be resolved against the server's working directory. The blank check is
    // on the trimmed input, whatever SanitizeFileName makes of it, and "." or ".." would name an
    // existing folder instead of a new one.
    if (!util::to_path(body.path).is_absolute() || trimmed.empty() || !usablePath(body.path) ||
        name.empty() || name == "." || name == "..") {
      return std::unexpected(bad("invalid folder"));
    }
    fs::path target = cleanPath(body.path) / util::to_path(name);
    std::error_code ec;
    // Also creates missing parents, and a folder that already exists is no error: the request then
    // just lists it.
    fs::create_directories(target, ec);
    if (ec) return std::unexpected(bad("cannot create the folder: " + ec.message()));
    // Confirms the folder before listing it. Otherwise listDir would climb to the nearest existing
    // parent and show that as if it were the new folder.
    if (!isDir(target)) {
      return std::unexpected(bad("cannot create the folder: " +
                                 std::make_error_code(std::errc::not_a_directory).message()));
    }
    return toJSON(listDir(m, util::path_text(target)));
  });

  // Shared by the pick and cancel handlers, which each keep a reference, so the state lives as
  // long as either route does.
  auto pick = std::make_shared<PickState>();

  s.route("POST", "/api/fs/pick", Level::ui,
          [&s, &m, pick](Response&, const Request& req) -> Reply {
            PickBody body;
            if (auto d = decode(req, body, {"path"}); !d) return std::unexpected(d.error());
            // The requested folder comes first, then the default one. Each is replaced by its
            // nearest existing parent; if neither yields a folder, the dialog gets an empty start.
            std::string start = existingDir(util::trim(body.path));
            if (start.empty()) start = existingDir(m.PublicSettings().defaultDir);
            bool vi = language(m) == "vi";
            std::string title = vi ? "Chọn thư mục lưu" : "Choose the folder to save to";
            std::string button = vi ? "Chọn thư mục này" : "Select this folder";
            util::Context ctx;
            {
              std::lock_guard lock(pick->mu);
              // The test and the claim happen under one lock, so of two simultaneous requests only
              // one opens a dialog and the other gets 409. The stored copy shares its cancellation
              // with ctx, which is how the cancel route reaches the dialog.
              if (pick->open)
                return std::unexpected(httpError(409, "a folder dialog is already open"));
              pick->open = ctx;
            }
            // Waits until the dialog is answered. The lock must not be held here, or the cancel
            // route could not get at the context.
            auto r = plat::PickFolder(ctx, start, title, button);
            {
              std::lock_guard lock(pick->mu);
              // Released before the result is examined, so none of the returns below has to free
              // the slot.
              pick->open.reset();
            }
            ctx.cancel();
            const util::Logf& logf = s.options().logf;
            // All outcomes are successful replies: a dismissed dialog is "canceled", a system
            // without one is "unsupported", and other failures are logged and sent as
            // "unsupported" with the error text.
            if (!r) {
              if (r.error().sys == plat::Errc::NoFolder)
                return bj::value(bj::object{{"canceled", true}});
              if (r.error().sys == plat::Errc::NoFolderDialog) {
                return bj::value(bj::object{{"unsupported", true}});
              }
              logf("folder dialog: {}", r.error().msg);
              return bj::value(bj::object{{"unsupported", true}, {"error", r.error().msg}});
            }
            std::string chosen = *r;
            std::string cleaned = util::to_path(chosen).is_absolute()
                                      ? util::path_text(cleanPath(chosen))
                                      : std::string();
            // existingDir climbs, so it equals the cleaned path only when the chosen folder itself
            // exists. For a missing /data/new it returns /data, which differs, and the answer is
            // rejected.
            if (cleaned.empty() || existingDir(chosen) != cleaned) {
              logf("folder dialog: unusable answer {}", util::quoted(chosen));
              return bj::value(bj::object{{"unsupported", true}});
            }
            return bj::value(bj::object{{"path", cleaned}});
          });

  s.route("POST", "/api/fs/pick/cancel", Level::ui, [pick](Response&, const Request&) -> Reply {
    std::optional<util::Context> open;
    {
      std::lock_guard lock(pick->mu);
      // Copied under the lock and cancelled outside it. If the dialog ends in between, the cancel
      // hits only that finished request's context, since each pick makes its own. With no dialog
      // open the route still succeeds.
      open = pick->open;
    }
    if (open) open->cancel();
    return none();
  });
}

}  // namespace

// ---- Shared operations ---------------------------------------------------------------------

std::string putBatch(Server& s, BatchInfo b) {
  // The ID and the time are taken before the lock, so neither the random source nor a clock from
  // the options runs while it is held.
  std::string id = randHex(8);
  auto now = nowOf(s);
  b.at = now;
  Batches& t = batches();
  std::lock_guard lock(t.mu);
  // The only place where batches leave the table, so old ones stay until the next store. A batch
  // exactly 30 minutes old is kept.
  std::erase_if(t.byId, [&](const auto& kv) { return now - kv.second.at > 30min; });
  t.byId[id] = std::move(b);
  return id;
}

std::optional<BatchInfo> getBatch(const std::string& id) {
  Batches& t = batches();
  std::lock_guard lock(t.mu);
  auto it = t.byId.find(id);
  if (it == t.byId.end()) return std::nullopt;
  // Returns a copy, so the caller may use it after the lock is gone. The batch stays stored, which
  // lets a page read it first and /api/batch/add look it up again; its age is not checked here.
  return it->second;
}

bj::value toJSON(const FsList& l) {
  auto entries = [](const std::vector<FsEntry>& list) {
    bj::array a;
    for (const auto& e : list) a.push_back(bj::object{{"name", e.name}, {"path", e.path}});
    return a;
  };
  bj::object o{{"path", l.path},
               {"parent", l.parent},
               {"sep", l.sep},
               {"entries", entries(l.entries)},
               {"roots", entries(l.roots)}};
  util::put_nonempty(o, "error", l.error);
  return o;
}

std::string language(core::Manager& m) {
  std::string lang = m.PublicSettings().language;
  if (lang == "vi" || lang == "en") return lang;
  return plat::SystemLanguage();
}

std::string existingDir(const std::string& folder) {
  // Relative paths are refused instead of being resolved against the working directory.
  if (folder.empty() || !util::to_path(folder).is_absolute()) return {};
  bool found = false;
  fs::path p = climb(cleanPath(folder), found);
  return found ? util::path_text(p) : std::string();
}

std::vector<FsEntry> fsRoots(core::Manager& m) {
  std::vector<FsEntry> out;
  // Skips starting places that are missing on this machine, so callers can offer candidates
  // without checking them.
  auto add = [&](const std::string& name, const std::string& path) {
    if (!path.empty() && isDir(util::to_path(path))) out.push_back({name, path});
  };
  std::string downloads = plat::DownloadsDir();
  add("Downloads", downloads);
  std::string def = m.PublicSettings().defaultDir;
  // Avoids listing the downloads folder twice when it is also the default. The comparison is by
  // text, so another spelling of the same folder counts as different.
  if (!def.empty() && def != downloads) add(lastElement(def), def);
  std::string home = plat::HomeDir();
  if (!home.empty()) {
    for (const char* sub : {"Desktop", "Documents", "Videos", "Music"}) {
      add(sub, util::path_text(util::to_path(home) / sub));
    }
    add(lastElement(home), home);
  }
  for (const auto& d : plat::Drives()) add(d, d);
  return out;
}

FsList listDir(core::Manager& m, const std::string& folder) {
  FsList l;
  l.sep = separator();
  // The separator and the starting places are filled in before anything can fail, so a listing
  // with an error still offers a way to go elsewhere.
  l.roots = fsRoots(m);
  std::string text = util::trim(folder);
  if (text.empty()) text = m.PublicSettings().defaultDir;
  if (text.empty() || !util::to_path(text).is_absolute()) {
    l.error = "not an absolute path";
    return l;
  }
  bool found = false;
  // found is not consulted: when nothing on the way up exists, opening the iterator below reports
  // the reason.
  fs::path p = climb(cleanPath(text), found);
  l.path = util::path_text(p);
  fs::path parent = p.parent_path();
  // At a root the parent stays empty, which tells the client there is no level above.
  if (parent != p && !parent.empty()) l.parent = util::path_text(parent);
  if (!usablePath(l.path)) {
    l.error = std::make_error_code(std::errc::invalid_argument).message();
    return l;
  }
  std::error_code ec;
  fs::directory_iterator it(p, ec);
  if (ec) {
    l.error = ec.message();
    return l;
  }
  std::vector<std::string> names;
  // On a failed increment the iterator becomes the end iterator, so the loop ends without reaching
  // the test inside it. The check after the loop is what catches this, and it returns the error
  // without partial entries.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    // status follows a link, so a link to a folder counts as one.
    if (!fs::is_directory(it->status(sec))) continue;
    names.push_back(util::path_text(it->path().filename()));
  }
  if (ec) {
    l.error = ec.message();
    return l;
  }
  // Sorted before the cut at maxListed, so a huge folder shows its first names instead of
  // whichever the disk returned first. The order is by bytes: "Zoo" comes before "apple".
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    // Hides names such as Windows' "$RECYCLE.BIN"; they do not count towards maxListed.
    if (name.starts_with("$")) continue;
    l.entries.push_back({name, util::path_text(p / util::to_path(name))});
    if (l.entries.size() >= maxListed) break;
  }
  return l;
}

void registerSettingsRoutes(Server& s) {
  registerSettings(s);
  registerBatchAndFs(s);
}

}  // namespace qlm::api
