// The route table and the handlers of the pages' own routes: the open ping and code exchange,
// the state poll, the about answer, adding a download, one download's detail and actions, bulk
// actions, stopping everything, clearing the completed downloads, and the window, quit and
// shutdown-cancel routes. Each handler translates a query or JSON body into one manager
// operation.
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "plat/plat.h"
#include "util/strings.h"

namespace qlm::api {

using namespace std::chrono_literals;

namespace {

// These three lists are handed to decode together with the core request record they belong to, so
// they have to stay in step with the fields that record takes from JSON.
const std::vector<std::string> addKeys = {
    "url",       "dir",     "fileName",  "category", "queue",    "desc",     "referer",
    "userAgent", "cookie",  "headers",   "user",     "pass",     "maxConns", "checksum",
    "start",     "pending", "kind",      "title",    "pageUrl",  "variant",  "audioUrl",
    "label",     "format",  "audioOnly", "sizeHint", "mimeHint", "openDone"};
// Narrower than the add list: the address itself is not among these keys, since confirm works on a
// download that already exists under its id.
const std::vector<std::string> confirmKeys = {"dir",   "fileName", "category", "queue", "desc",
                                              "later", "variant",  "audioUrl", "label"};
const std::vector<std::string> patchKeys = {"url",      "desc",     "queue", "limit",
                                            "maxConns", "user",     "pass",  "referer",
                                            "checksum", "openDone", "dir",   "fileName"};

struct CodeBody {
  std::string code;
};
// When record_of yields nothing, the body keeps its defaults, so the code stays empty. The other
// read functions here work the same way.
void read(const bj::value& v, CodeBody& b) {
  if (auto* o = util::record_of(v)) util::field(*o, "code", b.code);
}

struct WindowBody {
  std::string route;
  int64_t w = 0;
  int64_t h = 0;
};
void read(const bj::value& v, WindowBody& b) {
  if (auto* o = util::record_of(v)) {
    util::field(*o, "route", b.route);
    util::field(*o, "w", b.w);
    util::field(*o, "h", b.h);
  }
}

struct RemoveBody {
  // Off by default, so a remove request without this key passes false to the manager.
  bool deleteFile = false;
};
void read(const bj::value& v, RemoveBody& b) {
  if (auto* o = util::record_of(v)) util::field(*o, "deleteFile", b.deleteFile);
}

// One body for all bulk actions: deleteFile matters to "remove" alone and queue to "queue" alone;
// the rest ignore them.
struct BulkBody {
  std::vector<std::string> ids;
  std::string action;
  bool deleteFile = false;
  std::string queue;
};
void read(const bj::value& v, BulkBody& b) {
  if (auto* o = util::record_of(v)) {
    util::field(*o, "ids", b.ids);
    util::field(*o, "action", b.action);
    util::field(*o, "deleteFile", b.deleteFile);
    util::field(*o, "queue", b.queue);
  }
}

struct RemoveCompletedBody {
  // The key is plural here, unlike the deleteFile of the single and bulk removals.
  bool deleteFiles = false;
};
void read(const bj::value& v, RemoveCompletedBody& b) {
  if (auto* o = util::record_of(v)) util::field(*o, "deleteFiles", b.deleteFiles);
}

// Success without a body. The named return type lets it convert to Reply as an answer that is
// present but carries no JSON value, as opposed to an error.
std::optional<bj::value> none() { return std::nullopt; }

// Turns a manager result that carries no value into a reply: an error goes through fromManager,
// success becomes the empty answer.
Reply fromResult(const util::Result<>& r) {
  if (!r) return std::unexpected(fromManager(r.error()));
  return none();
}

// Whole unsigned decimal number; anything else counts as 0.
uint64_t parseRevision(const std::string& s) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so anything longer is refused
  // at once. Leading zeros count towards the length.
  if (s.empty() || s.size() > 20) return 0;
  uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return 0;
    uint64_t next = v * 10 + static_cast<uint64_t>(ch - '0');
    // Unsigned arithmetic wraps on overflow, and dividing back then no longer gives v. For
    // 18446744073709551616 the last step wraps to 0, and 0 / 10 differs from 1844674407370955161,
    // so the result is 0.
    if (next / 10 != v) return 0;
    v = next;
  }
  return v;
}

// Any build that is not for Windows reports itself as "linux".
const char* systemName() {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

// Chosen when compiling, so it names the architecture of the build, which under emulation can
// differ from that of the machine.
const char* archName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#else
  return "unknown";
#endif
}

}  // namespace

void Server::routes() {
  route("GET", "/api/ping", Level::open, [](Response&, const Request&) -> Reply {
    return bj::value(bj::object{{"app", "qlm"}, {"name", "Quillmere"}, {"version", Version}});
  });

  route("POST", "/api/auth/exchange", Level::open, [this](Response&, const Request& req) -> Reply {
    std::string origin = req.header("Origin");
    // A request without an Origin header passes on to the code check. A foreign origin is turned
    // away before the lookup, so the code is not used up by it.
    if (!origin.empty() && !ownOrigin(origin))
      return std::unexpected(httpError(403, "origin not allowed"));
    CodeBody body;
    if (auto d = decode(req, body, {"code"}); !d) return std::unexpected(d.error());
    bool valid = false;
    {
      std::lock_guard lock(mu_);
      auto it = codes_.find(body.code);
      if (it != codes_.end()) {
        valid = now() - it->second <= 120s;
        // Erased whether still valid or expired, which makes a code work once at most. Lookup and
        // erase share one lock, so two requests with the same code cannot both succeed. The lock
        // ends before the wait below, which would otherwise hold up the other users of mu_.
        codes_.erase(it);
      }
    }
    if (valid) return bj::value(bj::object{{"token", m_->UIToken()}});
    // The same wait for every refusal, so that guessing learns nothing and is slow.
    std::this_thread::sleep_for(opts_.exchangeDelay);
    return std::unexpected(httpError(401, "the code is not valid any more"));
  });

  route("POST", "/api/app/quit", Level::ui, [this](Response&, const Request&) -> Reply {
    if (opts_.quit) {
      // The callback and the delay are copied, so the spawned task does not reach back into the
      // server while that is closing.
      auto quit = opts_.quit;
      auto delay = opts_.quitDelay;
      // The answer leaves before the server closes.
      spawn([quit, delay] {
        std::this_thread::sleep_for(delay);
        quit();
      });
    }
    return none();
  });

  route("POST", "/api/app/window", Level::ui, [this](Response&, const Request& req) -> Reply {
    WindowBody body;
    if (auto d = decode(req, body, {"route", "w", "h"}); !d) return std::unexpected(d.error());
    // Set after decoding, so both a missing and an empty route lead to the main window.
    if (body.route.empty()) body.route = "main";
    return bj::value(bj::object{{"url", WindowURL(body.route)}});
  });

  route("POST", "/api/shutdown/cancel", Level::ui, [this](Response&, const Request&) -> Reply {
    {
      std::lock_guard lock(mu_);
      // The deadline goes first, so the state poll stops reporting the countdown even when the
      // abort call fails. Such a failure is logged and the page still gets the empty success.
      shutdownAt_.reset();
    }
    if (auto r = opts_.abort(); !r) opts_.logf("abort shutdown: {}", r.error().msg);
    return none();
  });

  routesUI();
  registerSettingsRoutes(*this);
  registerMediaRoutes(*this);
  routesInternal();
  routesExt();

  // The handlers that only take the manager's lock (or the server's) briefly: the polls of the
  // pages and the extension are answered without a hand-over to a worker and back.
  neverBlocks("GET", "/api/ping");
  neverBlocks("GET", "/api/state");
  neverBlocks("GET", "/api/downloads/{id}");
  neverBlocks("GET", "/api/batch/{id}");
  neverBlocks("GET", "/api/ext/config");
  neverBlocks("POST", "/api/app/window");
}

void Server::routesUI() {
  route("GET", "/api/state", Level::ui, [this](Response&, const Request& req) -> Reply {
    touchClient(req);
    // An unreadable revision becomes 0 and does not fail the poll.
    uint64_t since = parseRevision(req.queryValue("since"));
    core::Snapshot snap = m_->Snapshot(since);
    bj::value v = bj::value_from(snap);
    // A reference into v: the snapshot must convert to a JSON object, or as_object throws, and v
    // must not be reassigned while the extra keys are added.
    bj::object& o = v.as_object();
    auto t = now();
    bool extOld = extOutdated();
    bj::array pairing = pairingRequests();
    std::string otherCopy;
    if (auto other = plat::FindOtherCopy()) otherCopy = other->dir;
    int64_t shutdown = 0;
    {
      std::lock_guard lock(mu_);
      if (shutdownAt_) {
        // The cast drops fractions: 1.9 seconds left are reported as 1, while 0.9 become 0, which
        // clears the deadline and leaves the key out.
        auto left = std::chrono::duration_cast<std::chrono::seconds>(*shutdownAt_ - t).count();
        if (left >= 1) {
          shutdown = left;
        } else {
          shutdownAt_.reset();
        }
      }
    }
    // The optional keys are present just when they have something to say, so a page has to read a
    // missing key as none, zero or false.
    if (!pairing.empty()) o["pairing"] = std::move(pairing);
    if (shutdown > 0) o["shutdown"] = shutdown;
    if (extOld) o["extOld"] = true;
    if (!otherCopy.empty()) o["otherCopy"] = otherCopy;
    o["now"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    return v;
  });

  route("GET", "/api/about", Level::ui, [this](Response&, const Request&) -> Reply {
    bj::object o;
    o["name"] = "Quillmere";
    o["version"] = Version;
    o["os"] = systemName();
    o["arch"] = archName();
    o["dataDir"] = m_->DataDir();
    o["port"] = port_;
    o["exe"] = plat::ExecutablePath();
    o["compiler"] = fmt::format("g++ {}", __VERSION__);
    // The separator is a wide character on Windows; the cast narrows it, which loses nothing for a
    // backslash or a slash.
    o["sep"] = std::string(1, static_cast<char>(std::filesystem::path::preferred_separator));
    o["extDir"] = opts_.extDir;
    o["sysLang"] = plat::SystemLanguage();
    o["langChosen"] = plat::LanguageChosen();
    return bj::value(std::move(o));
  });

  route("POST", "/api/downloads", Level::ui, [this](Response&, const Request& req) -> Reply {
    core::AddRequest body;
    if (auto d = decode(req, body, addKeys); !d) return std::unexpected(d.error());
    auto view = m_->Add(body);
    if (!view) return std::unexpected(fromManager(view.error()));
    bj::array dups;
    // Duplicates do not stop the addition: the download exists by now and may turn up in this
    // search, so its own id is left out. With a1 and a2 already holding the address and a3 just
    // added, the answer lists a1 and a2.
    for (const auto& id : m_->FindByURL(util::trim(body.url))) {
      if (id != view->id) dups.emplace_back(id);
    }
    return bj::value(bj::object{{"download", bj::value_from(*view)}, {"duplicates", dups}});
  });

  route("GET", "/api/downloads/{id}", Level::ui, [this](Response&, const Request& req) -> Reply {
    touchClient(req);
    auto d = m_->Detail(req.param("id"));
    if (!d) return std::unexpected(fromManager(d.error()));
    return bj::value_from(*d);
  });

  // One pattern serves all actions on a single download. The body is decoded just for remove,
  // update and confirm; an unknown action falls through to the 404 at the end without touching the
  // manager.
  route("POST", "/api/downloads/{id}/{action}", Level::ui,
        [this](Response&, const Request& req) -> Reply {
          std::string id = req.param("id");
          std::string action = req.param("action");
          if (action == "pause") return fromResult(m_->Pause(id));
          if (action == "start") return fromResult(m_->Start(id));
          if (action == "restart") return fromResult(m_->Restart(id));
          if (action == "remove") {
            RemoveBody body;
            if (auto d = decode(req, body, {"deleteFile"}); !d) return std::unexpected(d.error());
            return fromResult(m_->Remove(id, body.deleteFile));
          }
          if (action == "update" || action == "confirm") {
            util::Result<> r;
            if (action == "update") {
              core::Patch p;
              if (auto d = decode(req, p, patchKeys); !d) return std::unexpected(d.error());
              r = m_->Update(id, p);
            } else {
              core::ConfirmRequest c;
              if (auto d = decode(req, c, confirmKeys); !d) return std::unexpected(d.error());
              r = m_->Confirm(id, c);
            }
            if (!r) return std::unexpected(fromManager(r.error()));
            // Read again after the change, so the page gets the download as it now stands. If it
            // disappears in between, the answer is an error although the change was made.
            auto v = m_->Get(id);
            if (!v) return std::unexpected(fromManager(v.error()));
            return bj::value_from(*v);
          }
          if (action == "open") {
            auto v = m_->Get(id);
            if (!v) return std::unexpected(httpError(404, "not found"));
            if (v->status != core::status::completed) {
              return std::unexpected(bad("the download is not complete yet"));
            }
            // The status says completed even if the file was moved since, so the disk is asked
            // before the system is told to open it.
            if (!plat::PathExists(v->path)) {
              return std::unexpected(
                  httpError(410, "the file is no longer there (moved or deleted)"));
            }
            if (auto r = plat::OpenPath(v->path); !r) {
              return std::unexpected(bad("cannot open the file: " + r.error().msg));
            }
            return none();
          }
          if (action == "reveal") {
            auto v = m_->Get(id);
            if (!v) return std::unexpected(httpError(404, "not found"));
            // A completed download shows its file, an unfinished one its folder. A finished file
            // that has since been moved falls back to the folder as well.
            std::string target = v->status == core::status::completed ? v->path : v->dir;
            if (!plat::PathExists(target)) target = v->dir;
            if (auto r = plat::RevealPath(target); !r) {
              return std::unexpected(bad("cannot open the folder: " + r.error().msg));
            }
            return none();
          }
          return std::unexpected(httpError(404, "unknown action"));
        });

  route("POST", "/api/bulk", Level::ui, [this](Response&, const Request& req) -> Reply {
    BulkBody body;
    if (auto d = decode(req, body, {"ids", "action", "deleteFile", "queue"}); !d) {
      return std::unexpected(d.error());
    }
    if (body.ids.size() > 20000) return std::unexpected(bad("too many items"));
    int64_t done = 0, failed = 0;
    std::string firstErr;
    // Items are handled one by one and a failure does not end the run. With three ids of which the
    // second fails, the answer is done 2, failed 1 and the second's message.
    for (const auto& id : body.ids) {
      util::Result<> r;
      if (body.action == "pause") {
        r = m_->Pause(id);
      } else if (body.action == "start") {
        r = m_->Start(id);
      } else if (body.action == "restart") {
        r = m_->Restart(id);
      } else if (body.action == "remove") {
        r = m_->Remove(id, body.deleteFile);
      } else if (body.action == "queue") {
        // Just the queue is set in the patch; the other fields stay as a fresh Patch has them.
        core::Patch p;
        p.queue = body.queue;
        r = m_->Update(id, p);
      } else {
        // The action is the same for all ids, so an unknown one ends the request at the first id,
        // before any download was changed.
        return std::unexpected(bad("unknown action"));
      }
      if (r) {
        done++;
      } else {
        // Tested before the count goes up, so the first message is kept and later ones are merely
        // counted.
        if (failed == 0) firstErr = r.error().msg;
        failed++;
      }
    }
    return bj::value(bj::object{{"done", done}, {"failed", failed}, {"error", firstErr}});
  });

  route("POST", "/api/stop-all", Level::ui, [this](Response&, const Request&) -> Reply {
    m_->StopAll();
    return none();
  });

  route("POST", "/api/remove-completed", Level::ui, [this](Response&, const Request& req) -> Reply {
    RemoveCompletedBody body;
    if (auto d = decode(req, body, {"deleteFiles"}); !d) return std::unexpected(d.error());
    return bj::value(bj::object{{"removed", m_->RemoveCompleted(body.deleteFiles)}});
  });
}

}  // namespace qlm::api
