/*
 * Lets a later start act through the copy that is already running, over HTTP on 127.0.0.1.
 * talkToRunning polls the instance file until its port answers a ping, then sends internal
 * requests that carry the secret from that file in a header. Those requests, ping and the search
 * for other copies share loopbackRequest, which reports transport failures only: a status other
 * than 200 comes back as an answer, and each caller judges it.
 */
#include "qlm/second.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "api/server.h"
#include "plat/plat.h"
#include "qlm/app.h"
#include "util/json.h"
#include "util/strings.h"

namespace qlm::shell {

namespace bj = boost::json;
using namespace std::chrono_literals;

// The instance file as a second start reads it: keys missing from the file keep the record's
// earlier values.
void read(const bj::value& v, InstanceFile& f) {
  if (auto* o = util::record_of(v)) {
    util::field(*o, "port", f.port);
    util::field(*o, "pid", f.pid);
    util::field(*o, "secret", f.secret);
  }
}

namespace {

constexpr const char* kProduct = "Quillmere";

struct Sink {
  // Borrowed from the caller, and must outlive the transfer.
  std::string* body;
  size_t max;
  bool full = false;
};

// libcurl's write callback: returning less than it was handed makes the transfer fail with
// CURLE_WRITE_ERROR, and the full flag tells loopbackRequest that this stop was intended. With max
// 4096 and 4000 bytes held, a block of 200 adds 96 and ends the transfer. The body never exceeds
// max, so the subtraction for room cannot wrap.
size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  size_t room = s->max - s->body->size();
  if (len > room) {
    // Enough has been read: keep what fits and end the transfer.
    s->body->append(data, room);
    s->full = true;
    return 0;
  }
  s->body->append(data, len);
  return len;
}

struct PingAnswer {
  std::string app;
  std::string version;
};

void read(const bj::value& v, PingAnswer& p) {
  if (auto* o = util::record_of(v)) {
    util::field(*o, "app", p.app);
    util::field(*o, "version", p.version);
  }
}

struct URLAnswer {
  std::string url;
};

void read(const bj::value& v, URLAnswer& u) {
  if (auto* o = util::record_of(v)) util::field(*o, "url", u.url);
}

// One internal request to the running copy: the answer's bytes on status 200.
util::Result<std::string> internalRequest(const InstanceFile& inst, const std::string& path,
                                          const bj::object& body) {
  // talkToRunning has checked that the port lies in 1 to 65535 before it comes here, so the
  // narrowing keeps its value.
  auto a = loopbackRequest(static_cast<int>(inst.port), path, util::to_compact(body),
                           {"Content-Type: application/json", "X-QLM-Instance: " + inst.secret},
                           1048576);
  if (!a) return std::unexpected(a.error());
  if (a->status != 200) {
    return std::unexpected(util::plain(fmt::format("HTTP {}: {}", a->status, util::trim(a->body))));
  }
  return a->body;
}

}  // namespace

util::Result<LoopbackAnswer> loopbackRequest(int port, const std::string& path,
                                             const std::optional<std::string>& jsonBody,
                                             const std::vector<std::string>& headers,
                                             size_t maxBytes) {
  // libcurl's global set-up has to come before the first handle; the flag makes it happen once
  // even when several threads send their first request together.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (port <= 0 || port > 65535) return std::unexpected(util::plain("no port"));
  CURL* h = curl_easy_init();
  if (!h) return std::unexpected(util::plain("cannot make an HTTP request"));
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  LoopbackAnswer out;
  Sink sink{&out.body, maxBytes};
  curl_slist* list = nullptr;
  for (const auto& hd : headers) list = curl_slist_append(list, hd.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  // Never through a proxy, not even one the environment names.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L);
  // Keeps libcurl from using signals for its timeouts, which matters in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  if (jsonBody) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl does not copy this text, so jsonBody must stay alive until the transfer ends; the
    // explicit size spares it from looking for a terminating zero.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, jsonBody->c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(jsonBody->size()));
  }
  CURLcode rc = curl_easy_perform(h);
  // The status has to be read before the handle is freed, and the header list may go only after
  // the transfer that uses it.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_cleanup(h);
  curl_slist_free_all(list);
  // A body cut at maxBytes counts as success, so a caller may receive truncated JSON.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.full)) {
    return std::unexpected(util::plain(fmt::format("{}: {}", url, curl_easy_strerror(rc))));
  }
  return out;
}

// Another program may hold the port and answer 200 as well, so the app field decides. A failed
// decode can be ignored because app starts empty and matches only when the answer supplied the
// name.
bool ping(int port) {
  auto a = loopbackRequest(port, "/api/ping", std::nullopt, {}, 4096);
  if (!a) return false;
  PingAnswer p;
  (void)util::decode_json(a->body, p);
  return a->status == 200 && p.app == "qlm";
}

int talkToRunning(const std::string& dataDir, const std::vector<std::string>& addresses, bool quit,
                  bool printURL) {
  // The running copy may still be starting, with no instance file or server yet, hence the retries
  // every 200 ms. The deadline is looked at only after a failed try, and a ping may take 5 s, so a
  // try begun at 5.9 s can end near 10.9 s.
  auto deadline = std::chrono::steady_clock::now() + 6s;
  InstanceFile inst;
  for (;;) {
    auto text = plat::ReadFile(dataDir + "/instance.json");
    if (text && util::decode_json(*text, inst) && inst.port > 0 && inst.port <= 65535 &&
        ping(static_cast<int>(inst.port))) {
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      plat::Alert(kProduct,
                  "QLM is already running but does not answer. Close it from the tray icon or the "
                  "task manager and try again.");
      return 1;
    }
    std::this_thread::sleep_for(200ms);
  }

  // Quit comes before printing the URL, and that before the addresses; the first that applies
  // returns, and the rest are ignored.
  if (quit) {
    if (!internalRequest(inst, "/api/internal/quit", bj::object{})) return 1;
    for (int i = 0; i < 50 && ping(static_cast<int>(inst.port)); i++) {
      std::this_thread::sleep_for(100ms);
    }
    // An unanswered ping shows only that the server is gone, while the process may still hold the
    // data folder. Getting the lock proves that it let go, and releasing it at once leaves the
    // folder free for the next start. The result is 0 even if the wait runs out.
    for (int i = 0; i < 100; i++) {
      plat::InstanceLock lock = plat::AcquireSingleInstance(dataDir);
      if (lock.first) {
        lock.release();
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    return 0;
  }
  if (printURL) {
    auto a = internalRequest(inst, "/api/internal/code", bj::object{{"route", "main"}});
    if (!a) return 1;
    URLAnswer u;
    (void)util::decode_json(*a, u);
    plat::AttachParentConsole();
    std::printf("%s\n", u.url.c_str());
    std::fflush(stdout);
    return 0;
  }
  if (!addresses.empty()) {
    // Sent one by one in the given order; the first failure ends with 1, and the addresses already
    // accepted are not taken back.
    for (const auto& address : addresses) {
      if (!internalRequest(inst, "/api/internal/add", bj::object{{"url", address}})) return 1;
    }
    return 0;
  }
  // The running copy is asked to show its main window only when there was none to bring forward.
  if (plat::FocusWindow(kProduct)) return 0;
  if (!internalRequest(inst, "/api/internal/show", bj::object{{"route", "main"}})) return 1;
  return 0;
}

void warnAboutOtherCopy(int ownPort, bool noUI, const util::Logf& logf,
                        const std::vector<int>& ports) {
  const std::vector<int>& tried = ports.empty() ? api::Ports : ports;
  for (int port : tried) {
    // Without this the copy would find its own server and warn about itself.
    if (port == ownPort) continue;
    auto a = loopbackRequest(port, "/api/ping", std::nullopt, {}, 4096);
    if (!a) continue;
    PingAnswer p;
    (void)util::decode_json(a->body, p);
    if (a->status != 200 || p.app != "qlm") continue;
    logf("another copy of QLM (version {}) is running on port {}", p.version, port);
    // The first copy found ends the search, with or without the message.
    if (noUI) return;
    std::string text;
    if (plat::SystemLanguage() == "vi") {
      text =
          "Một bản Quillmere khác (bản " + p.version +
          ") đang chạy từ một thư mục khác.\n\n"
          "Trình duyệt chỉ nối với một bản, nên thao tác trên trình duyệt có thể đi vào bản kia. "
          "Hãy thoát bản kia (bấm chuột phải vào biểu tượng của nó cạnh đồng hồ, chọn Thoát), "
          "rồi mở lại bản này.";
    } else {
      text = "Another copy of Quillmere (version " + p.version +
             ") is already running from a different folder.\n\n"
             "The browser connects to one copy only, so what you do there may go to the other "
             "one. "
             "Exit the other copy (right-click its icon next to the clock, Exit), then start this "
             "one again.";
    }
    plat::Alert(kProduct, text);
    return;
  }
}

bool olderVersion(const std::string& a, const std::string& b) {
  auto parts = [](const std::string& v) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
      size_t dot = v.find('.', start);
      out.push_back(v.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) return out;
      start = dot + 1;
    }
  };
  // A missing or unreadable part counts 0.
  auto num = [](const std::vector<std::string>& p, size_t i) -> int64_t {
    if (i >= p.size()) return 0;
    std::string t = util::trim(p[i]);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole part has to be a number: "3-beta" counts 0, not 3, and so does a number too large
    // for 64 bits.
    if (ec != std::errc() || end != t.data() + t.size()) return 0;
    return v;
  };
  auto pa = parts(a), pb = parts(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); i++) {
    int64_t x = num(pa, i), y = num(pb, i);
    if (x != y) return x < y;
  }
  return false;
}

}  // namespace qlm::shell
