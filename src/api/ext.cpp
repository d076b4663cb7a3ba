// The extension routes: hello and the pairing decisions, the capture settings with the version
// report, verified capture of browser downloads, media and video additions, link batches, the
// stream variants of media addresses, and bringing the main window forward.
#include "api/ext.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <thread>

#include "api/handlers_settings.h"
#include "core/net.h"
#include "util/encoding.h"
#include "util/json.h"
#include "util/strings.h"
#include "util/url.h"

namespace qlm::api {

using namespace std::chrono_literals;

// ---- Pure operations ---------------------------------------------------------------------------

const std::vector<std::string>& trustedExtensionIDs() {
  // Built on the first call and kept until the process ends, so callers may hold the returned
  // reference.
  static const std::vector<std::string> ids = {"bmlhejdhagicmhmiahbabmfcdbkjkefj"};
  return ids;
}

std::string extensionID(std::string_view origin) {
  auto at = origin.find("://");
  if (at == std::string_view::npos) return {};
  std::string_view rest = origin.substr(at + 3);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return std::string(rest);
}

namespace {

// One dotted part as a whole number; 0 when it is not one (or does not fit).
int64_t versionPart(std::string_view part) {
  part = util::trim_view(part);
  // std::from_chars accepts a minus but no plus, so one leading plus is dropped here; "+7" reads
  // as 7, while "++7" still fails and counts as 0.
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return 0;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  // The number must fill the whole part: "3beta" stops at the "b" and counts as 0, not 3.
  if (ec != std::errc() || end != part.data() + part.size()) return 0;
  return v;
}

// Gives at least one part, and keeps empty ones: "" gives one empty part, "1..2" gives "1", "" and
// "2". The parts are views into the caller's text, which must outlive them.
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

// Compares part by part as numbers, and the first difference decides. "1.9" is older than "1.10"
// because 9 < 10, which a text comparison would get wrong. Missing parts count as 0, so "1.2" and
// "1.2.0" are equal and neither is older.
bool olderVersion(std::string_view a, std::string_view b) {
  auto pa = splitDots(a), pb = splitDots(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); i++) {
    int64_t x = i < pa.size() ? versionPart(pa[i]) : 0;
    int64_t y = i < pb.size() ? versionPart(pb[i]) : 0;
    if (x != y) return x < y;
  }
  return false;
}

// Tests the start of the lower-cased type, so parameters after it do no harm: "Text/HTML;
// charset=utf-8" counts as a web page.
bool isHTML(std::string_view type) {
  std::string t = util::to_lower(type);
  return t.starts_with("text/html") || t.starts_with("application/xhtml");
}

// ---- Records -------------------------------------------------------------------------------

void tag_invoke(const bj::value_from_tag&, bj::value& v, const PairReq& r) {
  v = bj::object{
      {"origin", r.origin}, {"name", r.name}, {"browser", r.browser}, {"since", r.since}};
}

// The body keys that the capture and add routes pass to decode. They are the same sixteen that the
// reader below looks up, so a new field has to be entered in both places.
const std::vector<std::string> extDownloadKeys = {
    "url",       "filename", "size",    "mime",     "referrer", "cookie", "userAgent", "pageUrl",
    "pageTitle", "kind",     "variant", "audioUrl", "label",    "format", "audioOnly", "noDialog"};

// Without an object to read from, the record keeps the values it already had.
void read(const bj::value& v, ExtDownload& d) {
  const bj::object* o = util::record_of(v);
  if (!o) return;
  util::field(*o, "url", d.url);
  util::field(*o, "filename", d.filename);
  util::field(*o, "size", d.size);
  util::field(*o, "mime", d.mime);
  util::field(*o, "referrer", d.referrer);
  util::field(*o, "cookie", d.cookie);
  util::field(*o, "userAgent", d.userAgent);
  util::field(*o, "pageUrl", d.pageUrl);
  util::field(*o, "pageTitle", d.pageTitle);
  util::field(*o, "kind", d.kind);
  util::field(*o, "variant", d.variant);
  util::field(*o, "audioUrl", d.audioUrl);
  util::field(*o, "label", d.label);
  util::field(*o, "format", d.format);
  util::field(*o, "audioOnly", d.audioOnly);
  util::field(*o, "noDialog", d.noDialog);
}

// Maps the extension's field names to the manager's. noDialog is not carried over: it steers the
// answer of the route, which reads it from the body itself.
core::AddRequest toAdd(const ExtDownload& d) {
  core::AddRequest r;
  r.url = d.url;
  r.referer = d.referrer;
  r.userAgent = d.userAgent;
  r.cookie = d.cookie;
  r.title = d.pageTitle;
  r.pageURL = d.pageUrl;
  r.sizeHint = d.size;
  r.mimeHint = d.mime;
  r.kind = d.kind;
  r.variant = d.variant;
  r.audioURL = d.audioUrl;
  r.label = d.label;
  r.format = d.format;
  r.audioOnly = d.audioOnly;
  // The two routes that add through here end a successful request in afterExtAdd, which either
  // confirms the download or hands out the address of its add dialog.
  r.pending = true;
  return r;
}

namespace {

void readVariant(const bj::value& v, core::MediaVariant& m) {
  const bj::object* o = util::record_of(v);
  if (!o) return;
  util::field(*o, "url", m.url);
  util::field(*o, "label", m.label);
  util::field(*o, "width", m.width);
  util::field(*o, "height", m.height);
  util::field(*o, "bandwidth", m.bandwidth);
  util::field(*o, "audioUrl", m.audioUrl);
}

}  // namespace

// The variants are read by hand, unlike the other fields, so that an error inside one of them can
// name the list it came from.
void read(const bj::value& v, MediaItem& m) {
  const bj::object* o = util::record_of(v);
  if (!o) return;
  util::field(*o, "url", m.url);
  util::field(*o, "type", m.type);
  util::field(*o, "mime", m.mime);
  util::field(*o, "size", m.size);
  // A null list is treated like a missing one: the variants already in the item stay.
  if (auto it = o->find("variants"); it != o->end() && !it->value().is_null()) {
    if (!it->value().is_array()) throw util::DecodeError("variants: expected a list");
    // The list read replaces the old one; without this the new variants would be appended to it.
    m.variants.clear();
    for (const auto& e : it->value().get_array()) {
      core::MediaVariant one;
      try {
        readVariant(e, one);
      } catch (const util::DecodeError& err) {
        // Puts the field's name before the inner message, in the same form as the wrong-type error
        // above.
        throw util::DecodeError(std::string("variants: ") + err.what());
      }
      m.variants.push_back(std::move(one));
    }
  }
  util::field(*o, "live", m.live);
  util::field(*o, "error", m.error);
}

void tag_invoke(const bj::value_from_tag&, bj::value& v, const MediaItem& m) {
  bj::object o{{"url", m.url}, {"type", m.type}, {"mime", m.mime}, {"size", m.size}};
  if (!m.variants.empty()) o["variants"] = bj::value_from(m.variants);
  util::put_true(o, "live", m.live);
  util::put_nonempty(o, "error", m.error);
  v = std::move(o);
}

// ---- The tables ----------------------------------------------------------------------------

Server::ExtTables::Hello Server::ExtTables::hello(const PairReq& r, Time now,
                                                  std::chrono::milliseconds denial) {
  // The denial is looked up first, so a refused origin cannot get back into the waiting list while
  // its denial lasts. At exactly the denial period the entry has expired, which agrees with the
  // clean-up in decide.
  if (auto it = denied.find(r.origin); it != denied.end()) {
    if (now - it->second < denial) return Hello::denied;
    denied.erase(it);
  }
  // A repeated hello leaves the first request as it was, with its original time, and takes no
  // second place in the list.
  if (pairing.contains(r.origin)) return Hello::pending;
  // Tested after the lookup above, so a full list turns away new origins but still answers
  // "pending" to those already waiting.
  if (pairing.size() >= maxPairing) return Hello::busy;
  pairing[r.origin] = r;
  return Hello::pending;
}

std::optional<PairReq> Server::ExtTables::decide(const std::string& origin, bool allow, Time now,
                                                 std::chrono::milliseconds denial) {
  // The request leaves the waiting list whichever way the user decides; the result is empty when
  // none was waiting. Allowing leaves the denial table alone, which does not matter to a paired
  // origin: the hello route answers it before asking these tables.
  std::optional<PairReq> taken;
  if (auto it = pairing.find(origin); it != pairing.end()) {
    taken = std::move(it->second);
    pairing.erase(it);
  }
  if (!allow) {
    // Denials that no longer block anything are let go, so the table stays small.
    std::erase_if(denied, [&](const auto& kv) { return now - kv.second >= denial; });
    // Overwrites an earlier time, so a new denial starts the full period again.
    denied[origin] = now;
  }
  return taken;
}

bool Server::ExtTables::noteVersion(const std::string& origin, const std::string& version,
                                    const std::string& was, Time now, const ExtTimes& times,
                                    bool tell) {
  if (origin.empty() || version.size() > 32) return false;
  // An extension that reports no version counts as old; one with the program's own version or a
  // later one is current.
  bool current = !version.empty() && !olderVersion(version, Version);
  if (current) {
    // A current extension clears its origin's entry only when it also reports a previous version.
    // Without one, the entry stays until it expires.
    if (!was.empty()) extOld.erase(origin);
    return false;
  }
  auto it = extOld.find(origin);
  // An entry not refreshed within extOldTTL is replaced by a new one, so its first sighting, and
  // with it the grace period in outdated, starts over.
  if (it == extOld.end() || now - it->second.last > times.extOldTTL) {
    // With the table full, an old extension that needs a new entry is neither recorded nor
    // announced.
    if (extOld.size() >= maxOld) return false;
    it = extOld.insert_or_assign(origin, OldExt{now, now, false}).first;
  }
  // Only the last sighting moves on. The first one stays, because the grace period is counted from
  // it.
  it->second.last = now;
  it->second.selfUpdates = !version.empty();
  // Returns before extOldTold is set, so a call that cannot announce anything does not use up the
  // notice.
  if (!tell) return false;
  // One time serves all origins: two old extensions reporting within oldExtEvery of each other
  // cause a single notice.
  if (extOldTold && now - *extOldTold <= times.oldExtEvery) return false;
  extOldTold = now;
  return true;
}

bool Server::ExtTables::outdated(Time now, const ExtTimes& times) {
  // Expired entries go first, so an extension that has not been seen for longer than extOldTTL no
  // longer counts.
  std::erase_if(extOld, [&](const auto& kv) { return now - kv.second.last > times.extOldTTL; });
  for (const auto& [origin, r] : extOld) {
    // An extension that reported no version counts at once. One that did has until extOldGrace
    // after its first sighting to be updated.
    if (!r.selfUpdates || now - r.first > times.extOldGrace) return true;
  }
  return false;
}

bj::array Server::pairingRequests() {
  bj::array out;
  std::lock_guard lock(mu_);
  // The tables do not exist until routesExt has run; before that there are no requests to list.
  if (!ext_) return out;
  for (const auto& [origin, r] : ext_->pairing) out.push_back(bj::value_from(r));
  return out;
}

bool Server::extOutdated() {
  auto t = now();
  std::lock_guard lock(mu_);
  // False while there are no tables. The call also erases expired entries, so it needs the lock
  // although it looks like a plain question.
  return ext_ && ext_->outdated(t, opts_.ext);
}

// ---- The routes ------------------------------------------------------------------------------

namespace {

std::optional<bj::value> none() { return std::nullopt; }

struct HelloBody {
  std::string name;
  std::string browser;
  std::string version;
};
void read(const bj::value& v, HelloBody& b) {
  if (auto* o = util::record_of(v)) {
    util::field(*o, "name", b.name);
    util::field(*o, "browser", b.browser);
    util::field(*o, "version", b.version);
  }
}

// allow starts as false, so a decision that leaves it out is taken as a denial.
struct DecideBody {
  std::string origin;
  bool allow = false;
};
void read(const bj::value& v, DecideBody& b) {
  if (auto* o = util::record_of(v)) {
    util::field(*o, "origin", b.origin);
    util::field(*o, "allow", b.allow);
  }
}

struct LinksBody {
  std::vector<std::string> urls;
  std::string referrer;
  std::string cookie;
  std::string userAgent;
  std::string pageUrl;
  std::string pageTitle;
};
void read(const bj::value& v, LinksBody& b) {
  if (auto* o = util::record_of(v)) {
    util::field(*o, "urls", b.urls);
    util::field(*o, "referrer", b.referrer);
    util::field(*o, "cookie", b.cookie);
    util::field(*o, "userAgent", b.userAgent);
    util::field(*o, "pageUrl", b.pageUrl);
    util::field(*o, "pageTitle", b.pageTitle);
  }
}

struct MediaBody {
  std::vector<MediaItem> items;
  std::string referrer;
  std::string cookie;
  std::string userAgent;
};
void read(const bj::value& v, MediaBody& b) {
  if (auto* o = util::record_of(v)) {
    util::field(*o, "items", b.items);
    util::field(*o, "referrer", b.referrer);
    util::field(*o, "cookie", b.cookie);
    util::field(*o, "userAgent", b.userAgent);
  }
}

struct VideoBody {
  std::string pageUrl;
  std::string altUrl;
};
void read(const bj::value& v, VideoBody& b) {
  if (auto* o = util::record_of(v)) {
    util::field(*o, "pageUrl", b.pageUrl);
    util::field(*o, "altUrl", b.altUrl);
  }
}

// The name a pairing is stored under.
std::string pairName(const std::string& name, const std::string& browser) {
  // The trim removes the joining space when either half is empty: "" and "Firefox" give "Firefox".
  return util::trim(name + " " + browser);
}

// The scheme is matched in any letter case, but only at the very start, so callers trim the text
// first. Addresses over 4096 bytes are refused.
bool webAddress(const std::string& text) {
  std::string lower = util::to_lower(text);
  return text.size() <= 4096 && (lower.starts_with("http://") || lower.starts_with("https://"));
}

// The tab's cookie belongs to the tab's site: a media address on another host (a third-party
// player embedded in the page) never receives it.
std::string cookieFor(const std::string& item, const std::string& referrer,
                      const std::string& cookie) {
  // Without a referrer there is no site to compare with, so the cookie is withheld. The same goes
  // for an address that does not parse.
  if (cookie.empty() || referrer.empty()) return {};
  auto page = util::parse_url(util::trim(referrer));
  auto media = util::parse_url(util::trim(item));
  if (!page || !media) return {};
  return core::sameSite(util::url_hostname(*page), util::url_hostname(*media)) ? cookie
                                                                               : std::string();
}

}  // namespace

void Server::routesExt() {
  {
    // The tables are made before any route is registered, which is why the handlers below use ext_
    // without a null check. Calling this again would start with empty tables.
    std::lock_guard lock(mu_);
    ext_ = std::make_shared<ExtTables>();
  }

  // An origin that is already known gets its token at once; any other goes through the tables and
  // is told "pending", "denied" or "busy". The extension learns of the user's decision by sending
  // hello again.
  route("POST", "/api/ext/hello", Level::open, [this](Response&, const Request& req) -> Reply {
    std::string origin = req.header("Origin");
    if (!isExtensionOrigin(origin)) {
      return std::unexpected(httpError(403, "only browser extensions can pair"));
    }
    HelloBody body;
    if (auto d = decode(req, body, {"name", "browser", "version"}); !d) {
      return std::unexpected(d.error());
    }
    if (body.name.size() > 80 || body.browser.size() > 80) {
      return std::unexpected(bad("invalid request"));
    }
    const auto& trusted = trustedExtensionIDs();
    // Known means either a listed ID or an earlier pairing. The scheme is tested here because
    // extensionID ignores it: the same ID under another scheme does not match the list.
    bool known =
        (origin.starts_with("chrome-extension://") &&
         std::find(trusted.begin(), trusted.end(), extensionID(origin)) != trusted.end()) ||
        m_->ExtPaired(origin);
    if (known) {
      return bj::value(
          bj::object{{"status", "ok"},
                     {"token", m_->ExtTokenFor(origin, pairName(body.name, body.browser))},
                     {"version", Version}});
    }
    ExtTables::Hello got;
    {
      auto t = now();
      PairReq r{
          origin, body.name, body.browser,
          std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count()};
      // Held for the table alone. The manager calls before it and the window calls after it run
      // without the lock.
      std::lock_guard lock(mu_);
      got = ext_->hello(r, t, opts_.ext.denial);
    }
    if (got == ExtTables::Hello::denied) return bj::value(bj::object{{"status", "denied"}});
    if (got == ExtTables::Hello::busy) return bj::value(bj::object{{"status", "busy"}});
    // The user decides in the main window, so it must be on screen.
    if (!uiAlive()) OpenWindow("main", 1180, 720);
    return bj::value(bj::object{{"status", "pending"}});
  });

  // Allowing takes two steps, first the token and then the removal from the list; denying needs
  // only the second.
  route("POST", "/api/pairing", Level::ui, [this](Response&, const Request& req) -> Reply {
    DecideBody body;
    if (auto d = decode(req, body, {"origin", "allow"}); !d) return std::unexpected(d.error());
    if (body.allow) {
      // Paired before the request leaves the list: a hello in between then finds the extension
      // paired, instead of finding neither and asking the user again.
      std::optional<PairReq> waiting;
      {
        std::lock_guard lock(mu_);
        if (auto it = ext_->pairing.find(body.origin); it != ext_->pairing.end()) {
          // Copied, not moved: the request must stay whole in the list until decide takes it out.
          waiting = it->second;
        }
      }
      if (!waiting) return std::unexpected(httpError(404, "no such request"));
      (void)m_->ExtTokenFor(waiting->origin, pairName(waiting->name, waiting->browser));
    }
    std::optional<PairReq> taken;
    {
      auto t = now();
      std::lock_guard lock(mu_);
      taken = ext_->decide(body.origin, body.allow, t, opts_.ext.denial);
    }
    // An allowed request may already be gone here, taken by another decision since the lookup
    // above. That is no error, as the token has been made by then.
    if (!taken && !body.allow) return std::unexpected(httpError(404, "no such request"));
    return none();
  });

  // Shares the body type of the decision route but accepts the origin alone; allow plays no part.
  route("POST", "/api/pairing/revoke", Level::ui, [this](Response&, const Request& req) -> Reply {
    DecideBody body;
    if (auto d = decode(req, body, {"origin"}); !d) return std::unexpected(d.error());
    m_->ExtRevoke(body.origin);
    return none();
  });

  route("GET", "/api/ext/config", Level::extension, [this](Response&, const Request& req) -> Reply {
    // The origin comes from the token the extension was given, not from its Origin header.
    std::string origin = m_->ExtTokenOrigin(req.header("X-QLM-Token"));
    bool tell = false;
    {
      auto t = now();
      std::lock_guard lock(mu_);
      // The last argument is false when no oldExtension callback is set, so the time of the last
      // notice is not used up for nothing.
      tell = ext_->noteVersion(origin, req.queryValue("v"), req.queryValue("was"), t, opts_.ext,
                               static_cast<bool>(opts_.oldExtension));
    }
    // Started after the lock is released, so the callback does not run under it.
    if (tell) spawn(opts_.oldExtension);
    core::CaptureCfg c = m_->PublicSettings().capture;
    bj::value cfg = bj::value_from(c);
    bj::object out{{"version", Version}};
    // The capture settings are laid out at the top level of the answer, beside the version and
    // language, not in an object of their own.
    for (auto& kv : cfg.as_object()) out[kv.key()] = kv.value();
    out["language"] = language(*m_);
    return bj::value(std::move(out));
  });

  // The after-add answer: confirmed at once, or the add dialog's address for the extension.
  auto afterExtAdd = [this](const std::string& id, bool confirmNow) -> Reply {
    if (confirmNow) {
      // A failed confirmation is only logged. The answer still carries the id, since the download
      // itself has been added.
      if (auto r = m_->Confirm(id, core::ConfirmRequest{}); !r) {
        opts_.logf("confirm {}: {}", id, r.error().msg);
      }
      return bj::value(bj::object{{"ok", true}, {"id", id}, {"dialog", false}});
    }
    return bj::value(bj::object{
        {"ok", true}, {"id", id}, {"dialog", true}, {"dialogUrl", WindowURL("dlg/add/" + id)}});
  };

  // Adds the download, then polls it until it is seen receiving, fails, or runs out of time.
  // Refusals are ordinary answers with ok false and a reason, not HTTP errors.
  route("POST", "/api/ext/capture", Level::extension,
        [this, afterExtAdd](Response&, const Request& req) -> Reply {
          ExtDownload body;
          if (auto d = decode(req, body, extDownloadKeys); !d) return std::unexpected(d.error());
          auto refuse = [](const std::string& reason) -> Reply {
            return bj::value(bj::object{{"ok", false}, {"reason", reason}});
          };
          core::CaptureCfg capture = m_->PublicSettings().capture;
          if (!capture.enabled) return refuse("disabled");
          // The kind sent by the extension is dropped here, whereas the add route keeps hls and
          // ytdlp.
          body.kind.clear();
          auto added = m_->Add(toAdd(body));
          if (!added) return refuse(added.error().msg);
          std::string id = added->id;

          // The browser keeps its own download unless the manager is seen receiving the same
          // file; whatever fails from here on takes the new download away with its files.
          auto deadline = std::chrono::steady_clock::now() + opts_.ext.captureWithin;
          std::string reason;
          for (;;) {
            auto v = m_->Get(id);
            // Something else removed the download while this loop slept, so there is nothing left
            // to clean up.
            if (!v) return refuse("removed");
            const std::string& st = v->status;
            // The two later states count as well, because a small file can pass through
            // downloading between two looks.
            if (st == core::status::downloading || st == core::status::finishing ||
                st == core::status::completed) {
              if (v->kind == core::kind::http) {
                // A web page is a sign of failure only when the browser was not itself given one;
                // someone saving an HTML page gets through.
                if (isHTML(v->contentType) && !isHTML(body.mime)) {
                  // Compared only when both sizes are known: 1000 against 1200 is refused, but
                  // 1000 against 0 passes, as 0 says nothing.
                  reason = "the server answered with a web page (login needed?)";
                } else if (body.size > 0 && v->size > 0 && body.size != v->size) {
                  reason = "the server offers a different file to QLM";
                }
              }
              // Leaves the loop with the reason empty when the checks passed; that emptiness is
              // what marks success below.
              break;
            }
            if (st == core::status::error || st == core::status::paused) {
              reason = "QLM could not open this download: " + v->err;
              break;
            }
            // Tested after the state, so there is at least one look even with a very short limit.
            // The wait can run over the limit by about one captureStep.
            if (std::chrono::steady_clock::now() >= deadline) {
              reason = "timeout";
              break;
            }
            std::this_thread::sleep_for(opts_.ext.captureStep);
            // gone may be unset, in which case the request is simply waited out.
            if (req.gone && req.gone()) {
              (void)m_->Remove(id, true);
              return refuse("canceled");
            }
          }
          if (!reason.empty()) {
            if (auto r = m_->Remove(id, true); !r) {
              opts_.logf("remove {}: {}", id, r.error().msg);
            }
            return refuse(reason);
          }
          // Either the request or the user's settings can turn the dialog off here; the add route
          // goes by the request alone.
          return afterExtAdd(id, body.noDialog || !capture.dialog);
        });

  // Does not wait for the download to start, and a manager error becomes an HTTP error, as no
  // browser download is waiting for a reason.
  route("POST", "/api/ext/add", Level::extension,
        [this, afterExtAdd](Response&, const Request& req) -> Reply {
          ExtDownload body;
          if (auto d = decode(req, body, extDownloadKeys); !d) return std::unexpected(d.error());
          if (body.kind != core::kind::hls && body.kind != core::kind::ytdlp) body.kind.clear();
          auto added = m_->Add(toAdd(body));
          if (!added) return std::unexpected(fromManager(added.error()));
          return afterExtAdd(added->id, body.noDialog);
        });

  route("POST", "/api/ext/links", Level::extension, [this](Response&, const Request& req) -> Reply {
    LinksBody body;
    if (auto d =
            decode(req, body, {"urls", "referrer", "cookie", "userAgent", "pageUrl", "pageTitle"});
        !d) {
      return std::unexpected(d.error());
    }
    BatchInfo b;
    std::set<std::string> seen;
    for (const auto& raw : body.urls) {
      std::string u = util::trim(raw);
      if (u.empty() || !seen.insert(u).second) continue;
      // The lower-case copy serves the scheme test only. The link keeps its own letters, since
      // paths can depend on case.
      std::string lower = util::to_lower(u);
      if (!lower.starts_with("http://") && !lower.starts_with("https://") &&
          !lower.starts_with("ftp://")) {
        continue;
      }
      b.urls.push_back(std::move(u));
      // The limit counts links that were kept, not those skipped; the rest of the list is dropped
      // without an error.
      if (b.urls.size() >= 5000) break;
    }
    if (b.urls.empty()) return std::unexpected(bad("no downloadable links on this page"));
    b.referrer = body.referrer;
    b.cookie = body.cookie;
    b.ua = body.userAgent;
    b.title = body.pageTitle;
    b.pageUrl = body.pageUrl;
    // The batch is stored under an id and the dialog's address carries only that, not the links.
    std::string id = putBatch(*this, std::move(b));
    return bj::value(bj::object{{"ok", true}, {"dialogUrl", WindowURL("dlg/batch/" + id)}});
  });

  route("POST", "/api/ext/media", Level::extension, [this](Response&, const Request& req) -> Reply {
    MediaBody body;
    if (auto d = decode(req, body, {"items", "referrer", "cookie", "userAgent"}); !d) {
      return std::unexpected(d.error());
    }
    // Items past the fortieth are cut off and do not appear in the answer.
    if (body.items.size() > 40) body.items.resize(40);
    // One limit for all probes of the request; the extension hanging up ends them too.
    util::Context ctx = util::Context().with_timeout(opts_.ext.mediaWithin);
    util::Done finished;
    // Runs beside the probes because they block this thread. It holds references to ctx, finished
    // and req, and is declared after the first two so that it is joined before they are destroyed.
    std::jthread watch([&ctx, &finished, &req, step = opts_.ext.captureStep] {
      // Wakes at once when finished is closed, otherwise after each step to see whether the time
      // is up or the caller has gone.
      while (!finished.wait_for(step)) {
        if (ctx.stopped()) return;
        if (req.gone && req.gone()) {
          ctx.cancel();
          return;
        }
      }
    });
    for (auto& item : body.items) {
      // Items of other types go back as they came, without variants being looked up.
      if (item.type != "hls") continue;
      core::ProbeRequest pr{item.url, core::kind::hls, body.referrer, body.userAgent,
                            cookieFor(item.url, body.referrer, body.cookie)};
      auto r = m_->Probe(ctx, pr);
      if (!r) {
        item.error = r.error().msg;
        // A failed probe is noted on its own item, and the others still get their turn.
        continue;
      }
      item.variants = r->variants;
      item.live = r->live;
    }
    // Must come before the join; otherwise the join would wait until the time limit ran out or the
    // caller hung up.
    finished.close();
    watch.join();
    ctx.cancel();
    return bj::value(
        bj::object{{"items", bj::value_from(body.items)}, {"tools", bj::value_from(m_->Tools())}});
  });

  route("POST", "/api/ext/video", Level::extension, [this](Response&, const Request& req) -> Reply {
    VideoBody body;
    if (auto d = decode(req, body, {"pageUrl", "altUrl"}); !d) return std::unexpected(d.error());
    std::string page = util::trim(body.pageUrl);
    if (!webAddress(page)) return std::unexpected(bad("this page has no web address"));
    // The URL form of base64 has no "/", so a whole address fits into one segment of the dialog's
    // path.
    std::string route = "dlg/video/" + util::base64_encode(page, util::B64::RawUrl);
    std::string alt = util::trim(body.altUrl);
    // The second address is optional: one that is empty, the same as the page or not a web address
    // is left out, and the request still succeeds.
    if (!alt.empty() && alt != page && webAddress(alt)) {
      route += "/" + util::base64_encode(alt, util::B64::RawUrl);
    }
    return bj::value(bj::object{{"ok", true}, {"dialogUrl", WindowURL(route)}});
  });

  route("POST", "/api/ext/show", Level::extension, [this](Response&, const Request&) -> Reply {
    ShowMain();
    return none();
  });
}

}  // namespace qlm::api
