// The bodies of the routes behind a credential: the web pages' API and the extension's
// endpoints, as a page or a paired extension holding the right token sends them. The input is a
// list of requests separated by zero bytes, each a first line "METHOD /path?query" and then its
// JSON body; every request gets a proper Host, the UI token, and a JSON content type (a request
// whose first line ends in " ext" also carries an extension's Origin). "@ID@" in a request
// becomes the id of the download added last. One manager and server serve every input (making
// them anew costs more than the requests); after each input every download is removed and the
// first settings come back, so that each input starts from the same state. The manager starts
// no transfers, the hooks of windows, quit and shutdown do nothing, PATH is empty, and no
// connection leaves the server's own port. The routes that act outside the program's folders
// by design (creating a folder anywhere, opening a browser, removing another installed copy,
// installing a tool from the internet) are left out. Checks: every answer is a whole HTTP
// answer with a JSON body, never 500; a refusal carries an "error" text; the server still
// answers afterwards, and the list it shows still reads.

#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "api/server.h"
#include "core/manager.h"
#include "fuzz/check.h"
#include "fuzz/http_client.h"
#include "fuzz/netguard.h"
#include "fuzz/sandbox.h"
#include "fuzz/served.h"

using qlm::fuzz::check;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kExtOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";

struct Served : qlm::fuzz::Served {
  qlm::core::Settings first;

  Served()
      : qlm::fuzz::Served(38840, [](qlm::api::Options& so) {
          so.limits.headerRead = 2s;
          so.limits.idle = 2s;
          so.ext.captureWithin = 200ms;
          so.ext.captureStep = 10ms;
          so.ext.mediaWithin = 500ms;
        }) {
    first = *m->settings();
  }

  void reset() {
    for (const auto& v : m->Snapshot(0).items) (void)m->Remove(v.id, true);
    // Saving the settings syncs a file: only when a request changed them.
    if (!(*m->settings() == first)) {
      (void)m->SetSettings(first);
    }
  }
};

bool leftOut(std::string_view path) {
  for (std::string_view p : {"/api/fs/mkdir", "/api/browsers/open", "/api/app/remove-other",
                             "/api/tools/install", "/api/internal/"}) {
    if (path.starts_with(p)) return true;
  }
  return false;
}

// Checks one answer and gives its JSON body.
boost::json::value answerOf(const std::string& answer, std::string_view what) {
  check(answer.starts_with("HTTP/1.1 "), "not an HTTP answer to", what);
  int status = std::atoi(answer.substr(9, 3).c_str());
  check(status != 500, "an internal error from", what);
  size_t head = answer.find("\r\n\r\n");
  check(head != std::string::npos, "an answer without its end of headers", what);
  std::string body = answer.substr(head + 4);
  if (status == 204 || status == 304) return nullptr;
  // A path no route has, or a route asked with another method, gets the static pages' plain
  // answer.
  if ((status == 404 || status == 405) && !body.starts_with("{")) return nullptr;
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  check(!ec, "an answer that is not JSON from", std::string(what) + "\n" + body.substr(0, 200));
  if (status >= 400) {
    const auto* o = v.if_object();
    check(o && o->contains("error") && o->at("error").is_string(),
          "a refusal without an error text from", what);
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Served served;
  int port = served.srv->Port();
  static qlm::fuzz::KeptConnection conn(port);
  std::string host = "127.0.0.1:" + std::to_string(port);
  std::string token = served.m->UIToken();
  std::string lastID = "none";
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (int n = 0; n < 8 && !in.empty(); ++n) {
    size_t z = in.find('\0');
    std::string one(in.substr(0, z));
    in.remove_prefix(z == std::string_view::npos ? in.size() : z + 1);
    for (size_t at; (at = one.find("@ID@")) != std::string::npos;) one.replace(at, 4, lastID);

    size_t nl = one.find('\n');
    std::string first = one.substr(0, nl);
    std::string body = nl == std::string::npos ? "" : one.substr(nl + 1);
    bool ext = first.ends_with(" ext");
    if (ext) first.resize(first.size() - 4);
    size_t sp = first.find(' ');
    if (sp == std::string::npos) continue;
    std::string method = first.substr(0, sp);
    std::string target = first.substr(sp + 1);
    // Only a request line the server can read: one token, one path, no control bytes.
    bool plain = !method.empty() && target.starts_with("/api/");
    for (char c : method) plain = plain && c >= 'A' && c <= 'Z';
    // The request reader answers an escape that is not one with a plain 400 before any route.
    for (size_t pct = target.find('%'); plain && pct != std::string::npos;
         pct = target.find('%', pct + 1)) {
      plain = pct + 2 < target.size() &&
              std::isxdigit(static_cast<unsigned char>(target[pct + 1])) &&
              std::isxdigit(static_cast<unsigned char>(target[pct + 2]));
    }
    for (char c : first.substr(sp + 1)) plain = plain && c > 0x20 && c != 0x7f;
    // An answer to HEAD announces a body it does not carry.
    if (!plain || method == "HEAD" || leftOut(target)) continue;

    std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host +
                      "\r\nX-QLM-Token: " + token + "\r\nContent-Type: application/json\r\n";
    if (ext) req += "Origin: " + std::string(kExtOrigin) + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    auto v = answerOf(conn.ask(req, 15s), first);
    if (const auto* o = v.if_object(); o && o->contains("id") && o->at("id").is_string()) {
      lastID = std::string(o->at("id").as_string());
    }
  }

  std::string state =
      "GET /api/state HTTP/1.1\r\nHost: " + host + "\r\nX-QLM-Token: " + token + "\r\n\r\n";
  auto v = answerOf(conn.ask(state, 15s), "the list afterwards");
  check(v.is_object(), "a list that is not an object");
  served.reset();
  return 0;
}
