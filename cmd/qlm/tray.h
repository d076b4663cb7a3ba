// The tray icon's content as the shell fills it: the tooltip, the menu in the current language
// (built at every right-click), the actions of its entries, and what a session end does.
#pragma once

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

plat::TrayConfig trayConfig(const std::shared_ptr<core::Manager>& m,
                            const std::shared_ptr<api::Server>& s, std::function<void()> quit,
                            util::Logf logf);

}  // namespace qlm::shell
