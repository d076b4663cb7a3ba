/*
 * Builds the tray's configuration and keeps its loop from outliving a quit. trayConfig puts shared
 * pointers to the manager and the server into the callbacks, so both live as long as a callback
 * that uses them. The IDs set in trayItems are those onTrayMenu switches on, so the two must
 * change together.
 */
#include "qlm/tray.h"

#include <cstddef>

#include "api/server.h"
#include "core/manager.h"

namespace qlm::shell {

#if defined(QLM_PROGRAM_ICON)
// The program's icon file, drawn at build time (cmd/qlm/windows/make-icon).
namespace embedded_icon {
struct File {
  const char* name;
  const unsigned char* data;
  std::size_t size;
};
const File* files(std::size_t* count);
}  // namespace embedded_icon
#endif

std::string programIcon() {
#if defined(QLM_PROGRAM_ICON)
  std::size_t n = 0;
  const embedded_icon::File* table = embedded_icon::files(&n);
  for (std::size_t i = 0; i < n; ++i) {
    if (std::string_view(table[i].name) == "qlm.ico") {
      // The size is passed explicitly because icon data contains zero bytes.
      return std::string(reinterpret_cast<const char*>(table[i].data), table[i].size);
    }
  }
#endif
  return {};
}

void TrayGate::quitting() { *quitting_ = true; }

util::Result<> TrayGate::run(plat::TrayConfig config) {
  // Catches a quit that came before the loop; one that comes between here and the tray being ready
  // is caught by the second look at the flag below.
  if (*quitting_) return {};
  // Ready runs on a thread of the tray's own that may outlast this call: it holds what it needs.
  config.ready = [quitting = quitting_, stop = stop_, ready = std::move(config.ready)] {
    // The caller's own callback runs first, even when the tray is about to be stopped.
    if (ready) ready();
    if (*quitting) stop();
  };
  return run_(config);
}

std::string trayText(const core::Manager& m, const std::string& vi, const std::string& en) {
  // Read at each call, so a changed language shows the next time the menu is built.
  std::string lang = m.settings()->language;
  if (lang != "vi" && lang != "en") lang = plat::SystemLanguage();
  return lang == "vi" ? vi : en;
}

std::vector<plat::TrayItem> trayItems(const core::Manager& m) {
  std::vector<plat::TrayItem> items(5);
  items[0].id = 1;
  items[0].title = trayText(m, "Mở Quillmere", "Open Quillmere");
  items[1].separator = true;
  items[2].id = 2;
  items[2].title = trayText(m, "Dừng tất cả", "Stop all");
  items[3].separator = true;
  items[4].id = 3;
  items[4].title = trayText(m, "Thoát", "Exit");
  return items;
}

void onTrayMenu(core::Manager& m, api::Server& s, const std::function<void()>& quit, int id) {
  switch (id) {
    case 1:
      s.ShowMain();
      break;
    case 2:
      m.StopAll();
      break;
    case 3:
      if (quit) quit();
      break;
    default:
      break;
  }
}

void onSessionEnd(core::Manager& m, const util::Logf& logf) {
  logf("the Windows session is ending (sign-out, restart or shutdown)");
  m.Flush();
}

plat::TrayConfig trayConfig(const std::shared_ptr<core::Manager>& m,
                            const std::shared_ptr<api::Server>& s, std::function<void()> quit,
                            util::Logf logf) {
  plat::TrayConfig c;
  c.tooltip = "Quillmere";
  c.icon = programIcon();
  c.items = [m] { return trayItems(*m); };
  c.onClick = [s] { s->ShowMain(); };
  c.onMenu = [m, s, quit = std::move(quit)](int id) { onTrayMenu(*m, *s, quit, id); };
  c.onEndSession = [m, logf = std::move(logf)] { onSessionEnd(*m, logf); };
  return c;
}

}  // namespace qlm::shell
