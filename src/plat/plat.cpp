// Parts of the platform contract that are the same on every system: the error values, the
// stored forms of secrets, the app-window browser choice, the picker command's answer and the
// records' JSON forms.
#include "plat/plat.h"

#include <boost/json.hpp>

#include "plat/plat_internal.h"
#include "util/encoding.h"
#include "util/strings.h"

namespace qlm::plat {

namespace {

// Holds the system-independent rules behind the platform calls. Platform errors share one
// category, which supplies both their identity and their text. Secrets pass through a thin layer
// that settles empty and Base64 text itself and leaves the rest to the system's own protection.
// The other functions keep no state and work only on what they are given.
class PlatCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "qlm.plat"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::NoFolder:
        return "no folder was chosen";
      case Errc::NoFolderDialog:
        return "this system has no folder dialog that QLM can use";
      case Errc::NoTray:
        return "system tray is not available on this platform";
    }
    return "unknown platform error";
  }
};

util::Error make(Errc c) {
  util::Error e;
  e.sys = make_error_code(c);
  e.msg = e.sys.message();
  return e;
}

}  // namespace

// Error codes compare their category by address, so there must be exactly one instance; the first
// call builds it.
const std::error_category& error_category() {
  static const PlatCategory category;
  return category;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), error_category()}; }

util::Error ErrNoFolder() { return make(Errc::NoFolder); }
util::Error ErrNoFolderDialog() { return make(Errc::NoFolderDialog); }
util::Error ErrNoTray() { return make(Errc::NoTray); }

std::string Protect(std::string_view secret) {
  if (secret.empty()) return {};
  return protect_native(secret);
}

// An empty result means the text was unreadable, while an empty string is a valid empty secret.
// "b64:YWJj" gives "abc".
std::optional<std::string> Unprotect(std::string_view stored) {
  if (stored.empty()) return std::string();
  if (stored.starts_with("b64:")) {
    return util::base64_decode(stored.substr(4), util::B64::Std);
  }
  return unprotect_native(stored);
}

std::optional<Browser> pickAppBrowser(const std::vector<Browser>& browsers,
                                      const std::string& preferred) {
  // These point into the caller's list; the chosen entry is copied on return.
  std::vector<const Browser*> chromium;
  for (const auto& b : browsers) {
    if (b.chromium) chromium.push_back(&b);
  }
  if (chromium.empty()) return std::nullopt;
  // A preferred browser that is missing or not Chromium-based is no error; the automatic choice
  // follows.
  if (!preferred.empty() && preferred != "auto") {
    for (const Browser* b : chromium) {
      if (b->id == preferred) return *b;
    }
  }
  // Only these four are taken without being asked for; the others when preferred or alone.
  static constexpr std::string_view ranked[] = {"edge", "chrome", "brave", "vivaldi"};
  // The default browser wins only when it is ranked: with opera as default and chrome installed,
  // chrome is taken.
  for (const Browser* b : chromium) {
    if (!b->isDefault) continue;
    for (auto id : ranked) {
      if (b->id == id) return *b;
    }
  }
  // The rank is the outer loop, so it decides over the order of the list.
  for (auto id : ranked) {
    for (const Browser* b : chromium) {
      if (b->id == id) return *b;
    }
  }
  // Reached when no ranked browser is installed, for example with opera alone.
  return *chromium.front();
}

std::vector<std::string> appWindowArgs(const std::string& address, int width, int height) {
  std::vector<std::string> args{"--app=" + address};
  // Both sizes are needed: 1200 and 800 give "1200,800", while 1200 and 0 leave the size to the
  // browser.
  if (width >= 1 && height >= 1) {
    std::string size = std::to_string(width) + "," + std::to_string(height);
    args.push_back("--window-size=" + size);
    args.push_back("--app-window-size=" + size);
  }
  return args;
}

std::optional<std::string> pickerAnswer(std::string_view output) {
  auto nl = output.find('\n');
  // Without a line break nl is npos and the whole output is taken as the line.
  std::string line = util::trim(output.substr(0, nl));
  if (line.empty()) return std::nullopt;
  return line;
}

Result<> OtherCopy::Remove() const {
  if (uninstaller.empty()) return std::unexpected(util::plain("the other copy has no uninstaller"));
  // Success means only that the uninstaller started, not that the copy is gone.
  return StartDetached(uninstaller, {});
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const Browser& b) {
  v = boost::json::object{{"id", b.id},
                          {"name", b.name},
                          {"path", b.path},
                          {"chromium", b.chromium},
                          {"default", b.isDefault},
                          {"extPage", b.extPage}};
}

}  // namespace qlm::plat
