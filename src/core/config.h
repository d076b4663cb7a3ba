// Every user setting, with its JSON form and defaults, the normalisation that each loaded or
// submitted value goes through, the choice of a category by file extension, and config.json
// (the settings, the UI token and the paired extensions' tokens).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "util/error.h"
#include "util/log.h"

namespace qlm::core {

namespace bj = boost::json;
using util::Result;

struct Category {
  std::string id;
  std::string name;
  std::vector<std::string> exts;  // lower case, without dot
  std::string dir;
  bool operator==(const Category&) const = default;
};

struct Schedule {
  bool enabled = false;
  std::string start;      // HH:MM, the daily start
  std::vector<int> days;  // 0 Sunday .. 6 Saturday; empty: every day
  bool stopOn = false;
  std::string stop;  // HH:MM
  bool operator==(const Schedule&) const = default;
};

struct QueueCfg {
  std::string id;
  std::string name;
  int64_t maxActive = 0;
  Schedule schedule;
  std::string onDone;  // "exit", "shutdown" or empty
  bool operator==(const QueueCfg&) const = default;
};

struct ProxyCfg {
  std::string mode;  // none, system or manual
  std::string url;
  std::string user;
  std::string pass;  // plain; never written to config.json nor sent to clients
  std::string passEnc;
  bool hasPass = false;
  std::string bypass;
  bool operator==(const ProxyCfg&) const = default;
};

struct CaptureCfg {
  bool enabled = false;
  // Absent and empty differ: an absent list is filled with the defaults by normalize.
  std::optional<std::vector<std::string>> exts;
  int64_t minKB = 0;
  bool media = false;
  bool dialog = false;
  std::vector<std::string> skipHosts;
  bool operator==(const CaptureCfg&) const = default;
};

struct SiteLogin {
  std::string host;
  std::string user;
  std::string pass;
  std::string passEnc;
  bool hasPass = false;
  bool operator==(const SiteLogin&) const = default;
};

struct Settings {
  std::string language;
  std::string theme;
  std::string defaultDir;
  std::vector<Category> categories;
  int64_t maxConns = 0;
  bool speedLimitOn = false;
  int64_t speedLimitKB = 0;
  ProxyCfg proxy;
  CaptureCfg capture;
  std::vector<SiteLogin> siteLogins;
  bool resumeOnStart = false;
  bool completeDialog = false;
  std::string userAgent;
  int64_t maxRetries = 0;
  int64_t idleTimeoutSec = 0;
  bool autoRetry = false;
  bool serverTime = false;
  bool clipboard = false;
  bool autostart = false;
  bool notify = false;
  std::string uiBrowser;
  std::string ytdlpPath;
  std::string ffmpegPath;
  bool hlsToMp4 = false;
  std::vector<QueueCfg> queues;

  bool operator==(const Settings&) const = default;

  // Changes the settings in place: defaults for missing values, clamps for values out of range.
  void normalize();
  // The category of a file name by its extension; the general category when none lists it.
  Category CategoryFor(std::string_view fileName) const;
  const Category* CategoryByID(std::string_view id) const;
  const QueueCfg* Queue(std::string_view id) const;
};

struct ExtToken {
  std::string origin;
  std::string token;
  std::string name;
  int64_t created = 0;
  bool operator==(const ExtToken&) const = default;
};

struct Config {
  int64_t version = 0;
  Settings settings;
  std::string uiToken;
  std::vector<ExtToken> extTokens;
  bool operator==(const Config&) const = default;
};

// The 72 default capture extensions, sorted.
const std::vector<std::string>& DefaultExts();

Settings defaultSettings();
std::vector<Category> defaultCategories(const std::string& base);
std::vector<QueueCfg> defaultQueues();
bool validHHMM(std::string_view text);

Settings cloneSettings(const Settings& s);
Settings publicSettings(const Settings& s);

// config.json of the data folder. A file that does not parse is moved aside as
// "config.corrupt-<unix seconds>.json" and its backup read instead; only when that fails too do
// the defaults stand. A top level that is not an object counts as not parsing. A file moved
// aside is told to logf.
Result<Config> loadConfig(const std::string& dataDir, const util::Logf& logf = {});
Result<> saveConfig(const std::string& dataDir, const Config& cfg);

// The JSON text of a Config exactly as config.json holds it (without protecting passwords).
std::string configJSON(const Config& cfg);

void tag_invoke(const bj::value_from_tag&, bj::value& v, const Category& c);
void tag_invoke(const bj::value_from_tag&, bj::value& v, const Schedule& s);
void tag_invoke(const bj::value_from_tag&, bj::value& v, const QueueCfg& q);
void tag_invoke(const bj::value_from_tag&, bj::value& v, const ProxyCfg& p);
void tag_invoke(const bj::value_from_tag&, bj::value& v, const CaptureCfg& c);
void tag_invoke(const bj::value_from_tag&, bj::value& v, const SiteLogin& l);
void tag_invoke(const bj::value_from_tag&, bj::value& v, const Settings& s);
void tag_invoke(const bj::value_from_tag&, bj::value& v, const ExtToken& t);
void tag_invoke(const bj::value_from_tag&, bj::value& v, const Config& c);

void read(const bj::value& v, Category& c);
void read(const bj::value& v, Schedule& s);
void read(const bj::value& v, QueueCfg& q);
void read(const bj::value& v, ProxyCfg& p);
void read(const bj::value& v, CaptureCfg& c);
void read(const bj::value& v, SiteLogin& l);
void read(const bj::value& v, Settings& s);
void read(const bj::value& v, ExtToken& t);
void read(const bj::value& v, Config& c);

}  // namespace qlm::core
