// The control server: the program's one front door on 127.0.0.1. It owns the listener and the
// connections with their limits and the owner check of every client, the route table with its
// four access levels, the request wrapper with the host, origin, credential and body rules, the
// JSON answers and refusals, the static pages, the window codes and app windows, the record of
// polling pages and the reactions to the manager's events. The UI handlers live in handlers.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/beast/http/fields.hpp>
#include <boost/json.hpp>

#include "core/manager.h"
#include "util/error.h"
#include "util/log.h"

namespace qlm::api {

namespace bj = boost::json;

// The program's version text, reported by /api/ping and /api/about.
inline constexpr std::string_view Version = "1.0.3";
// The ports tried in order when no port is given; the extension searches the same ones.
inline const std::vector<int> Ports = {28640, 28641, 28642, 28643, 28644};

// Who may call a route.
enum class Level {
  open = 0,       // the user's own processes, without a credential
  extension = 1,  // a paired browser extension (or the pages)
  ui = 2,         // the web pages
  internal = 3,   // a second start of the program
};

// The read-only tree of web pages; names are relative ("index.html", "js/boot.js").
class WebFS {
 public:
  virtual ~WebFS() = default;
  // The file's bytes; nothing when there is no such file.
  virtual std::optional<std::string_view> read(std::string_view name) const = 0;
};

// A tree held in memory, name to bytes; the embedded pages and the tests use it.
class MapFS : public WebFS {
 public:
  MapFS() = default;
  explicit MapFS(std::map<std::string, std::string, std::less<>> files)
      : files_(std::move(files)) {}
  std::optional<std::string_view> read(std::string_view name) const override;

 private:
  std::map<std::string, std::string, std::less<>> files_;
};

// The pages embedded into the program at build time; an empty tree when none were embedded.
std::shared_ptr<const WebFS> EmbeddedWeb();

// The connection limits. The defaults are the server's; tests shorten them.
struct Limits {
  std::chrono::milliseconds headerRead{std::chrono::seconds(15)};  // a request's headers
  std::chrono::milliseconds idle{std::chrono::seconds(120)};       // a kept-alive connection
  size_t headerBytes = 64 * 1024;
  size_t bodyBytes = 8 * 1024 * 1024;
  std::chrono::milliseconds closeWait{std::chrono::seconds(2)};  // requests in progress at Close
  // Open connections at most; 0: from the descriptor limit, less a margin for downloads, tools
  // and files. At the cap a new connection closes the one idle longest.
  size_t connections = 0;
};

// The times of the extension routes (ext.cpp). The defaults are the server's; tests shorten them.
struct ExtTimes {
  std::chrono::milliseconds denial{std::chrono::seconds(600)};        // a denied pairing blocks
  std::chrono::milliseconds extOldTTL{std::chrono::seconds(150)};     // an outdated record lives
  std::chrono::milliseconds extOldGrace{std::chrono::seconds(120)};   // a self-updater's grace
  std::chrono::milliseconds oldExtEvery{std::chrono::seconds(60)};    // between OldExtension calls
  std::chrono::milliseconds captureWithin{std::chrono::seconds(12)};  // the capture check
  std::chrono::milliseconds captureStep{40};
  std::chrono::milliseconds mediaWithin{std::chrono::seconds(12)};  // all probes of a request
};

struct Options {
  std::shared_ptr<core::Manager> manager;  // required
  int port = 0;                            // 0 or less: the first free port of Ports
  std::shared_ptr<const WebFS> webFS;      // none: every file is 404
  std::string extDir;
  bool noWindows = false;
  // Replaces the platform's app window: (window address, width, height).
  std::function<util::Result<>(const std::string&, int, int)> openWindow;
  std::function<void()> quit;
  util::Logf logf;                                  // none: discarded
  std::function<util::Result<>(int64_t)> shutdown;  // none: the platform's
  std::function<util::Result<>()> abort;            // none: the platform's
  std::function<void()> oldExtension;

  // Test seams: the limits, the ports tried when port is not given, the clock of codes,
  // client records and countdowns, and the delays of a refused exchange and of a quit.
  Limits limits;
  std::vector<int> ports;
  std::function<std::chrono::system_clock::time_point()> clock;
  std::chrono::milliseconds exchangeDelay{300};
  std::chrono::milliseconds quitDelay{150};
  ExtTimes ext;
};

// ---- Requests, answers and handler results ----------------------------------------------------

struct Request {
  std::string method;  // as sent; HEAD reaches GET routes
  std::string target;  // path and query as sent
  std::string path;    // the path without the query
  boost::beast::http::fields headers;
  std::map<std::string, std::string> query;   // first value of each key, decoded
  std::map<std::string, std::string> params;  // {id} and {action}
  // The declared body length: none when unknown (chunked), 0 when there is no body.
  std::optional<uint64_t> contentLength;
  // Reads the whole body once (later calls give the same); fails past the body limit.
  std::function<util::Result<std::string>()> readBody;
  // True once the client has hung up or the server is closing; long handlers poll it.
  std::function<bool()> gone;

  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  std::string param(const std::string& name) const;
  std::string queryValue(const std::string& name) const;
};

// Headers a handler adds to its answer.
struct Response {
  boost::beast::http::fields headers;
};

// A handler's refusal: an HTTP status with its message, or an error of the manager (status 0)
// that the wrapper maps.
struct Fail {
  int status = 0;
  util::Error err;
};
Fail httpError(int status, std::string msg);
Fail bad(std::string msg);
Fail fromManager(util::Error err);

using Reply = std::expected<std::optional<bj::value>, Fail>;
using Handler = std::function<Reply(Response&, const Request&)>;

// ---- Shared operations ---------------------------------------------------------------------

std::string randHex(size_t n);
bool isExtensionOrigin(std::string_view origin);
bool tokenEqual(std::string_view sent, std::string_view expected);
// Compact JSON with <, > and & escaped, so that an answer is never read as markup.
std::string jsonText(const bj::value& v);
// A route's escaped form inside a window address: a query component.
std::string escapeRoute(std::string_view route);

// Reads the JSON body into a record: no body leaves it alone; keys match without regard to
// letter case (an exact match wins), unknown keys are ignored. A failure is 400
// "invalid request: %v". keys lists the record's keys.
template <class T>
std::expected<void, Fail> decode(const Request& req, T& target,
                                 const std::vector<std::string>& keys);
std::expected<std::optional<bj::value>, Fail> decodeValue(const Request& req,
                                                          const std::vector<std::string>& keys);

// The content type of a file name by its extension.
std::string mimeByExt(std::string_view name);
// The content security policy of every page.
inline constexpr std::string_view PageCSP =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src "
    "'self'; connect-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// ---- The server ----------------------------------------------------------------------------

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Builds the server and starts listening; serving starts with Serve.
  static util::Result<std::shared_ptr<Server>> New(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until Close; a close through Close is no error.
  util::Result<> Serve();
  // Stops accepting, lets requests in progress finish for a while, closes the connections.
  // The thread that runs Serve is joined before the server is destroyed.
  void Close();

  int Port() const { return port_; }
  const std::string& Secret() const { return secret_; }
  std::string BaseURL() const;

  // Registers one route: method, a pattern whose {name} stands for one path segment, the
  // access level and the handler (wrapped by handle). Its handler is taken to be one that may
  // wait unless neverBlocks says otherwise.
  void route(std::string method, std::string pattern, Level level, Handler h);

  // Window codes and windows.
  std::string NewCode();
  std::string WindowURL(const std::string& route);
  void OpenWindow(const std::string& route, int width, int height);
  void ShowMain();
  void OpenMain();

  // The record of polling pages.
  void touchClient(const Request& req);
  bool uiAlive();
  bool dialogAlive(const std::string& id);
  bool queueRunningFor(const std::string& id);

  // The manager's events.
  void onEvent(const core::Event& e);

  // The time the countdown of a scheduled shutdown ends; none when none is scheduled.
  std::optional<std::chrono::system_clock::time_point> shutdownAt();

  core::Manager& manager() { return *m_; }
  const Options& options() const { return opts_; }

  // Connections open now (tests watch idle ones go).
  size_t connectionCount();

  // The routes of a second start, and the shell's direct operations on addresses.
  void routesInternal();
  // The address (trimmed) becomes a pending download and its add dialog opens.
  util::Result<> PromptAdd(const std::string& text);
  // The address to offer from a clipboard text; empty when it is not one new download address.
  std::string ClipboardCandidate(const std::string& text);
  std::string lastClip_;  // the address offered last; guarded by mu_
  // Removal of another installed copy: the route's state and the watcher that puts the start with
  // the system back once the copy is gone. The times are the server's; tests shorten them.
  struct OtherRemoval;
  std::shared_ptr<OtherRemoval> otherRemoval_;  // made on first use under mu_
  std::vector<std::chrono::milliseconds> otherWaits{
      std::chrono::seconds(3), std::chrono::seconds(12), std::chrono::seconds(45)};
  std::chrono::milliseconds otherPoll{std::chrono::seconds(1)};
  std::chrono::milliseconds otherGiveUp{std::chrono::minutes(10)};
  std::chrono::milliseconds otherRepeat{std::chrono::seconds(15)};

  // The extension routes and their pairing and outdated-extension tables (ext.cpp).
  void routesExt();
  struct ExtTables;
  std::shared_ptr<ExtTables> ext_;  // made by routesExt; its contents guarded by mu_
  // The waiting pairing requests, and whether an outdated extension counts now.
  bj::array pairingRequests();
  bool extOutdated();

 private:
  explicit Server(Options opts);
  struct Impl;
  struct Conn;
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Level level;
    Handler handler;
    // A handler that never waits (it only takes the manager's lock briefly) is served on the
    // thread that reads its connection; one that may (a dialog, a tool, a process, the network,
    // the disk, a deliberate delay) runs on a worker so that it holds no connection up.
    bool mayWait = true;
  };

  void routes();
  void routesUI();
  // Marks the registered route of method and pattern as one whose handler never waits.
  void neverBlocks(std::string_view method, std::string_view pattern);
  std::chrono::system_clock::time_point now() const;
  void accept();
  // Closes the connection idle longest, if any besides spare, to make room for a new one.
  void makeRoom(bool logIt, const Conn* spare);
  bool hostOK(const Request& req) const;
  bool ownOrigin(std::string_view origin) const;
  const Route* match(const Request& req, std::map<std::string, std::string>& params,
                     bool& pathKnown) const;

  friend struct Dispatch;

  Options opts_;
  std::shared_ptr<core::Manager> m_;
  int port_ = 0;
  std::string secret_;
  std::unique_ptr<Impl> impl_;
  std::vector<Route> routes_;  // fixed once serving started

  std::mutex mu_;  // the server's one lock, a leaf: the tables and times below
  std::map<std::string, std::chrono::system_clock::time_point> codes_;
  struct ClientInfo {
    std::chrono::system_clock::time_point seen;
    std::string view;
    std::string id;
  };
  std::map<std::string, ClientInfo> clients_;
  std::optional<std::chrono::system_clock::time_point> shutdownAt_;

  // Short-lived threads (delayed quits, a queue's exit); joined by the destructor.
  std::mutex threadsMu_;
  std::vector<std::jthread> threads_;  // guarded by threadsMu_
  void spawn(std::function<void()> fn);
};

void registerSettingsRoutes(Server& s);  // handlers_settings.cpp
void registerMediaRoutes(Server& s);     // handlers_media.cpp

// ---- decode, defined here for every record --------------------------------------------------

template <class T>
std::expected<void, Fail> decode(const Request& req, T& target,
                                 const std::vector<std::string>& keys) {
  auto v = decodeValue(req, keys);
  if (!v) return std::unexpected(v.error());
  if (!*v) return {};
  try {
    read(**v, target);
  } catch (const util::DecodeError& e) {
    return std::unexpected(bad(std::string("invalid request: json: cannot decode ") + e.what()));
  }
  return {};
}

}  // namespace qlm::api
