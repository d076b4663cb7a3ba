/*
 * Builds the default settings, brings settings into a valid state, and moves the whole
 * configuration between memory, JSON and config.json. Loading decodes the file, or its backup,
 * over the defaults, then normalizes the result, restores the plain passwords from their protected
 * form and makes sure there is a UI token. Saving works on a copy in which the protected form
 * replaces each password, so the configuration in memory keeps its plain ones. The tag_invoke
 * overloads write each record and the read overloads take it back, so a key has to be spelled
 * alike in both. Category lookup relies on extensions that normalize has already lower-cased and
 * stripped of dots.
 */
#include "core/config.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "core/store.h"
#include "plat/plat.h"
#include "util/json.h"
#include "util/random.h"
#include "util/strings.h"

namespace qlm::core {

namespace fs = std::filesystem;
using util::field;

namespace {

// Splits on single spaces and drops empty pieces, so runs of spaces and a trailing space add
// nothing. For "7z aac" the first pass takes 0 to 2 and continues at 3, the second takes 3 to 6
// and moves past the end, which ends the loop.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find(' ', i);
    if (j == std::string_view::npos) j = text.size();
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Appends one name to a folder and normalizes the path by text alone; the disk is not consulted
// and nothing is created.
std::string join(const std::string& base, const char* name) {
  return util::path_text((util::to_path(base) / util::to_path(name)).lexically_normal());
}

// Trimmed, without leading dots, lower-cased: the form in which extensions are compared.
std::string clean_ext(std::string_view e) {
  // Spaces are trimmed before the dots are removed, so " .ZIP " becomes "zip". Text made only of
  // dots becomes empty, which callers have to expect.
  std::string_view t = util::trim_view(e);
  while (!t.empty() && t.front() == '.') t.remove_prefix(1);
  return util::to_lower(t);
}

// The id "general" is what normalize and CategoryFor look for. The extension list stays empty
// because this category is the fallback and is not matched by extension.
Category general_category(const std::string& dir) {
  return Category{.id = "general", .name = "General", .exts = {}, .dir = dir};
}

// The id "main" is the one normalize requires, and the two times equal the ones it puts in place
// of invalid times. The schedule is off, so they are only starting values.
QueueCfg main_queue() {
  return QueueCfg{
      .id = "main",
      .name = "Main queue",
      .maxActive = 3,
      .schedule =
          Schedule{
              .enabled = false, .start = "23:00", .days = {}, .stopOn = false, .stop = "07:00"},
      .onDone = ""};
}

// The flag must be taken before the password is cleared, since afterwards nothing tells whether
// one was set.
void hide_password(std::string& pass, std::string& passEnc, bool& hasPass) {
  hasPass = !pass.empty();
  pass.clear();
  passEnc.clear();
}

}  // namespace

// The list is built on the first call, and the language makes that initialization thread-safe;
// callers share it by reference. Each literal but the last has to end in a space, or the words on
// both sides of the line break would join into one.
const std::vector<std::string>& DefaultExts() {
  static const std::vector<std::string> exts = words(
      "7z aac ace aif apk appimage arj asf avi bin bz2 cab deb dmg doc docx epub exe flac flv gz "
      "gzip img iso jar lzh m4a m4v mkv mov mp3 mp4 mpa mpe mpeg mpg msi msix msu ogg ogv opus pdf "
      "pkg pps ppsx ppt pptx qt ra rar rm rmvb rpm sea sit sitx tar tgz tif tiff ts wav webm wma "
      "wmv xls xlsx xz z zip zst");
  return exts;
}

// The entries are filled by position: id, name, extensions, folder. CategoryFor returns the first
// category that lists an extension, so the order would matter if two lists shared one. The general
// category uses the base folder itself, while the others get a subfolder of it.
std::vector<Category> defaultCategories(const std::string& base) {
  return {
      {"compressed", "Compressed",
       words("zip rar 7z gz gzip tgz bz2 xz zst tar iso img arj ace lzh sit sitx sea z cab"),
       join(base, "Compressed")},
      {"documents", "Documents",
       words("pdf doc docx xls xlsx ppt pptx pps ppsx odt ods odp rtf txt csv epub mobi djvu"),
       join(base, "Documents")},
      {"music", "Music", words("mp3 wav wma aac flac m4a ogg opus mka aif aiff ra mpa amr mid"),
       join(base, "Music")},
      {"programs", "Programs", words("exe msi msu msix apk dmg pkg deb rpm appimage bin jar"),
       join(base, "Programs")},
      {"video", "Video",
       words("mp4 mkv avi mov wmv flv webm m4v mpg mpeg mpe 3gp ts m2ts vob ogv rm rmvb asf qt "
             "m3u8"),
       join(base, "Video")},
      general_category(base),
  };
}

std::vector<QueueCfg> defaultQueues() { return {main_queue()}; }

// Also the base onto which parse_config decodes a file. The default folder has to be set before
// the categories, whose folders are derived from it.
Settings defaultSettings() {
  Settings s;
  s.language = "auto";
  s.theme = "light";
  s.defaultDir = plat::DownloadsDir();
  s.categories = defaultCategories(s.defaultDir);
  s.maxConns = 8;
  s.speedLimitOn = false;
  s.speedLimitKB = 0;
  s.proxy.mode = "system";
  s.capture = CaptureCfg{.enabled = true,
                         .exts = DefaultExts(),
                         .minKB = 0,
                         .media = true,
                         .dialog = true,
                         .skipHosts = {}};
  s.resumeOnStart = true;
  s.completeDialog = true;
  s.maxRetries = 20;
  s.idleTimeoutSec = 45;
  s.autoRetry = true;
  s.serverTime = false;
  s.clipboard = true;
  s.autostart = false;
  s.notify = true;
  s.uiBrowser = "auto";
  s.hlsToMp4 = true;
  s.queues = defaultQueues();
  return s;
}

// Accepts exactly two digits, a colon and two digits, from 00:00 to 23:59. The length test comes
// first because the indexing depends on it: "7:00" fails there, "24:00" only at the final range
// test.
bool validHHMM(std::string_view t) {
  if (t.size() != 5 || t[2] != ':') return false;
  for (size_t i : {0, 1, 3, 4}) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  int h = (t[0] - '0') * 10 + (t[1] - '0');
  int m = (t[3] - '0') * 10 + (t[4] - '0');
  return h < 24 && m < 60;
}

// The order counts: the default folder is settled first, because the default categories, the blank
// category folders and an added general category all take it.
void Settings::normalize() {
  if (language.empty()) language = "auto";
  if (theme.empty()) theme = "light";
  if (util::trim_view(defaultDir).empty()) defaultDir = plat::DownloadsDir();
  if (categories.empty()) categories = defaultCategories(defaultDir);
  bool has_general = false;
  for (auto& c : categories) {
    c.id = util::trim(c.id);
    // Needed for CategoryFor, which lower-cases the file's extension but compares it with these
    // entries as they stand.
    for (auto& e : c.exts) e = clean_ext(e);
    if (util::trim_view(c.dir).empty()) c.dir = defaultDir;
    if (c.id == "general") has_general = true;
  }
  // Added at the end, so existing categories keep their order. Ids were trimmed in the loop, so "
  // general " already counts as present.
  if (!has_general) categories.push_back(general_category(defaultDir));

  // Too low a value returns to the default of 8, while too high a value is cut to the limit: 0
  // gives 8 and 100 gives 32.
  if (maxConns < 1) maxConns = 8;
  if (maxConns > 32) maxConns = 32;
  if (speedLimitKB < 0) speedLimitKB = 0;
  // Whatever is neither "none" nor "manual", including an empty mode, becomes "system".
  if (proxy.mode != "none" && proxy.mode != "manual") proxy.mode = "system";

  // Only an absent list gets the defaults. A list that is present but empty stays empty through
  // the steps below.
  if (!capture.exts) capture.exts = DefaultExts();
  std::vector<std::string> exts;
  std::set<std::string> seen;
  // Each entry is cleaned before the duplicate test, so different spellings of one extension
  // collapse: ".ZIP", "zip", "." and "7z" end as "7z", "zip" after sorting.
  for (const auto& e : *capture.exts) {
    std::string c = clean_ext(e);
    if (c.empty() || !seen.insert(c).second) continue;
    exts.push_back(std::move(c));
  }
  std::sort(exts.begin(), exts.end());
  capture.exts = std::move(exts);
  if (capture.minKB < 0) capture.minKB = 0;

  if (maxRetries < 0) maxRetries = 0;
  if (maxRetries > 1000) maxRetries = 1000;
  // A value below 5 is replaced by the default of 45, not raised to 5.
  if (idleTimeoutSec < 5) idleTimeoutSec = 45;
  if (uiBrowser.empty()) uiBrowser = "auto";

  if (queues.empty()) queues = defaultQueues();
  bool has_main = false;
  for (auto& q : queues) {
    // Values outside 1 to 16 go to the nearer end, so 0 becomes 1 and 50 becomes 16.
    q.maxActive = std::clamp<int64_t>(q.maxActive, 1, 16);
    if (q.onDone != "exit" && q.onDone != "shutdown") q.onDone.clear();
    // The times are repaired even when the schedule is off, so every queue leaves here with two
    // well-formed times.
    if (!validHHMM(q.schedule.start)) q.schedule.start = "23:00";
    if (!validHHMM(q.schedule.stop)) q.schedule.stop = "07:00";
    if (q.id == "main") has_main = true;
  }
  // The main queue goes to the front, unlike the general category, which is added at the back.
  if (!has_main) queues.insert(queues.begin(), main_queue());
}

Category Settings::CategoryFor(std::string_view fileName) const {
  // The folder part, with either kind of slash, is removed first; otherwise the dot in "a.b/file"
  // would yield a false extension.
  size_t slash = fileName.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  size_t dot = base.rfind('.');
  // Only the text after the last dot counts, so "Backup.tar.GZ" is looked up as "gz". A name
  // without a dot has an empty extension.
  std::string ext = dot == std::string_view::npos ? "" : util::to_lower(base.substr(dot + 1));

  const Category* general = nullptr;
  for (const auto& c : categories) {
    if (c.id == "general") {
      // Remembered rather than returned, so that categories later in the list still get their
      // chance to match.
      general = &c;
      continue;
    }
    if (std::find(c.exts.begin(), c.exts.end(), ext) != c.exts.end()) return c;
  }
  if (general) return *general;
  // Reached only when the list has no general category, as may be the case before normalize has
  // run.
  return general_category(defaultDir);
}

// Returns the first exact match, or null. The pointer refers into the categories vector, so it
// must not be used after that vector changes or the settings are gone.
const Category* Settings::CategoryByID(std::string_view id) const {
  for (const auto& c : categories) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// As with CategoryByID, the result may be null and points into the settings' own vector.
const QueueCfg* Settings::Queue(std::string_view id) const {
  for (const auto& q : queues) {
    if (q.id == id) return &q;
  }
  return nullptr;
}

Settings cloneSettings(const Settings& s) {
  // Value members copy deeply; the one list whose absence means something is made absent when
  // empty, as every other empty list is written as null anyway.
  Settings c = s;
  // In the copy the list is therefore either absent or has entries, and a copy of settings with an
  // empty list does not compare equal to its source.
  if (c.capture.exts && c.capture.exts->empty()) c.capture.exts.reset();
  return c;
}

// The form for clients: both forms of every password are removed and hasPass alone tells whether
// one is set. The source is untouched, since the work is done on a clone.
Settings publicSettings(const Settings& s) {
  Settings c = cloneSettings(s);
  hide_password(c.proxy.pass, c.proxy.passEnc, c.proxy.hasPass);
  for (auto& l : c.siteLogins) hide_password(l.pass, l.passEnc, l.hasPass);
  return c;
}

// ---- config.json -------------------------------------------------------------------------------

namespace {

std::string config_path(const std::string& dataDir) {
  return util::path_text(util::to_path(dataDir) / "config.json");
}

// Decodes a config.json text over the defaults, version starting at 0.
Result<Config> parse_config(std::string_view text) {
  Config c;
  // A file that gives no version can thus be told from a fresh configuration, which loadConfig
  // starts at 1.
  c.version = 0;
  c.settings = defaultSettings();
  if (auto r = util::decode_json(text, c); !r) return std::unexpected(r.error());
  return c;
}

}  // namespace

Result<Config> loadConfig(const std::string& dataDir, const util::Logf& logf) {
  Config cfg;
  cfg.version = 1;
  cfg.settings = defaultSettings();

  std::string path = config_path(dataDir);
  auto main = plat::ReadFile(path);
  std::optional<Config> parsed;
  // An empty file is not treated as corrupt: it stays where it is and the backup is tried next.
  if (main && !main->empty()) {
    if (auto c = parse_config(*main)) {
      parsed = std::move(*c);
    } else {
      // Keep the broken file for the user and fall back to the backup, which the start-up save
      // would otherwise overwrite with the broken file.
      std::string aside = util::path_text(
          util::to_path(dataDir) / fmt::format("config.corrupt-{}.json", std::time(nullptr)));
      // The time in the name keeps broken files from different seconds apart.
      moveAside(path, aside, c.error().msg, logf);
    }
  }
  // The backup is tried whenever the main file gave no configuration, be it missing, empty,
  // unreadable or broken. If both files are missing, the defaults stand, as on a first start.
  if (!parsed) {
    auto bak = plat::ReadFile(path + ".bak");
    if (bak && !bak->empty()) {
      if (auto c = parse_config(*bak)) parsed = std::move(*c);
    } else if (!main && !main.error().missing()) {
      // The main file exists but could not be read, and there is no backup content. Reporting the
      // error keeps the caller from taking the defaults for the user's real settings.
      return std::unexpected(main.error());
    }
  }
  if (parsed) cfg = std::move(*parsed);

  // Runs for the defaults as well as for a decoded file, so each configuration returned has been
  // normalized.
  cfg.settings.normalize();
  // When unprotecting fails, the load goes on and the password stays as it was decoded.
  if (auto p = plat::Unprotect(cfg.settings.proxy.passEnc)) cfg.settings.proxy.pass = *p;
  for (auto& l : cfg.settings.siteLogins) {
    if (auto p = plat::Unprotect(l.passEnc)) l.pass = *p;
  }
  // A missing or short token is replaced in memory only; it lasts beyond this run only if the
  // caller saves the configuration.
  if (cfg.uiToken.size() < 32) cfg.uiToken = util::randomToken(32);
  return cfg;
}

// Writes the pass fields as they are, so a configuration has to go through the protect step in
// saveConfig before its text is stored.
std::string configJSON(const Config& cfg) { return util::to_pretty(bj::value_from(cfg)); }

Result<> saveConfig(const std::string& dataDir, const Config& cfg) {
  Config copy = cfg;
  // The line above has already copied everything; this one makes an empty capture list absent, so
  // that it is written as null.
  copy.settings = cloneSettings(cfg.settings);
  auto protect = [](std::string& pass, std::string& passEnc, bool& hasPass) {
    // The protected form is computed anew from the plain password at each save, so it has to be
    // taken before the password is cleared. hasPass is reset because loading relies on passEnc,
    // not on the flag.
    passEnc = plat::Protect(pass);
    pass.clear();
    hasPass = false;
  };
  protect(copy.settings.proxy.pass, copy.settings.proxy.passEnc, copy.settings.proxy.hasPass);
  for (auto& l : copy.settings.siteLogins) protect(l.pass, l.passEnc, l.hasPass);
  // The mode is octal: reading and writing for the owner, nothing for others.
  return writeFileAtomic(config_path(dataDir), configJSON(copy), 0600);
}

// ---- JSON forms --------------------------------------------------------------------------------

void tag_invoke(const bj::value_from_tag&, bj::value& v, const Category& c) {
  v = bj::object{
      {"id", c.id}, {"name", c.name}, {"exts", util::strings_or_null(c.exts)}, {"dir", c.dir}};
}

void tag_invoke(const bj::value_from_tag&, bj::value& v, const Schedule& s) {
  v = bj::object{{"enabled", s.enabled},
                 {"start", s.start},
                 {"days", util::ints_or_null(s.days)},
                 {"stopOn", s.stopOn},
                 {"stop", s.stop}};
}

void tag_invoke(const bj::value_from_tag&, bj::value& v, const QueueCfg& q) {
  v = bj::object{{"id", q.id},
                 {"name", q.name},
                 {"maxActive", q.maxActive},
                 {"schedule", bj::value_from(q.schedule)},
                 {"onDone", q.onDone}};
}

void tag_invoke(const bj::value_from_tag&, bj::value& v, const ProxyCfg& p) {
  bj::object o;
  o["mode"] = p.mode;
  o["url"] = p.url;
  o["user"] = p.user;
  o["pass"] = p.pass;
  util::put_nonempty(o, "passEnc", p.passEnc);
  o["hasPass"] = p.hasPass;
  o["bypass"] = p.bypass;
  v = std::move(o);
}

void tag_invoke(const bj::value_from_tag&, bj::value& v, const CaptureCfg& c) {
  // Unlike the other lists, exts is null only when absent, and an empty one is written as an empty
  // array. This keeps the difference on which normalize depends.
  v = bj::object{
      {"enabled", c.enabled}, {"exts", c.exts ? util::strings(*c.exts) : bj::value(nullptr)},
      {"minKB", c.minKB},     {"media", c.media},
      {"dialog", c.dialog},   {"skipHosts", util::strings_or_null(c.skipHosts)}};
}

void tag_invoke(const bj::value_from_tag&, bj::value& v, const SiteLogin& l) {
  bj::object o;
  o["host"] = l.host;
  o["user"] = l.user;
  o["pass"] = l.pass;
  util::put_nonempty(o, "passEnc", l.passEnc);
  o["hasPass"] = l.hasPass;
  v = std::move(o);
}

void tag_invoke(const bj::value_from_tag&, bj::value& v, const Settings& s) {
  bj::object o;
  o["language"] = s.language;
  o["theme"] = s.theme;
  o["defaultDir"] = s.defaultDir;
  o["categories"] = bj::value_from(s.categories);
  o["maxConns"] = s.maxConns;
  o["speedLimitOn"] = s.speedLimitOn;
  o["speedLimitKB"] = s.speedLimitKB;
  o["proxy"] = bj::value_from(s.proxy);
  o["capture"] = bj::value_from(s.capture);
  // An empty login list is written as null, whereas categories and queues go out as arrays even
  // when empty.
  o["siteLogins"] = s.siteLogins.empty() ? bj::value(nullptr) : bj::value_from(s.siteLogins);
  o["resumeOnStart"] = s.resumeOnStart;
  o["completeDialog"] = s.completeDialog;
  o["userAgent"] = s.userAgent;
  o["maxRetries"] = s.maxRetries;
  o["idleTimeoutSec"] = s.idleTimeoutSec;
  o["autoRetry"] = s.autoRetry;
  o["serverTime"] = s.serverTime;
  o["clipboard"] = s.clipboard;
  o["autostart"] = s.autostart;
  o["notify"] = s.notify;
  o["uiBrowser"] = s.uiBrowser;
  o["ytdlpPath"] = s.ytdlpPath;
  o["ffmpegPath"] = s.ffmpegPath;
  o["hlsToMp4"] = s.hlsToMp4;
  o["queues"] = bj::value_from(s.queues);
  v = std::move(o);
}

void tag_invoke(const bj::value_from_tag&, bj::value& v, const ExtToken& t) {
  v = bj::object{
      {"origin", t.origin}, {"token", t.token}, {"name", t.name}, {"created", t.created}};
}

void tag_invoke(const bj::value_from_tag&, bj::value& v, const Config& c) {
  bj::object o;
  o["version"] = c.version;
  o["settings"] = bj::value_from(c.settings);
  o["uiToken"] = c.uiToken;
  o["extTokens"] = c.extTokens.empty() ? bj::value(nullptr) : bj::value_from(c.extTokens);
  v = std::move(o);
}

// A value that is not a record leaves the target as it was, defaults included. The other read
// overloads begin with the same test.
void read(const bj::value& v, Category& c) {
  const bj::object* o = util::record_of(v);
  if (!o) return;
  field(*o, "id", c.id);
  field(*o, "name", c.name);
  field(*o, "exts", c.exts);
  field(*o, "dir", c.dir);
}

void read(const bj::value& v, Schedule& s) {
  const bj::object* o = util::record_of(v);
  if (!o) return;
  field(*o, "enabled", s.enabled);
  field(*o, "start", s.start);
  field(*o, "days", s.days);
  field(*o, "stopOn", s.stopOn);
  field(*o, "stop", s.stop);
}

void read(const bj::value& v, QueueCfg& q) {
  const bj::object* o = util::record_of(v);
  if (!o) return;
  field(*o, "id", q.id);
  field(*o, "name", q.name);
  field(*o, "maxActive", q.maxActive);
  field(*o, "schedule", q.schedule);
  field(*o, "onDone", q.onDone);
}

void read(const bj::value& v, ProxyCfg& p) {
  const bj::object* o = util::record_of(v);
  if (!o) return;
  field(*o, "mode", p.mode);
  field(*o, "url", p.url);
  field(*o, "user", p.user);
  // A plain password is accepted here, although saveConfig writes this key empty; when loading, a
  // successfully unprotected passEnc replaces it.
  field(*o, "pass", p.pass);
  field(*o, "passEnc", p.passEnc);
  field(*o, "hasPass", p.hasPass);
  field(*o, "bypass", p.bypass);
}

void read(const bj::value& v, CaptureCfg& c) {
  const bj::object* o = util::record_of(v);
  if (!o) return;
  field(*o, "enabled", c.enabled);
  field(*o, "exts", c.exts);
  field(*o, "minKB", c.minKB);
  field(*o, "media", c.media);
  field(*o, "dialog", c.dialog);
  field(*o, "skipHosts", c.skipHosts);
}

void read(const bj::value& v, SiteLogin& l) {
  const bj::object* o = util::record_of(v);
  if (!o) return;
  field(*o, "host", l.host);
  field(*o, "user", l.user);
  field(*o, "pass", l.pass);
  field(*o, "passEnc", l.passEnc);
  field(*o, "hasPass", l.hasPass);
}

// Values are taken over without range checks, so settings read here need normalize before use. A
// new setting needs a line here, one in the matching tag_invoke and, where it has one, a default
// in defaultSettings.
void read(const bj::value& v, Settings& s) {
  const bj::object* o = util::record_of(v);
  if (!o) return;
  field(*o, "language", s.language);
  field(*o, "theme", s.theme);
  field(*o, "defaultDir", s.defaultDir);
  field(*o, "categories", s.categories);
  field(*o, "maxConns", s.maxConns);
  field(*o, "speedLimitOn", s.speedLimitOn);
  field(*o, "speedLimitKB", s.speedLimitKB);
  field(*o, "proxy", s.proxy);
  field(*o, "capture", s.capture);
  field(*o, "siteLogins", s.siteLogins);
  field(*o, "resumeOnStart", s.resumeOnStart);
  field(*o, "completeDialog", s.completeDialog);
  field(*o, "userAgent", s.userAgent);
  field(*o, "maxRetries", s.maxRetries);
  field(*o, "idleTimeoutSec", s.idleTimeoutSec);
  field(*o, "autoRetry", s.autoRetry);
  field(*o, "serverTime", s.serverTime);
  field(*o, "clipboard", s.clipboard);
  field(*o, "autostart", s.autostart);
  field(*o, "notify", s.notify);
  field(*o, "uiBrowser", s.uiBrowser);
  field(*o, "ytdlpPath", s.ytdlpPath);
  field(*o, "ffmpegPath", s.ffmpegPath);
  field(*o, "hlsToMp4", s.hlsToMp4);
  field(*o, "queues", s.queues);
}

void read(const bj::value& v, ExtToken& t) {
  const bj::object* o = util::record_of(v);
  if (!o) return;
  field(*o, "origin", t.origin);
  field(*o, "token", t.token);
  field(*o, "name", t.name);
  field(*o, "created", t.created);
}

void read(const bj::value& v, Config& c) {
  const bj::object* o = util::record_of(v);
  if (!o) return;
  field(*o, "version", c.version);
  field(*o, "settings", c.settings);
  field(*o, "uiToken", c.uiToken);
  field(*o, "extTokens", c.extTokens);
}

}  // namespace qlm::core
