// The tray icon's content as the shell fills it: the tooltip, the menu in the current language
// (built at every right-click), the actions of its entries, and what a session end does.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plat/plat.h"
#include "util/log.h"

namespace qlm::core {
class Manager;
}
namespace qlm::api {
class Server;
}

namespace qlm::shell {

// The Vietnamese text when the program's language is "vi" (the setting, else the system's
// language when the setting is neither "vi" nor "en"), else the English one.
std::string trayText(const core::Manager& m, const std::string& vi, const std::string& en);

// Open, separator, stop all, separator, exit.
std::vector<plat::TrayItem> trayItems(const core::Manager& m);

// 1 shows the main window, 2 stops everything, 3 quits; other IDs do nothing.
void onTrayMenu(core::Manager& m, api::Server& s, const std::function<void()>& quit, int id);

// A sign-out, restart or shutdown: everything is written at once; nothing is stopped.
void onSessionEnd(core::Manager& m, const util::Logf& logf);

// The program's icon as an ICO file (eight sizes); empty in a build without one.
std::string programIcon();

// Where the tray loop and the exit sequence meet. StopTray does nothing while the tray's window
// does not exist yet, so a quit during start-up would leave a tray loop started afterwards
// running for ever: once the exit sequence has begun the tray is not started, and a tray that
// becomes ready after it began is stopped at once.
class TrayGate {
 public:
  using RunFn = std::function<util::Result<>(const plat::TrayConfig&)>;
  explicit TrayGate(RunFn run = plat::RunTray, std::function<void()> stop = plat::StopTray)
      : run_(std::move(run)), stop_(std::move(stop)) {}
  // The exit sequence calls this before its StopTray.
  void quitting();
  // RunTray with the config unless the exit sequence has begun (then no error at once).
  util::Result<> run(plat::TrayConfig config);

 private:
  RunFn run_;
  std::function<void()> stop_;
  std::shared_ptr<std::atomic<bool>> quitting_ = std::make_shared<std::atomic<bool>>(false);
};

plat::TrayConfig trayConfig(const std::shared_ptr<core::Manager>& m,
                            const std::shared_ptr<api::Server>& s, std::function<void()> quit,
                            util::Logf logf);

}  // namespace qlm::shell
