// The routes a second start of the program calls (show a window, make a window address, add an
// address with its add dialog, quit) and the two operations the shell calls directly: an address
// from the command line or the clipboard becoming a pending download with its add dialog, and the
// test of whether a clipboard text is one new download address worth offering. Also the removal
// of another installed copy of the program, with the watch that puts the start with the system
// back when that copy's uninstaller took it away.
#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "core/batch.h"
#include "core/filename.h"
#include "plat/plat.h"
#include "util/context.h"
#include "util/strings.h"

namespace qlm::api {

using namespace std::chrono_literals;

namespace {

struct RouteBody {
  std::string route;
};
void read(const bj::value& v, RouteBody& b) {
  if (auto* o = util::record_of(v)) util::field(*o, "route", b.route);
}

struct URLBody {
  std::string url;
};
void read(const bj::value& v, URLBody& b) {
  if (auto* o = util::record_of(v)) util::field(*o, "url", b.url);
}

// The extension of a derived file name: the text after the last dot, unless a path separator
// follows it; lower case, without the dot.
std::string extensionOf(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  std::string ext = name.substr(dot + 1);
  if (ext.find_first_of("/\\") != std::string::npos) return "";
  return util::to_lower(ext);
}

// The outcome of a prompt as the route answers it: the blank address is the caller's fault, any
// other failure is the manager's and goes through the usual mapping.
std::expected<void, Fail> promptAdd(Server& s, const std::string& text) {
  std::string address = util::trim_unicode(text);
  if (address.empty()) return std::unexpected(bad("empty address"));
  core::AddRequest req;
  req.url = address;
  req.pending = true;
  auto v = s.manager().Add(req);
  if (!v) return std::unexpected(fromManager(v.error()));
  s.OpenWindow("dlg/add/" + v->id, 620, 430);
  return {};
}

}  // namespace

// The watcher lives here and touches only this record (and copies of what it needs), so that it
// can be stopped and joined when the server goes, whatever was torn down before.
struct Server::OtherRemoval {
  std::mutex mu;
  bool removing = false;                          // guarded by mu
  std::chrono::steady_clock::time_point asked{};  // guarded by mu
  util::Context stop;
  std::mutex watchMu;
  std::jthread watcher;  // guarded by watchMu; declared last, so joined first
  ~OtherRemoval() { stop.cancel(); }

  void clear() {
    std::lock_guard lock(mu);
    removing = false;
  }
};

namespace {

struct OtherTimes {
  std::vector<std::chrono::milliseconds> waits;
  std::chrono::milliseconds poll;
  std::chrono::milliseconds giveUp;
};

void afterOtherCopy(Server::OtherRemoval& r, bool hadAutostart, OtherTimes t, util::Logf logf) {
  auto until = std::chrono::steady_clock::now() + t.giveUp;
  while (plat::FindOtherCopy()) {
    if (std::chrono::steady_clock::now() >= until || !r.stop.wait_for(t.poll)) {
      r.clear();
      return;
    }
  }
  logf("the other copy of QLM is gone");
  std::string exe = plat::ExecutablePath();
  if (!hadAutostart || exe.empty()) {
    r.clear();
    return;
  }
  for (auto wait : t.waits) {
    if (!r.stop.wait_for(wait)) break;
    if (plat::AutostartEnabled()) continue;
    if (auto e = plat::SetAutostart(true, exe, "--minimized"); !e) {
      logf("start with the system: {}", e.error().msg);
    } else {
      logf("start with the system: put back after the other copy was removed");
    }
  }
  r.clear();
}

}  // namespace

util::Result<> Server::PromptAdd(const std::string& text) {
  auto r = promptAdd(*this, text);
  if (!r) return std::unexpected(r.error().err);
  return {};
}

std::string Server::ClipboardCandidate(const std::string& text) {
  std::string t = util::trim_unicode(text);
  if (t.size() < 10 || t.size() > 4096) return "";
  if (t.find_first_of(" \t\r\n") != std::string::npos) return "";
  if (core::FirstURL(t) != t) return "";
  auto set = m_->settings();
  if (!set || !set->clipboard) return "";
  std::string ext = extensionOf(core::NameFromURL(t));
  if (ext.empty()) return "";
  const auto& exts = set->capture.exts;
  if (!exts || std::find(exts->begin(), exts->end(), ext) == exts->end()) return "";
  std::lock_guard lock(mu_);
  if (t == lastClip_) return "";
  lastClip_ = t;
  return t;
}

void Server::routesInternal() {
  route("POST", "/api/app/remove-other", Level::ui, [this](Response&, const Request&) -> Reply {
    auto other = plat::FindOtherCopy();
    if (!other) return bj::value(bj::object{{"gone", true}});
    if (other->uninstaller.empty()) {
      // Without an uninstaller the user removes it through the system's list of apps.
      if (!plat::OpenURL("ms-settings:appsfeatures")) {
        return std::unexpected(bad("the other copy in " + other->dir + " has no uninstaller"));
      }
      return bj::value(bj::object{{"settings", true}});
    }
    std::shared_ptr<OtherRemoval> r;
    {
      std::lock_guard lock(mu_);
      if (!otherRemoval_) otherRemoval_ = std::make_shared<OtherRemoval>();
      r = otherRemoval_;
    }
    bool was = false;
    std::chrono::steady_clock::duration since{};
    {
      auto t = std::chrono::steady_clock::now();
      std::lock_guard lock(r->mu);
      was = r->removing;
      since = t - r->asked;
      r->removing = true;
      r->asked = t;
    }
    bj::value started = bj::object{{"started", true}};
    if (was && since < otherRepeat) return started;
    bool hadAutostart = plat::AutostartEnabled();
    if (auto e = other->Remove(); !e) {
      if (!was) r->clear();
      return std::unexpected(
          bad("cannot start the uninstaller " + other->uninstaller + ": " + e.error().msg));
    }
    opts_.logf("the uninstaller of the other copy of QLM ({}) was started", other->dir);
    if (!was) {
      OtherTimes times{otherWaits, otherPoll, otherGiveUp};
      std::lock_guard lock(r->watchMu);
      r->watcher = std::jthread([raw = r.get(), hadAutostart, times, logf = opts_.logf] {
        afterOtherCopy(*raw, hadAutostart, times, logf);
      });
    }
    return started;
  });

  route("POST", "/api/internal/show", Level::internal,
        [this](Response&, const Request& req) -> Reply {
          RouteBody body;
          if (auto d = decode(req, body, {"route"}); !d) return std::unexpected(d.error());
          if (body.route.empty() || body.route == "main") {
            ShowMain();
          } else {
            OpenWindow(body.route, 620, 420);
          }
          return std::nullopt;
        });

  route("POST", "/api/internal/code", Level::internal,
        [this](Response&, const Request& req) -> Reply {
          RouteBody body;
          if (auto d = decode(req, body, {"route"}); !d) return std::unexpected(d.error());
          if (body.route.empty()) body.route = "main";
          return bj::value(bj::object{{"url", WindowURL(body.route)}});
        });

  route("POST", "/api/internal/add", Level::internal,
        [this](Response&, const Request& req) -> Reply {
          URLBody body;
          if (auto d = decode(req, body, {"url"}); !d) return std::unexpected(d.error());
          if (auto r = promptAdd(*this, body.url); !r) return std::unexpected(r.error());
          return std::nullopt;
        });

  route("POST", "/api/internal/quit", Level::internal, [this](Response&, const Request&) -> Reply {
    if (opts_.quit) {
      auto quit = opts_.quit;
      // The second start gets its answer before the exit sequence closes the server.
      spawn([quit] {
        std::this_thread::sleep_for(100ms);
        quit();
      });
    }
    return std::nullopt;
  });
}

}  // namespace qlm::api
