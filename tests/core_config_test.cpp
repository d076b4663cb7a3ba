/*
 * Checks the life of the settings record: loading it from config.json or its backup, repairing
 * values, saving it, and the helpers that copy it, hide its passwords or choose a category. The
 * file tests use a temporary data folder, put texts into it, call loadConfig and often saveConfig,
 * then compare the record and the bytes on disk. default_config_text holds the expected file and
 * is reused with small changes. The later tests need no files and work on a Settings value alone,
 * mostly through normalize, which turns whatever was read into values within their ranges.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "plat/plat.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace qlm::core {
namespace {

namespace fs = std::filesystem;
using qlm::testing::file_exists;
using qlm::testing::read_file;
using qlm::testing::write_file;

// Gives each test a data folder that already exists, so a test can place its own config.json there
// before the first load.
class ConfigTest : public qlm::testing::DataDirTest {
 protected:
  void SetUp() override { fs::create_directories(data()); }

  // Returns bare names, not paths; callers pass them through path() to read or remove the files.
  std::vector<std::string> corrupt_files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(data())) {
      std::string n = e.path().filename().string();
      if (n.starts_with("config.corrupt-") && n.ends_with(".json")) out.push_back(n);
    }
    return out;
  }
};

// The config.json that a first start writes, with the Downloads folder D and the token T.
std::string default_config_text(const std::string& D, const std::string& T) {
  // The tests compare this text byte for byte, so the order of keys, the indentation and the nulls
  // all count. Doubled braces stand for single ones in the output; {0} is the Downloads folder,
  // {1} the token and {2} the list of extensions built below. A list that is null here is one the
  // record leaves empty, such as the extensions of general.
  return fmt::format(
      R"({{
  "version": 1,
  "settings": {{
    "language": "auto",
    "theme": "light",
    "defaultDir": "{0}",
    "categories": [
      {{
        "id": "compressed",
        "name": "Compressed",
        "exts": [
          "zip",
          "rar",
          "7z",
          "gz",
          "gzip",
          "tgz",
          "bz2",
          "xz",
          "zst",
          "tar",
          "iso",
          "img",
          "arj",
          "ace",
          "lzh",
          "sit",
          "sitx",
          "sea",
          "z",
          "cab"
        ],
        "dir": "{0}/Compressed"
      }},
      {{
        "id": "documents",
        "name": "Documents",
        "exts": [
          "pdf",
          "doc",
          "docx",
          "xls",
          "xlsx",
          "ppt",
          "pptx",
          "pps",
          "ppsx",
          "odt",
          "ods",
          "odp",
          "rtf",
          "txt",
          "csv",
          "epub",
          "mobi",
          "djvu"
        ],
        "dir": "{0}/Documents"
      }},
      {{
        "id": "music",
        "name": "Music",
        "exts": [
          "mp3",
          "wav",
          "wma",
          "aac",
          "flac",
          "m4a",
          "ogg",
          "opus",
          "mka",
          "aif",
          "aiff",
          "ra",
          "mpa",
          "amr",
          "mid"
        ],
        "dir": "{0}/Music"
      }},
      {{
        "id": "programs",
        "name": "Programs",
        "exts": [
          "exe",
          "msi",
          "msu",
          "msix",
          "apk",
          "dmg",
          "pkg",
          "deb",
          "rpm",
          "appimage",
          "bin",
          "jar"
        ],
        "dir": "{0}/Programs"
      }},
      {{
        "id": "video",
        "name": "Video",
        "exts": [
          "mp4",
          "mkv",
          "avi",
          "mov",
          "wmv",
          "flv",
          "webm",
          "m4v",
          "mpg",
          "mpeg",
          "mpe",
          "3gp",
          "ts",
          "m2ts",
          "vob",
          "ogv",
          "rm",
          "rmvb",
          "asf",
          "qt",
          "m3u8"
        ],
        "dir": "{0}/Video"
      }},
      {{
        "id": "general",
        "name": "General",
        "exts": null,
        "dir": "{0}"
      }}
    ],
    "maxConns": 8,
    "speedLimitOn": false,
    "speedLimitKB": 0,
    "proxy": {{
      "mode": "system",
      "url": "",
      "user": "",
      "pass": "",
      "hasPass": false,
      "bypass": ""
    }},
    "capture": {{
      "enabled": true,
      "exts": [
{2}
      ],
      "minKB": 0,
      "media": true,
      "dialog": true,
      "skipHosts": null
    }},
    "siteLogins": null,
    "resumeOnStart": true,
    "completeDialog": true,
    "userAgent": "",
    "maxRetries": 20,
    "idleTimeoutSec": 45,
    "autoRetry": true,
    "serverTime": false,
    "clipboard": true,
    "autostart": false,
    "notify": true,
    "uiBrowser": "auto",
    "ytdlpPath": "",
    "ffmpegPath": "",
    "hlsToMp4": true,
    "queues": [
      {{
        "id": "main",
        "name": "Main queue",
        "maxActive": 3,
        "schedule": {{
          "enabled": false,
          "start": "23:00",
          "days": null,
          "stopOn": false,
          "stop": "07:00"
        }},
        "onDone": ""
      }}
    ]
  }},
  "uiToken": "{1}",
  "extTokens": null
}})",
      D, T, [] {
        std::string lines;
        // Sorted, and not simply the sum of the categories above: "tif" and "tiff" belong to none
        // of them, while "txt" is a document but is missing here.
        const char* exts[] = {
            "7z",  "aac",  "ace", "aif",  "apk",  "appimage", "arj", "asf",  "avi",  "bin", "bz2",
            "cab", "deb",  "dmg", "doc",  "docx", "epub",     "exe", "flac", "flv",  "gz",  "gzip",
            "img", "iso",  "jar", "lzh",  "m4a",  "m4v",      "mkv", "mov",  "mp3",  "mp4", "mpa",
            "mpe", "mpeg", "mpg", "msi",  "msix", "msu",      "ogg", "ogv",  "opus", "pdf", "pkg",
            "pps", "ppsx", "ppt", "pptx", "qt",   "ra",       "rar", "rm",   "rmvb", "rpm", "sea",
            "sit", "sitx", "tar", "tgz",  "tif",  "tiff",     "ts",  "wav",  "webm", "wma", "wmv",
            "xls", "xlsx", "xz",  "z",    "zip",  "zst"};
        for (size_t i = 0; i < std::size(exts); ++i) {
          // The last entry gets neither comma nor line break: JSON allows no trailing comma, and
          // the template already breaks the line after {2}.
          lines += fmt::format("        \"{}\"{}", exts[i], i + 1 < std::size(exts) ? ",\n" : "");
        }
        return lines;
      }());
}

TEST_F(ConfigTest, AFirstStartWritesEveryDefault) {
  // The folder is empty, so everything in this record comes from the defaults except the new
  // token.
  auto cfg = loadConfig(data());
  ASSERT_TRUE(cfg) << cfg.error().msg;
  EXPECT_EQ(cfg->version, 1);
  // The token is 64 lowercase hex digits, which is 32 bytes. It cannot be known beforehand, so it
  // is passed on to the expected text below.
  EXPECT_EQ(cfg->uiToken.size(), 64u);
  EXPECT_EQ(cfg->uiToken.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_TRUE(saveConfig(data(), *cfg));
  EXPECT_EQ(read_file(path("config.json")), default_config_text(downloads(), cfg->uiToken));
  struct stat st {};
  ::stat(path("config.json").c_str(), &st);
  // The file holds the token, so only its owner may read or write it. The mask leaves out the bits
  // for the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The same number of extensions as the list in default_config_text; both must change together.
  EXPECT_EQ(DefaultExts().size(), 72u);
}

TEST_F(ConfigTest, APartialFileKeepsEveryOtherDefault) {
  // A value above the range is used on purpose, to show that loading also normalises: 40 comes
  // back as 32.
  write_file(path("config.json"), R"({"settings": {"maxConns": 40}})");
  auto cfg = loadConfig(data());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->version, 0);  // as read: the file had none
  EXPECT_EQ(cfg->settings.maxConns, 32);
  EXPECT_EQ(cfg->uiToken.size(), 64u);
  // Comparing whole records shows that the one key in the file disturbed no other setting.
  Settings want = defaultSettings();
  want.maxConns = 32;
  EXPECT_EQ(cfg->settings, want);
  ASSERT_TRUE(saveConfig(data(), *cfg));
  // The save writes every key, and keeps the version as read.
  EXPECT_EQ(read_file(path("config.json")), [&] {
    // Starts from the first-start text and changes just two values. The lengths 12 and 13 cover
    // the key together with its old value, so \"version\": 1 is replaced whole.
    std::string t = default_config_text(downloads(), cfg->uiToken);
    t.replace(t.find("\"version\": 1"), 12, "\"version\": 0");
    t.replace(t.find("\"maxConns\": 8"), 13, "\"maxConns\": 32");
    return t;
  }());
}

TEST_F(ConfigTest, VersionAndTokensReadFromTheFileAreKept) {
  // Long enough to be accepted, and easy to tell from a generated token.
  std::string token(64, 'a');
  write_file(path("config.json"),
             fmt::format(R"({{"version": 7, "uiToken": "{}", "extTokens": [)"
                         R"({{"origin": "chrome-extension://abc", "token": "{}", "name": "Chrome",)"
                         R"( "created": 1700000000000}}]}})",
                         token, std::string(64, 'b')));
  auto cfg = loadConfig(data());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->version, 7);
  EXPECT_EQ(cfg->uiToken, token);
  ASSERT_EQ(cfg->extTokens.size(), 1u);
  EXPECT_EQ(cfg->extTokens[0].origin, "chrome-extension://abc");
  // Milliseconds since 1970 do not fit in 32 bits, so the field must keep a 64-bit value.
  EXPECT_EQ(cfg->extTokens[0].created, 1700000000000);

  // A token of fewer than 32 characters is replaced.
  write_file(path("config.json"), R"({"uiToken": "short"})");
  auto again = loadConfig(data());
  ASSERT_TRUE(again);
  // The replacement has the full 64 characters, like the token of a first start.
  EXPECT_EQ(again->uiToken.size(), 64u);
}

// A broken config.json must not cost the settings that its backup still holds.
TEST_F(ConfigTest, ABrokenFileIsMovedAsideAndTheBackupRead) {
  // Valid JSON that is no settings record breaks the file as much as a cut-off text does.
  const char* broken[] = {"{\"settings\": {\"maxConns\": 1",
                          "not json at all",
                          R"({"settings": {"maxConns": "eight"}})",
                          R"({"settings": []})",
                          "[1, 2]",
                          "null",
                          "3",
                          R"("config")"};
  for (const char* text : broken) {
    // Removes what the round before moved aside, so that exactly one such file can be expected
    // below.
    for (const auto& f : corrupt_files()) fs::remove(path(f));
    Config good;
    good.version = 1;
    good.settings = defaultSettings();
    // Differs from the default of 8, so a result of 5 can only have come from the backup.
    good.settings.maxConns = 5;
    good.settings.proxy.mode = "manual";
    good.settings.proxy.pass = "s3cret";
    good.uiToken = std::string(64, 'c');
    good.extTokens = {{"chrome-extension://x", std::string(64, 'd'), "Edge", 1}};
    // Written with configJSON, so the comparison after the save can use the same text again.
    write_file(path("config.json.bak"), configJSON(good));
    write_file(path("config.json"), text);

    std::vector<std::string> lines;
    // The log callback copies each line, because a string_view need not outlive the call.
    auto cfg = loadConfig(data(),
                          util::Logf([&](std::string_view l) { lines.push_back(std::string(l)); }));
    ASSERT_TRUE(cfg) << text;
    EXPECT_EQ(cfg->settings.maxConns, 5) << text;
    EXPECT_EQ(cfg->uiToken, good.uiToken) << text;
    EXPECT_EQ(cfg->extTokens, good.extTokens) << text;
    auto aside = corrupt_files();
    // Must hold before aside[0] is used. One file also means that the load did not move anything
    // twice.
    ASSERT_EQ(aside.size(), 1u) << text;
    // The broken text is kept unchanged under its new name, so nothing that a user might still
    // want from it is lost.
    EXPECT_EQ(read_file(path(aside[0])), text);
    // The file was moved, not copied: its old name is free when the program saves next.
    EXPECT_FALSE(file_exists(path("config.json")));
    // One line names the file, where it went and why.
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_NE(lines[0].find(path("config.json") + " does not parse ("), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("moved it aside to " + path(aside[0])), std::string::npos) << lines[0];

    // The start-up save then leaves the good backup in place.
    ASSERT_TRUE(saveConfig(data(), *cfg));
    EXPECT_EQ(read_file(path("config.json.bak")), configJSON(good)) << text;
  }

  // An empty record is a record: its settings are the defaults, and it stays where it is.
  for (const auto& f : corrupt_files()) fs::remove(path(f));
  // The backup from the last round is still there with maxConns 5. Getting the default of 8 below
  // therefore shows that it was not consulted.
  write_file(path("config.json"), "{}");
  auto cfg = loadConfig(data());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->settings.maxConns, defaultSettings().maxConns);
  EXPECT_TRUE(corrupt_files().empty());
  // Loading alone writes nothing; only saveConfig would fill in the missing keys.
  EXPECT_EQ(read_file(path("config.json")), "{}");
}

TEST_F(ConfigTest, DefaultsStandWhenNothingReadable) {
  struct Case {
    const char* name;
    // nullopt means that the file does not exist, while an empty string makes a file of no length.
    // Both cases must end in the defaults.
    std::optional<std::string> file, bak;
  };
  const Case cases[] = {
      {"no files", std::nullopt, std::nullopt},  {"empty file", "", std::nullopt},
      {"broken file, broken backup", "{", "}"},  {"broken file, empty backup", "{", ""},
      {"empty file, broken backup", "", "nope"},
  };
  for (const auto& c : cases) {
    // Cleared for each case, because a load may leave moved files behind and the case before may
    // have left a backup.
    fs::remove_all(data());
    fs::create_directories(data());
    if (c.file) write_file(path("config.json"), *c.file);
    if (c.bak) write_file(path("config.json.bak"), *c.bak);
    auto cfg = loadConfig(data());
    ASSERT_TRUE(cfg) << c.name;
    // Here the whole record is the default one, so the version is 1, unlike a readable file
    // without the key, which gives 0.
    EXPECT_EQ(cfg->version, 1) << c.name;
    EXPECT_EQ(cfg->settings, defaultSettings()) << c.name;
  }
}

TEST_F(ConfigTest, AnUnreadableFileIsAnError) {
  // A folder in its place cannot be read, even by root, and is not a missing file.
  fs::create_directories(path("config.json"));
  auto cfg = loadConfig(data());
  // The load must fail and not fall back to the defaults, since a file that exists but cannot be
  // read may still hold the user's settings. The message has to name it.
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().msg.find("config.json"), std::string::npos);
}

TEST_F(ConfigTest, PasswordsAreStoredOnlyProtected) {
  auto cfg = loadConfig(data());
  ASSERT_TRUE(cfg);
  cfg->settings.proxy.mode = "manual";
  cfg->settings.proxy.pass = "proxy-secret";
  // The plain password is given while the protected text is empty, as after a user has typed it.
  // The save has to make the protected form itself.
  cfg->settings.siteLogins = {{"*.example.test", "bob", "site-secret", "", false}};
  ASSERT_TRUE(saveConfig(data(), *cfg));
  std::string text = read_file(path("config.json"));
  // Looks through the raw text for the plain passwords, so they would be found under whatever key
  // they were stored.
  EXPECT_EQ(text.find("proxy-secret"), std::string::npos);
  EXPECT_EQ(text.find("site-secret"), std::string::npos);
  EXPECT_NE(text.find("\"passEnc\""), std::string::npos);

  auto back = loadConfig(data());
  ASSERT_TRUE(back);
  // Loading turns the protected text back into the plain password, so the rest of the program
  // works with the plain one.
  EXPECT_EQ(back->settings.proxy.pass, "proxy-secret");
  ASSERT_EQ(back->settings.siteLogins.size(), 1u);
  EXPECT_EQ(back->settings.siteLogins[0].pass, "site-secret");
  // The flag stays false although a password is present; publicSettings is what sets it, for the
  // copy that it returns.
  EXPECT_FALSE(back->settings.siteLogins[0].hasPass);

  // A protected text that cannot be read back leaves the password empty.
  fs::remove_all(configHome() + "/quillmere-keyring");
  // The load still succeeds when the keyring folder is gone. Only the password is lost, not the
  // other settings.
  auto lost = loadConfig(data());
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->settings.proxy.pass, "");
}

TEST(Normalize, ClampsAndReplacesOutOfRangeValues) {
  struct Case {
    const char* name;
    // Spoils one value of a default record; ok then checks what normalize made of it.
    std::function<void(Settings&)> set;
    std::function<bool(const Settings&)> ok;
  };
  // Values out of range are not all treated alike. Too many connections or retries drop to the
  // upper bound, 32 and 1000, but maxConns below 1 goes back to its default of 8, and an idle time
  // of 4 becomes 45, while 5 is kept. Negative retries and limits become 0. An unknown proxy mode
  // turns into "system", yet an unknown language or theme is kept.
  const Case cases[] = {
      {"maxConns 0", [](Settings& s) { s.maxConns = 0; }, [](auto& s) { return s.maxConns == 8; }},
      {"maxConns -3", [](Settings& s) { s.maxConns = -3; },
       [](auto& s) { return s.maxConns == 8; }},
      {"maxConns 33", [](Settings& s) { s.maxConns = 33; },
       [](auto& s) { return s.maxConns == 32; }},
      {"idle 4", [](Settings& s) { s.idleTimeoutSec = 4; },
       [](auto& s) { return s.idleTimeoutSec == 45; }},
      {"idle 5", [](Settings& s) { s.idleTimeoutSec = 5; },
       [](auto& s) { return s.idleTimeoutSec == 5; }},
      {"retries 5000", [](Settings& s) { s.maxRetries = 5000; },
       [](auto& s) { return s.maxRetries == 1000; }},
      {"retries -1", [](Settings& s) { s.maxRetries = -1; },
       [](auto& s) { return s.maxRetries == 0; }},
      {"limit -5", [](Settings& s) { s.speedLimitKB = -5; },
       [](auto& s) { return s.speedLimitKB == 0; }},
      {"minKB -1", [](Settings& s) { s.capture.minKB = -1; },
       [](auto& s) { return s.capture.minKB == 0; }},
      {"proxy mode", [](Settings& s) { s.proxy.mode = "socks"; },
       [](auto& s) { return s.proxy.mode == "system"; }},
      {"proxy none stays", [](Settings& s) { s.proxy.mode = "none"; },
       [](auto& s) { return s.proxy.mode == "none"; }},
      {"empty texts", [](Settings& s) { s.language = s.theme = s.uiBrowser = ""; },
       [](auto& s) { return s.language == "auto" && s.theme == "light" && s.uiBrowser == "auto"; }},
      {"other texts stay",
       [](Settings& s) {
         s.language = "fr";
         s.theme = "neon";
       },
       [](auto& s) { return s.language == "fr" && s.theme == "neon"; }},
      {"blank folder", [](Settings& s) { s.defaultDir = "  "; },
       [](auto& s) { return s.defaultDir == plat::DownloadsDir(); }},
      {"queue values",
       [](Settings& s) {
         // 40 is cut to 16 and the unknown action is emptied. Neither "7:00" nor "24:00" is a
         // valid time, so each goes back to its own default, 23:00 and 07:00. A count of 0 in the
         // next case becomes 1, not the default of 3.
         s.queues[0].maxActive = 40;
         s.queues[0].onDone = "reboot";
         s.queues[0].schedule.start = "7:00";
         s.queues[0].schedule.stop = "24:00";
       },
       [](auto& s) {
         auto& q = s.queues[0];
         return q.maxActive == 16 && q.onDone.empty() && q.schedule.start == "23:00" &&
                q.schedule.stop == "07:00";
       }},
      {"queue maxActive 0", [](Settings& s) { s.queues[0].maxActive = 0; },
       [](auto& s) { return s.queues[0].maxActive == 1; }},
      {"queues without main get it first",
       [](Settings& s) {
         // Has no "main" queue, so normalize must add one in front and keep "night" behind it.
         // "exit" is an accepted action and survives, unlike "reboot" above.
         s.queues = {QueueCfg{"night", "Night", 2, {}, "exit"}};
       },
       [](auto& s) {
         return s.queues.size() == 2 && s.queues[0].id == "main" && s.queues[1].id == "night" &&
                s.queues[1].onDone == "exit";
       }},
      {"categories without general get one last",
       [](Settings& s) {
         // The id is trimmed, and " .ISO" loses its blank, dot and capitals. The empty extension
         // stays in the list, and a blank folder becomes the default folder. As "general" is
         // missing, it is added at the end.
         s.categories = {Category{" iso ", "ISO", {" .ISO", ""}, " "}};
       },
       [](auto& s) {
         return s.categories.size() == 2 && s.categories[0].id == "iso" &&
                s.categories[0].exts == std::vector<std::string>{"iso", ""} &&
                s.categories[0].dir == s.defaultDir && s.categories[1].id == "general" &&
                s.categories[1].dir == s.defaultDir;
       }},
      {"capture list cleaned",
       [](Settings& s) {
         // This list is cleaned more strictly than a category's: ".MP4" and " mp4 " become the
         // same entry and are kept once, and the empty text is dropped. The order of first
         // appearance stays.
         s.capture.exts = std::vector<std::string>{".MP4", " mp4 ", "zip", ""};
       },
       [](auto& s) {
         return *s.capture.exts == std::vector<std::string>{"mp4", "zip"};
       }},
      {"absent capture list", [](Settings& s) { s.capture.exts.reset(); },
       [](auto& s) { return *s.capture.exts == DefaultExts(); }},
      {"empty capture list stays empty",
       [](Settings& s) { s.capture.exts = std::vector<std::string>{}; },
       [](auto& s) { return s.capture.exts && s.capture.exts->empty(); }},
  };
  for (const auto& c : cases) {
    // A new record for each case, so one spoiled value cannot hide behind another.
    Settings s = defaultSettings();
    c.set(s);
    s.normalize();
    EXPECT_TRUE(c.ok(s)) << c.name;
  }
}

TEST(Normalize, AnEmptySettingsRecordBecomesTheDefaults) {
  // Starts from the bare record, not from defaultSettings, so whatever matches below was filled in
  // by normalize.
  Settings s;
  s.normalize();
  Settings d = defaultSettings();
  // Booleans have no "missing" state in a record: only the values normalisation fills compare.
  EXPECT_EQ(s.categories, d.categories);
  // An empty list of queues gains "main" with its default limit and schedule, the same as a first
  // start has.
  EXPECT_EQ(s.queues, d.queues);
  EXPECT_EQ(s.capture.exts, d.capture.exts);
  EXPECT_EQ(s.maxConns, 8);
  EXPECT_EQ(s.idleTimeoutSec, 45);
}

// Absent and empty are different for this list: normalize fills an absent one and leaves an empty
// one alone. The copy does not keep that difference, so an empty list turns absent, is written as
// null, and the next normalize replaces it with the defaults.
TEST(Normalize, AnEmptyCaptureListComesBackAsTheDefaultsAfterACopy) {
  Settings s = defaultSettings();
  s.capture.exts = std::vector<std::string>{};
  s.normalize();
  Settings copy = cloneSettings(s);
  // Checks the optional itself, not its size: there is no list here at all, so it must not be read
  // before the normalize below.
  EXPECT_FALSE(copy.capture.exts);
  EXPECT_NE(util::to_compact(bj::value_from(copy.capture)).find("\"exts\":null"),
            std::string::npos);
  copy.normalize();
  EXPECT_EQ(*copy.capture.exts, DefaultExts());
}

TEST(ValidHHMM, AcceptsOnlyTwentyFourHourTimes) {
  for (const char* ok : {"00:00", "23:59", "07:05"}) EXPECT_TRUE(validHHMM(ok)) << ok;
  // The form is fixed at five characters with two digits on both sides of a colon, so "7:00" and
  // "07:000" fail on length, and " 7:00" has a blank where a digit belongs. Hours end at 23 and
  // minutes at 59.
  for (const char* bad : {"24:00", "7:00", "07:60", "07-00", "", "07:000", "0a:00", " 7:00"}) {
    EXPECT_FALSE(validHHMM(bad)) << bad;
  }
}

TEST(CategoryFor, ChoosesByTheLastExtension) {
  Settings s = defaultSettings();
  struct Case {
    const char* name;
    const char* id;
  };
  // Only what follows the last dot counts, in any case: "archive.tar.gz" is judged by gz. A dot in
  // a folder name is no extension, whichever slash follows it, and a dot at the end gives none
  // either. Names without an extension go to general.
  const Case cases[] = {
      {"Movie.MKV", "video"},        {"archive.tar.gz", "compressed"}, {"README", "general"},
      {"dir.v2\\README", "general"}, {"dir.v2/README", "general"},     {"song.mp3", "music"},
      {"trailing.", "general"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.CategoryFor(c.name).id, c.id) << c.name;

  // The first category that lists the extension wins; general's own list is never consulted.
  s.categories.insert(s.categories.begin(), Category{"mine", "Mine", {"zip"}, "/m"});
  // The last default category is general, so this gives it an extension that documents also lists.
  s.categories.back().exts = {"txt"};
  EXPECT_EQ(s.CategoryFor("a.zip").id, "mine");
  EXPECT_EQ(s.CategoryFor("a.txt").id, "documents");
  // With no general in the list and no match, the answer is a general category made up on the
  // spot, with the default folder.
  s.categories = {Category{"x", "X", {"zip"}, "/x"}};
  Category g = s.CategoryFor("a.bin");
  EXPECT_EQ(g.id, "general");
  EXPECT_EQ(g.dir, s.defaultDir);
}

TEST(PublicSettings, HidesPasswordsAndFlagsThem) {
  Settings s = defaultSettings();
  s.proxy.pass = "p";
  s.proxy.passEnc = "aesgcm:x";
  // The flags are set wrongly on purpose: the login without a plain password says true, the one
  // with a password says false. publicSettings must work them out anew.
  s.siteLogins = {{"a.test", "u", "", "aesgcm:y", true}, {"b.test", "u", "q", "", false}};
  Settings p = publicSettings(s);
  EXPECT_TRUE(p.proxy.hasPass);
  // The plain and the protected form are both emptied, so neither leaves in the copy that is
  // handed out.
  EXPECT_EQ(p.proxy.pass, "");
  EXPECT_EQ(p.proxy.passEnc, "");
  EXPECT_FALSE(p.siteLogins[0].hasPass);  // only a plain password counts
  EXPECT_TRUE(p.siteLogins[1].hasPass);
  EXPECT_EQ(p.siteLogins[1].pass, "");
  EXPECT_EQ(s.proxy.pass, "p");  // the source is untouched
}

TEST(CloneSettings, CopiesDeeply) {
  Settings s = defaultSettings();
  Settings c = cloneSettings(s);
  // Changes lists nested inside the copied lists. If the copy shared any of them, the new entries
  // would show up in the source.
  c.categories[0].exts.push_back("new");
  c.queues[0].schedule.days.push_back(1);
  EXPECT_NE(s.categories[0].exts, c.categories[0].exts);
  // The default schedule names no days, so an empty list here means that the day added to the copy
  // stayed there.
  EXPECT_TRUE(s.queues[0].schedule.days.empty());
}

}  // namespace
}  // namespace qlm::core
