#include "qlm/tray.h"

#include "api/server.h"
#include "core/manager.h"

namespace qlm::shell {

std::string trayText(const core::Manager& m, const std::string& vi, const std::string& en) {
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
  c.items = [m] { return trayItems(*m); };
  c.onClick = [s] { s->ShowMain(); };
  c.onMenu = [m, s, quit = std::move(quit)](int id) { onTrayMenu(*m, *s, quit, id); };
  c.onEndSession = [m, logf = std::move(logf)] { onSessionEnd(*m, logf); };
  return c;
}

}  // namespace qlm::shell
