// Linux implementation of the tray icon: there is no notification area the program can rely on,
// so there is no tray; the program runs on until another quit trigger ends it.
#include "plat/plat.h"

namespace qlm::plat {

Result<> RunTray(const TrayConfig&) { return std::unexpected(ErrNoTray()); }

void StopTray() {}

void Notify(const std::string&, const std::string&) {}

// Linux has no console event for the end of a session: the termination signal that follows is
// a quit.
void SetSessionEndHandler(std::function<void()>) {}

}  // namespace qlm::plat
