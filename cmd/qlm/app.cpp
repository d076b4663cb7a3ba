/*
 * Takes the program from its command line to its exit code. One copy per data folder holds the
 * instance lock; a later one hands its addresses or its quit request to the running copy and ends.
 * The first copy opens the log, the download manager and the local server, publishes port and
 * secret in instance.json, and then runs the server, the signal wait and the clipboard watch on
 * threads while the tray runs on the calling thread. Every way of quitting meets in one exit
 * sequence, which closes the done event that run waits for. Local objects are destroyed in reverse
 * order, so their order of declaration is part of the shutdown.
 */
#include "qlm/app.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "api/server.h"
#include "core/batch.h"
#include "core/manager.h"
#include "plat/limits.h"
#include "plat/plat.h"
#include "qlm/clipboard.h"
#include "qlm/extension.h"
#include "qlm/log.h"
#include "qlm/second.h"
#include "qlm/tray.h"
#include "util/context.h"
#include "util/flags.h"
#include "util/json.h"
#include "util/strings.h"

namespace qlm::shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProduct = "Quillmere";
constexpr const char* kVersion = "1.0.3";

struct CommandLine {
  std::string dataDir;
  int64_t port = 0;
  bool noUI = false;
  bool minimized = false;
  bool quit = false;
  bool version = false;
  bool printURL = false;
};

// The flag set keeps pointers into cl and parse writes through them, so cl must outlive it and
// stay in place.
util::FlagSet make_flags(CommandLine& cl) {
  util::FlagSet fs;
  fs.add_string("data-dir", &cl.dataDir,
                "folder for settings and state (default: per-user folder)");
  fs.add_int("port", &cl.port,
             "local port for the user interface (default: first free of 28640-28644)");
  fs.add_bool("no-ui", &cl.noUI, "never open a window");
  fs.add_bool("minimized", &cl.minimized, "start without opening the main window");
  fs.add_bool("quit", &cl.quit, "ask the running QLM to exit");
  fs.add_bool("version", &cl.version, "print the version and exit");
  fs.add_bool("print-url", &cl.printURL, "print the address of a window instead of opening it");
  return fs;
}

// Tests hold the tray back this long (at most 30 s, or until the program quits), so that a quit
// can arrive before the tray's window exists.
std::chrono::milliseconds trayDelayForTests() {
  // The whole value must be a number: 250 gives 250 ms, 250ms gives no delay, and 60000 is cut to
  // 30000.
  const char* v = std::getenv("QLM_TEST_TRAY_DELAY_MS");
  if (!v || !*v) return {};
  char* end = nullptr;
  long long ms = std::strtoll(v, &end, 10);
  if (*end != 0 || ms <= 0) return {};
  return std::chrono::milliseconds(std::min(ms, 30000LL));
}

}  // namespace

std::string instanceJSON(const InstanceFile& f) {
  boost::json::object o;
  o["port"] = f.port;
  o["pid"] = f.pid;
  o["secret"] = f.secret;
  return util::to_compact(o);
}

// Writes a temporary file and renames it over the old one, so a reader does not meet a
// half-written file. Mode 0600 keeps the secret to the user.
bool writeInstance(const std::string& dataDir, const InstanceFile& f, std::string* error) {
  std::string path = dataDir + "/instance.json";
  std::string tmp = path + ".tmp";
  auto file = plat::File::open(tmp, plat::OpenMode::WriteTruncate, 0600);
  if (!file) {
    *error = file.error().msg;
    return false;
  }
  auto w = file->write_all(instanceJSON(f));
  auto c = file->close();
  // The file is closed even after a failed write, and the write's error, being the first cause, is
  // the one reported.
  if (!w || !c) {
    *error = (!w ? w : c).error().msg;
    return false;
  }
  // If the rename is refused, the old file is deleted and the rename tried once more. For that
  // moment there is no instance file at all.
  if (plat::RenameFile(tmp, path)) return true;
  (void)plat::RemoveFile(path);
  auto r = plat::RenameFile(tmp, path);
  if (!r) *error = r.error().msg;
  return static_cast<bool>(r);
}

int run(const std::vector<std::string>& args) {
  // The folder picker is a helper run with arguments of its own, so it branches off before the
  // flags are parsed and before the lock is taken.
  if (!args.empty() && args[0] == "--pick-folder") {
    return plat::PickFolderHelper(std::vector<std::string>(args.begin() + 1, args.end()));
  }

  CommandLine cl;
  auto flags = make_flags(cl);
  auto rest = flags.parse(args);
  if (!rest) {
    plat::AttachParentConsole();
    std::fprintf(stderr, "qlm: %s\n%s", rest.error().c_str(), flags.usage().c_str());
    return 2;
  }
  if (cl.version) {
    plat::AttachParentConsole();
    std::printf("%s %s\n", kProduct, kVersion);
    return 0;
  }

  // The option is passed on through the environment, which DataDir is called after and child
  // processes inherit. It is made absolute first, so that a later change of the working folder
  // cannot shift its meaning.
  if (!cl.dataDir.empty()) {
    std::error_code ec;
    auto abs = fs::absolute(util::to_path(cl.dataDir), ec);
    if (!ec) cl.dataDir = util::path_text(abs);
    plat::SetEnv("QLM_DATA_DIR", cl.dataDir);
  }
  std::string dataDir = plat::DataDir();
  if (auto r = plat::MakeDirs(dataDir, 0700); !r) {
    plat::Alert(kProduct, "Cannot create the data folder " + dataDir + ": " + r.error().msg);
    return 1;
  }

  // Collected before the lock is tried, since both the hand-over to a running copy and this copy's
  // own start need them. An argument in which no address is found is dropped.
  std::vector<std::string> addresses;
  for (const auto& a : *rest) {
    std::string u = core::FirstURL(a);
    if (!u.empty()) addresses.push_back(u);
  }

  // Taken before the log and instance.json are touched, so a second copy leaves the running one's
  // files alone.
  plat::InstanceLock lock = plat::AcquireSingleInstance(dataDir);
  if (!lock.first) return talkToRunning(dataDir, addresses, cl.quit, cl.printURL);
  // Declared before the log, the manager and the threads, so the lock is released after they are
  // gone and no new copy starts on the folder while this one is still closing.
  struct Release {
    plat::InstanceLock& l;
    ~Release() { l.release(); }
  } release{lock};
  // Holding the lock means that no copy is running, so there is nothing to quit.
  if (cl.quit) return 0;
  // The control server and the downloads keep many sockets and files open at once; the common
  // soft limit of 1,024 is far below what the system allows.
  plat::RaiseOpenFileLimit();
  // From here on an interrupt or termination signal ends the program through the exit sequence,
  // also one that comes while it is still starting.
  plat::CatchQuitSignals();

  OpenedLog log = openLog(dataDir);
  struct CloseLog {
    OpenedLog& l;
    ~CloseLog() { l.close(); }
  } closeLog{log};
  const util::Logf& logf = log.logf;
  logf("{} {} starting (pid {})", kProduct, kVersion, plat::ProcessID());
  keepCrashReport(dataDir, logf);

  core::Options mo;
  mo.dataDir = dataDir;
  mo.manageAutostart = true;
  mo.logf = logf;
  auto manager = core::Manager::NewManager(mo);
  if (!manager) {
    logf("start: {}", manager.error().msg);
    plat::Alert(kProduct, "Cannot start: " + manager.error().msg);
    return 1;
  }
  std::shared_ptr<core::Manager> m = *manager;
  // A log-off or shutdown that reaches the program as a console event is no quit: it only writes
  // what must survive, as the tray's own session end does.
  plat::SetSessionEndHandler([m, logf] { onSessionEnd(*m, logf); });
  // The handler holds a reference to the manager and uses the log. Clearing it here, before the
  // log is closed, keeps a late session end from reaching either.
  struct ForgetSessionEnd {
    ~ForgetSessionEnd() { plat::SetSessionEndHandler({}); }
  } forgetSessionEnd;

  const std::string extDir = dataDir + "/extension";
  // A failed extraction is only logged; downloads work without the extension folder.
  if (auto r = Extract(extDir); !r) logf("extension: {}", r.error().msg);
  refreshOtherExtension(extDir, logf);

  // The once-only exit sequence; later and concurrent callers wait until it has finished.
  std::once_flag quitGuard;
  util::Done done;
  TrayGate trayGate;
  std::shared_ptr<api::Server> server;  // written once before serving starts
  // The instance file goes first, so that new copies stop finding a server about to close; done
  // closes last, so run cannot return halfway. Nothing called inside may call quitOnce on the same
  // thread, because a nested call_once on one flag deadlocks.
  auto quitOnce = [&] {
    std::call_once(quitGuard, [&] {
      logf("exiting");
      (void)plat::RemoveFile(dataDir + "/instance.json");
      if (server) server->Close();
      m->Close();
      trayGate.quitting();
      plat::StopTray();
      done.close();
    });
  };

  api::Options so;
  so.manager = m;
  so.port = static_cast<int>(cl.port);
  so.webFS = api::EmbeddedWeb();
  so.extDir = extDir;
  so.noWindows = cl.noUI;
  so.quit = [&quitOnce] { quitOnce(); };
  so.logf = logf;
  so.oldExtension = [extDir, logf] { refreshOtherExtension(extDir, logf); };
  auto built = api::Server::New(so);
  // Closes the manager directly: no instance file, tray or thread of this run exists yet that the
  // exit sequence would have to undo.
  if (!built) {
    logf("server: {}", built.error().msg);
    m->Close();
    plat::Alert(kProduct, "Cannot start the local server: " + built.error().msg);
    return 1;
  }
  server = *built;

  std::string err;
  if (!writeInstance(dataDir, {server->Port(), plat::ProcessID(), server->Secret()}, &err)) {
    logf("instance file: {}", err);
  }
  // A server that fails ends the whole program. The jthreads here ignore the stop request and are
  // joined on destruction, so each needs its own way to end.
  std::jthread serving([&] {
    if (auto r = server->Serve(); !r) {
      logf("server stopped: {}", r.error().msg);
      quitOnce();
    }
  });
  logf("listening on {}, data in {}", server->BaseURL(), dataDir);
  std::jthread otherCopy([&] { warnAboutOtherCopy(server->Port(), cl.noUI, logf); });

  if (cl.printURL) {
    std::printf("%s\n", server->WindowURL("main").c_str());
    // Output to a pipe is held in a buffer, and without the flush a reader would get the address
    // only at exit.
    std::fflush(stdout);
  } else if (!cl.minimized && !cl.noUI && addresses.empty()) {
    server->OpenMain();
  }
  for (const auto& a : addresses) {
    if (auto v = server->PromptAdd(a); !v) logf("add {}: {}", a, v.error().msg);
  }

  // Cancelled after done, so that the waiter returns even when no signal came; otherwise joining
  // its thread would hang.
  util::Context signals;
  std::jthread signalWaiter([&] {
    if (plat::WaitForQuitSignal(signals)) quitOnce();
  });

  std::jthread clipboardWatch([&] { watchClipboard(*server, done); });

  // Waits on done instead of sleeping, so a quit ends the delay early.
  if (auto delay = trayDelayForTests(); delay.count() > 0) (void)done.wait_for(delay);
  plat::TrayConfig tray = trayConfig(m, server, quitOnce, logf);
  auto tr = trayGate.run(std::move(tray));
  // A system without a tray is no error worth logging. After any tray error the program runs on
  // without one until something else quits it; a tray that ended normally quits it.
  if (!tr && !(tr.error().sys == plat::Errc::NoTray)) logf("tray: {}", tr.error().msg);
  if (tr) quitOnce();

  done.wait();
  signals.cancel();
  return 0;
}

}  // namespace qlm::shell
