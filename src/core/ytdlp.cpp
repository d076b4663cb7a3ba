// The video tool's answer, its errors, its arguments and environment, and the probe of a page.
#include "core/ytdlp.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <boost/url/url.hpp>

#include "core/filename.h"
#include "core/manager.h"
#include "core/types.h"
#include "plat/plat.h"
#include "util/json.h"
#include "util/strings.h"
#include "util/url.h"

namespace qlm::core {

namespace bj = boost::json;

// ---- Lenient readers -----------------------------------------------------------------------

namespace {

// A whole text read as a floating-point number, or nothing.
std::optional<double> parseDouble(std::string_view s) {
  // strtod would skip leading blanks, and on an empty text it would stop at the end at once and
  // pass the test below as zero.
  if (s.empty() || util::is_unicode_space(static_cast<unsigned char>(s[0]))) return std::nullopt;
  // strtod needs a terminated text, which a string_view does not promise.
  std::string t(s);
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(t.c_str(), &end);
  // The whole text must be consumed: "720" is read, "720p" is not.
  if (end != t.c_str() + t.size()) return std::nullopt;
  return d;
}

// Null stands for a missing key, and the loose readers take it as zero, empty or false. The
// pointer leads into the object and lives no longer than it.
const bj::value* member(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->value();
}

// A height or a count: whole, zero or more, and within int's range (the program shows them as
// ints), since the tool passes on whatever number a page claims, and a cast of a number beyond
// the range is undefined.
int64_t looseCount(const bj::value* v) {
  double d = looseNum(v);
  if (!(d > 0)) return 0;
  constexpr double kMax = std::numeric_limits<int>::max();
  // A fraction is cut off, so 720.9 gives 720, and 1e12 gives 2147483647.
  return d >= kMax ? static_cast<int64_t>(kMax) : static_cast<int64_t>(d);
}

// A field of the wrong type falls back to zero, empty or false, so one odd value does not cost the
// whole answer. Extension and codecs are lowered because ytChoices compares them with lower-case
// names.
YTFormat readFormat(const bj::value& v) {
  YTFormat f;
  const bj::object* o = v.if_object();
  if (!o) return f;  // an unreadable format is dropped later as having no ID and no extension
  f.id = looseStr(member(*o, "format_id"));
  f.ext = util::to_lower(looseStr(member(*o, "ext")));
  f.height = looseCount(member(*o, "height"));
  f.vcodec = util::to_lower(looseStr(member(*o, "vcodec")));
  f.acodec = util::to_lower(looseStr(member(*o, "acodec")));
  f.size = looseNum(member(*o, "filesize"));
  f.sizeApx = looseNum(member(*o, "filesize_approx"));
  f.tbr = looseNum(member(*o, "tbr"));
  f.hasDRM = looseFlag(member(*o, "has_drm"));
  f.protocol = looseStr(member(*o, "protocol"));
  return f;
}

// Calls itself for the entries of a list. A null gives an empty answer, so a null entry keeps its
// place in the list and probeVideo passes over it.
util::Result<YTAnswer> readAnswer(const bj::value& v) {
  YTAnswer a;
  if (v.is_null()) return a;
  const bj::object* o = v.if_object();
  if (!o) return std::unexpected(util::plain("json: cannot read the answer: not an object"));
  a.type = looseStr(member(*o, "_type"));
  a.title = looseStr(member(*o, "title"));
  a.duration = looseNum(member(*o, "duration"));
  a.thumbnail = looseStr(member(*o, "thumbnail"));
  a.isLive = looseFlag(member(*o, "is_live"));
  a.ext = util::to_lower(looseStr(member(*o, "ext")));
  a.height = looseCount(member(*o, "height"));
  a.count = looseCount(member(*o, "playlist_count"));
  // A missing or null list counts as empty; any other type that is not a list fails the answer.
  if (const bj::value* fs = member(*o, "formats"); fs && !fs->is_null()) {
    if (!fs->is_array()) return std::unexpected(util::plain("json: formats is not a list"));
    for (const auto& f : fs->get_array()) a.formats.push_back(readFormat(f));
  }
  if (const bj::value* es = member(*o, "entries"); es && !es->is_null()) {
    if (!es->is_array()) return std::unexpected(util::plain("json: entries is not a list"));
    for (const auto& e : es->get_array()) {
      auto entry = readAnswer(e);
      // One entry that cannot be read fails the whole answer, whereas an unreadable format only
      // becomes an empty one.
      if (!entry) return std::unexpected(entry.error());
      a.entries.push_back(std::move(*entry));
    }
  }
  return a;
}

}  // namespace

// Accepts a JSON number of any kind or a number in a string, and gives zero for everything else,
// so callers treat zero as unknown.
double looseNum(const bj::value* v) {
  if (!v) return 0;
  double d = 0;
  if (v->is_double()) {
    d = v->get_double();
  } else if (v->is_int64()) {
    d = static_cast<double>(v->get_int64());
  } else if (v->is_uint64()) {
    d = static_cast<double>(v->get_uint64());
  } else if (v->is_string()) {
    // The raw text is the quoted string: blanks inside the quotes stay and make it unreadable.
    std::string_view s = v->get_string();
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    auto p = parseDouble(s);
    if (!p) return 0;
    d = *p;
  } else {
    return 0;
  }
  // strtod also reads "inf" and "nan" and overflows to infinity on "1e999"; these become zero and
  // cannot reach the casts to integers.
  return std::isfinite(d) ? d : 0;
}

// Numbers are not turned into text: a numeric format_id reads as empty.
std::string looseStr(const bj::value* v) {
  if (!v || !v->is_string()) return {};
  return std::string(v->get_string());
}

// Only a JSON true counts; the text "true" or the number 1 gives false.
bool looseFlag(const bj::value* v) { return v && v->is_bool() && v->get_bool(); }

// Expects text that has been through cleanJSON, since NaN and Infinity are not standard JSON.
util::Result<YTAnswer> readYTAnswer(std::string_view text) {
  auto v = util::parse_json(text);
  if (!v) return std::unexpected(v.error());
  return readAnswer(*v);
}

// These carry the dot, unlike the names in isAudioExt, so an extension from one form must be
// adapted before it is looked up in the other.
const std::set<std::string, std::less<>>& mediaExts() {
  static const std::set<std::string, std::less<>> exts = {
      ".mp4", ".m4v", ".mkv",  ".webm", ".mov", ".flv",  ".avi", ".wmv",  ".ts",  ".3gp", ".mp3",
      ".m4a", ".aac", ".opus", ".ogg",  ".oga", ".weba", ".wav", ".flac", ".mka", ".wma"};
  return exts;
}

// Takes the extension in any case but without its dot: "MP3" is found, ".mp3" is not.
bool isAudioExt(std::string_view ext) {
  static const std::set<std::string, std::less<>> audio = {
      "aac", "m4a", "mka", "mp3", "oga", "ogg", "wav", "wma", "flac", "opus", "weba"};
  return audio.count(util::to_lower(ext)) > 0;
}

// ---- Cleaning the answer -------------------------------------------------------------------

std::string cleanJSON(std::string_view out) {
  std::string_view s = util::trim_view(out);
  // Lines printed before the answer are skipped up to the first line that begins with a brace. If
  // there is none, the text stays as it is and the parser reports it.
  if (!s.empty() && s.front() != '{') {
    auto at = s.find("\n{");
    if (at != std::string_view::npos) s.remove_prefix(at + 1);
  }
  // An answer without either word needs no rewriting and skips the walk through each character.
  if (s.find("NaN") == std::string_view::npos && s.find("Infinity") == std::string_view::npos) {
    return std::string(s);
  }
  std::string r;
  r.reserve(s.size());
  // Tracks whether the walk is inside a string, so that a title containing "NaN" stays unchanged.
  bool inString = false;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (inString) {
      // An escape is copied as a pair; otherwise the quote in \" would look like the end of the
      // string.
      if (c == '\\' && i + 1 < s.size()) {
        r.append(s.substr(i, 2));
        i += 2;
        continue;
      }
      if (c == '"') inString = false;
      r.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      inString = true;
      r.push_back(c);
      ++i;
      continue;
    }
    std::string_view rest = s.substr(i);
    bool replaced = false;
    // The signed word is in the list so that its minus goes too; matching only the unsigned one
    // would leave "-null", which is not JSON. A "tbr": NaN becomes null, and looseNum then reads
    // it as zero.
    for (std::string_view word : {"NaN", "-Infinity", "Infinity"}) {
      if (rest.starts_with(word)) {
        r += "null";
        i += word.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      r.push_back(c);
      ++i;
    }
  }
  return r;
}

// ---- Error mapping -------------------------------------------------------------------------

namespace {

// One row of the error table: a text containing any of the match words gets this code, fatal flag
// and message.
struct ErrorFamily {
  std::string code;
  bool fatal;
  std::vector<std::string_view> match;  // empty: anything
  const char* message;                  // "{}" stands for the text
};

// The first row that matches wins, so narrow rows stand above wide ones. "Requested format is not
// available" must meet the format row before the "is not available" of gone, "ffmpeg not found"
// must come before plain "ffmpeg", and "not a bot" before "sign in". A new row needs checking
// against those on both sides of it.
const std::vector<ErrorFamily>& errorFamilies() {
  // Match words are written in lower case with a straight apostrophe, because ytError brings its
  // text to that form before it searches.
  static const std::vector<ErrorFamily> table = {
      {code::format,
       true,
       {"requested format is not available", "requested format not available"},
       "{}"},
      {code::drm, true, {"drm"}, "{}"},
      {code::url,
       true,
       {"unsupported url", "is not a valid url", "no video could be found"},
       "no downloadable video was found at this address ({})"},
      {code::needffmpeg,
       true,
       {"ffmpeg not found", "ffmpeg is not installed", "ffprobe and ffmpeg not found",
        "ffmpeg could not be found"},
       "{}"},
      {code::tool, true, {"ffmpeg", "ffprobe", "postprocessing", "conversion failed"}, "{}"},
      {code::site,
       true,
       {"javascript runtime", "js runtime", "challenge solving failed", "nsig extraction failed",
        "signature extraction failed"},
       "{}"},
      {code::botcheck, true, {"not a bot"}, "{}"},
      {code::geo,
       true,
       {"in your country", "from your location", "geo restrict", "geo-restrict", "georestrict",
        "geo block", "geo-block", "geoblock"},
       "{}"},
      {code::auth,
       true,
       {"sign in", "log in", "login required", "logged in", "private video", "members-only",
        "members only", "registered users", "requires authentication", "password",
        "confirm your age", "age-restricted", "age restricted", "--cookies"},
       "{}"},
      {code::live, true, {"live event", "is live", "premieres in"}, "{}"},
      {code::overlimit,
       true,
       {"rate-limit", "rate limit", "try again later", "too many requests"},
       "{}"},
      {code::gone,
       true,
       {"http error 404", "http error 410", "video unavailable", "has been removed",
        "does not exist", "no longer available", "is not available", "isn't available",
        "is unavailable"},
       "{}"},
      {code::nospace, true, {"no space left", "errno 28"}, "{}"},
      {code::disk, true, {"permission denied", "unable to open for writing", "errno 13"}, "{}"},
      {code::site,
       true,
       {"http error 403", "http error 429", "unable to extract", "no video formats",
        "please report this issue"},
       "{}"},
      {code::network,
       false,
       {"timed out", "connection", "getaddrinfo", "name resolution", "failed to resolve", "network",
        "unable to download", "incomplete"},
       "{}"},
      {code::tool, true, {}, "yt-dlp: {}"},
  };
  return table;
}

}  // namespace

// Picks the text to report, then gives it the code of the first matching row. err is the reason
// from the process itself and is used only when the tool printed nothing.
util::Error ytError(std::string_view output, std::string_view err) {
  std::string text;
  size_t start = 0;
  // The test includes the end position, so an empty output still makes one pass and leaves through
  // the break.
  while (start <= output.size()) {
    size_t nl = output.find('\n', start);
    std::string_view line =
        output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string_view t = util::trim_view(line);
    if (t.starts_with("ERROR:")) {
      // A later ERROR line replaces an earlier one, so the last is reported.
      text = util::trim(t.substr(6));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (text.empty()) {
    std::string_view all = util::trim_view(output);
    // Without an ERROR line the last 300 bytes are taken, since a tool that stops tends to give
    // its reason at the end.
    if (all.size() > 300) all = all.substr(all.size() - 300);
    text = std::string(all);
    if (text.empty()) text = std::string(err);
  }
  if (text.size() > 400) text.resize(400);
  std::string match = util::to_lower(text);
  // A typographic apostrophe is made straight so that either spelling of "isn't available"
  // matches. Only the search copy changes; the message keeps the original.
  for (size_t at; (at = match.find("\xE2\x80\x99")) != std::string::npos;) {
    match.replace(at, 3, "'");
  }
  for (const ErrorFamily& f : errorFamilies()) {
    // An empty word list matches everything, which makes the last row the catch-all.
    bool hit = f.match.empty();
    for (std::string_view m : f.match) hit = hit || match.find(m) != std::string::npos;
    if (!hit) continue;
    util::Error e;
    e.code = f.code;
    e.fatal = f.fatal;
    // The pattern comes from the table at run time. The tool's text goes in as an argument, so
    // braces in it are not read as format fields.
    e.msg = fmt::format(fmt::runtime(f.message), text);
    return e;
  }
  return util::errf(code::tool, true, "yt-dlp: {}", text);  // the table's last row takes all
}

// ---- Arguments and environment -------------------------------------------------------------

namespace {

// The manual proxy as an address with its login as the user part; nothing when it is empty or
// has no host.
std::optional<boost::urls::url> manualProxy(const ProxyCfg& p) {
  std::string text = util::trim(p.url);
  if (text.empty()) return std::nullopt;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto u = util::parse_url(text);
  if (!u || !u->has_authority() || util::url_hostname(*u).empty()) return std::nullopt;
  if (!p.user.empty()) {
    // The setters percent-encode the login, so an @ or a slash in a password does not break up the
    // address. A separate user replaces any login written in the address itself.
    u->set_user(p.user);
    u->set_password(p.pass);
  }
  return u;
}

}  // namespace

std::vector<std::string> ytCommonArgs(const Settings& s) {
  // The user's own configuration is ignored so that it cannot change the output being parsed. Only
  // the first item of a list is asked for. Colour codes must stay off, since ytError looks for
  // lines that start with the plain text "ERROR:".
  std::vector<std::string> args = {"--ignore-config", "--no-playlist", "--playlist-items", "1",
                                   "--no-warnings",   "--no-color"};
  // Any mode other than these two adds no option, which leaves the tool to its own proxy
  // detection.
  if (s.proxy.mode == "none") {
    args.push_back("--proxy");
    args.push_back("");
  } else if (s.proxy.mode == "manual") {
    // With a password the address goes to the environment instead (ytProxyEnv).
    if (auto u = manualProxy(s.proxy); u && !(!s.proxy.user.empty() && !s.proxy.pass.empty())) {
      args.push_back("--proxy");
      args.push_back(std::string(u->buffer()));
    }
  }
  return args;
}

// This and ytCommonArgs share out the manual proxy: with both user and password it travels here,
// otherwise as an argument. The two conditions must stay opposite, or the proxy is given twice or
// not at all. Arguments show in process listings, which is no place for a password.
std::vector<std::string> ytProxyEnv(const Settings& s) {
  if (s.proxy.mode != "manual" || s.proxy.user.empty() || s.proxy.pass.empty()) return {};
  auto u = manualProxy(s.proxy);
  if (!u) return {};
  std::string addr(u->buffer());
  std::vector<std::string> env;
  // Both spellings are set because programs differ in which one they read.
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) {
    env.push_back(std::string(name) + "=" + addr);
  }
  // Every address goes through the proxy, as with --proxy.
  env.push_back("NO_PROXY=");
  env.push_back("no_proxy=");
  return env;
}

// No value means that there is nothing to change. Otherwise the result is the complete environment
// of the child, not just the additions.
std::optional<std::vector<std::string>> toolEnvWith(const std::string& denoPath,
                                                    const std::vector<std::string>& proxyEnv) {
  if (denoPath.empty() && proxyEnv.empty()) return std::nullopt;
  std::vector<std::string> env = plat::Environ();
  std::map<std::string, std::string> set;  // replaced variables, by name
  if (!denoPath.empty()) {
    auto slash = denoPath.find_last_of("/\\");
    // The folder is what precedes the last slash, so "/opt/bin/deno" gives "/opt/bin"; a bare name
    // stands for the current folder.
    std::string folder = slash == std::string::npos ? std::string(".") : denoPath.substr(0, slash);
    const char* old = std::getenv("PATH");
    std::string path = folder;
    // The folder goes in front, so this deno is found before another on the old path. An empty old
    // path adds no separator.
    if (old && *old) path += std::string(1, plat::PathListSeparator()) + old;
    set["PATH"] = path;
  }
  for (const auto& e : proxyEnv) {
    // Splits at the first equals sign, so a value that contains one stays whole.
    auto eq = e.find('=');
    set[e.substr(0, eq)] = e.substr(eq + 1);
  }
  // Inherited entries of the same names are removed first; with a name present twice, it would
  // depend on the program which value counts.
  std::erase_if(env, [&](const std::string& e) {
    auto eq = e.find('=');
    return set.count(e.substr(0, eq)) > 0;
  });
  for (const auto& [name, value] : set) env.push_back(name + "=" + value);
  return env;
}

// The core:: prefix is needed: the member hides the free function of the same name, and an
// unqualified call would look for it in the class.
std::vector<std::string> Manager::ytCommonArgs() const { return core::ytCommonArgs(*settings()); }

std::optional<std::vector<std::string>> Manager::toolEnv() const {
  return toolEnvWith(toolPath("deno"), ytProxyEnv(*settings()));
}

// ---- Format choices ------------------------------------------------------------------------

int64_t formatSize(const YTFormat& f, double duration) {
  // The best source wins: the exact size, then the approximate one, then the bit rate times the
  // duration. Zero means unknown.
  double n = 0;
  if (f.size > 0) {
    n = f.size;
  } else if (f.sizeApx > 0) {
    n = f.sizeApx;
  } else if (f.tbr > 0 && duration > 0) {
    // The rate is in kilobits per second: 800 over 60 seconds gives 800 * 1000 / 8 * 60 =
    // 6,000,000 bytes.
    n = f.tbr * 1000 / 8 * duration;
  }
  // A claimed size past 10^18 bytes is taken as that much, which a video and its sound can
  // still be summed to.
  constexpr double kMax = 1e18;
  return n >= kMax ? static_cast<int64_t>(kMax) : static_cast<int64_t>(n);
}

namespace {

// Changes ASCII letters only, so the result does not depend on the locale and bytes of other
// characters pass through.
std::string upper(std::string_view s) {
  std::string up(s);
  std::transform(up.begin(), up.end(), up.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  return up;
}

}  // namespace

// A known height decides first, giving "720p MP4"; without an extension the trailing blank is
// removed and "720p" is left. Only without a height does the extension tell audio from video.
std::string labelFor(int64_t height, std::string_view ext) {
  std::string up = upper(ext);
  if (height > 0) {
    std::string s = fmt::format("{}p {}", height, up);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
  if (isAudioExt(ext)) return "audio " + up;
  if (!ext.empty()) return "video " + up;
  return "video";
}

// The tool tries the alternatives between slashes from left to right: exact height with avc1 video
// and m4a sound, then any codec, then any sound, then a lower height, then one ready file. The
// last two have no height limit, so a video whose formats changed since the probe still downloads
// at some height.
std::string ytMergeSelector(int64_t height) {
  return fmt::format(
      "bv*[height={0}][vcodec^=avc1]+ba[ext=m4a]/bv*[height={0}]+ba[ext=m4a]/bv*[height={0}]+ba/"
      "bv*[height<={0}]+ba/b[height<={0}]/bv*+ba/b",
      height);
}

// Builds the list offered to the user: one video choice per height, tallest first, then at most
// one audio choice. Without ffmpeg separate streams cannot be joined, so only formats that play
// alone are offered as video.
YTChoices ytChoices(const YTAnswer& info, bool ffmpeg) {
  YTChoices r;
  // An answer without formats describes a single file, so the one choice is built from the fields
  // of the answer itself.
  if (info.formats.empty()) {
    VideoFormat f;
    f.selector = "b";
    f.label = labelFor(info.height, info.ext);
    f.ext = info.ext;
    f.height = static_cast<int>(info.height);
    r.formats.push_back(f);
    r.bestHeight = static_cast<int>(info.height);
    return r;
  }
  std::vector<const YTFormat*> usable;
  bool anyVideo = false, anyAudio = false;
  for (const auto& f : info.formats) {
    if (f.hasDRM || f.protocol == "mhtml") continue;
    if (f.id.empty() && f.ext.empty()) continue;
    if (!f.hasVideo() && !f.hasAudio()) continue;
    // The pointers lead into info.formats, which stays unchanged for the whole call.
    usable.push_back(&f);
    anyVideo = anyVideo || f.hasVideo();
    anyAudio = anyAudio || f.hasAudio();
  }
  if (usable.empty()) return r;

  const YTFormat* bestAudio = nullptr;
  const YTFormat* bestM4a = nullptr;
  for (const YTFormat* f : usable) {
    // Only streams with sound and no picture are candidates here; the strict comparisons below
    // keep the first of equal bit rates.
    if (!f->hasAudio() || f->hasVideo()) continue;
    if (!bestAudio || f->tbr > bestAudio->tbr) bestAudio = f;
    if (f->ext == "m4a" && (!bestM4a || f->tbr > bestM4a->tbr)) bestM4a = f;
  }
  // With no m4a stream the best other sound stands in. Both stay null when sound comes only inside
  // video files.
  if (!bestM4a) bestM4a = bestAudio;
  // When no usable format has sound, a silent video is all there is and counts as complete.
  auto playsAlone = [&](const YTFormat& f) { return f.hasVideo() && (f.hasAudio() || !anyAudio); };
  // The preferred kind beats any bit rate: with ffmpeg, avc1 at 2000 replaces another codec at
  // 5000, in line with the first alternative of ytMergeSelector. Without ffmpeg an mp4 file is
  // preferred. Within the same kind the higher rate wins, and a tie keeps the earlier format.
  auto beats = [&](const YTFormat& f, const YTFormat& pick) {
    bool a = ffmpeg ? f.vcodec.starts_with("avc1") : f.ext == "mp4";
    bool b = ffmpeg ? pick.vcodec.starts_with("avc1") : pick.ext == "mp4";
    if (a != b) return a;
    return f.tbr > pick.tbr;
  };
  double dur = info.duration;

  std::map<int64_t, const YTFormat*, std::greater<>> picks;
  int64_t best = 0;
  for (const YTFormat* f : usable) {
    if (!f->hasVideo() || f->height <= 0) continue;
    // Counted before the test for playing alone, so bestHeight may exceed what is offered: with
    // 2160 as video only and 720 as a whole file, no ffmpeg gives a best of 2160 and a choice of
    // 720.
    best = std::max(best, f->height);
    if (!ffmpeg && !playsAlone(*f)) continue;
    auto it = picks.find(f->height);
    if (it == picks.end()) {
      picks[f->height] = f;
    } else if (beats(*f, *it->second)) {
      it->second = f;
    }
  }
  r.bestHeight = static_cast<int>(best);
  int n = 0;
  for (const auto& [h, pick] : picks) {
    // Offers at most the ten tallest heights.
    if (n++ == 10) break;
    VideoFormat v;
    v.height = static_cast<int>(h);
    if (ffmpeg) {
      v.selector = ytMergeSelector(h);
      v.ext = "mp4";
      int64_t own = formatSize(*pick, dur);
      v.size = own;
      // Sound is added only if the picked video has none and its own size is known; otherwise the
      // sum would count sound twice or show the sound's size as that of the whole.
      if (!pick->hasAudio() && bestM4a && own > 0) v.size += formatSize(*bestM4a, dur);
    } else {
      v.selector = fmt::format("b[height<={}]/b", h);
      v.ext = pick->ext;
      v.size = formatSize(*pick, dur);
    }
    v.label = labelFor(h, v.ext);
    r.formats.push_back(std::move(v));
  }
  // Reached when no height made it into picks: the heights are unknown or, without ffmpeg, no
  // format with a height plays alone.
  if (r.formats.empty() && anyVideo) {
    if (ffmpeg) {
      VideoFormat v;
      v.selector = "bv*+ba/b";
      v.label = "video";
      v.ext = "mp4";
      r.formats.push_back(std::move(v));
    } else {
      const YTFormat* alone = nullptr;
      for (const YTFormat* f : usable) {
        // The height does not matter here, so a whole file of unknown height can still be offered,
        // the one with the highest bit rate.
        if (playsAlone(*f) && (!alone || f->tbr > alone->tbr)) alone = f;
      }
      if (alone) {
        VideoFormat v;
        v.selector = "b";
        v.label = labelFor(0, alone->ext);
        v.ext = alone->ext;
        v.size = formatSize(*alone, dur);
        r.formats.push_back(std::move(v));
      } else {
        // Pictures and sound exist only as separate streams. The flag lets the caller tell this
        // from a video with nothing to offer.
        r.needFfmpeg = true;
      }
    }
  }
  if (anyAudio) {
    if (ffmpeg) {
      VideoFormat v;
      v.selector = "ba/b";
      v.label = "audio MP3";
      v.ext = "mp3";
      v.audio = true;
      // This is the size of the source stream, not of the MP3 made from it; zero when sound comes
      // only inside video files.
      v.size = bestAudio ? formatSize(*bestAudio, dur) : 0;
      r.formats.push_back(std::move(v));
    } else if (bestM4a) {
      VideoFormat v;
      v.selector = "ba[ext=m4a]/ba";
      v.ext = bestM4a->ext;
      v.label = "audio " + upper(v.ext);
      v.audio = true;
      v.size = formatSize(*bestM4a, dur);
      r.formats.push_back(std::move(v));
    }
  }
  return r;
}

// Keeps only the alternatives that need no joining: the selector of ytMergeSelector(720) is
// reduced to "b[height<=720]/b". The result is empty when every alternative joins streams.
std::string singleFileSelector(std::string_view selector) {
  std::vector<std::string> keep;
  std::string cur;
  bool joins = false;
  int square = 0, paren = 0;
  auto endAlternative = [&] {
    std::string t = util::trim(cur);
    // Blank alternatives are dropped too, so the result has no doubled or leading slash.
    if (!joins && !t.empty()) keep.push_back(t);
    cur.clear();
    joins = false;
  };
  for (char c : selector) {
    // Inside square brackets a slash, a plus or a parenthesis belongs to a filter value and must
    // neither split nor join.
    if (c == '[') {
      ++square;
    } else if (c == ']') {
      // A stray closing bracket is ignored; a count below zero would switch off the tests that
      // compare with zero.
      if (square > 0) --square;
    } else if (square == 0) {
      if (c == '(') {
        ++paren;
      } else if (c == ')') {
        if (paren > 0) --paren;
      } else if (c == '/' && paren == 0) {
        // Splits only outside parentheses, so a group stays in one piece, and the slash itself is
        // not copied.
        endAlternative();
        continue;
      } else if (c == '+') {
        // A plus inside parentheses counts as well, so "(bv+ba/b)" is dropped as a whole.
        joins = true;
      }
    }
    cur.push_back(c);
  }
  // The last alternative has no slash after it to end it.
  endAlternative();
  std::string r;
  for (const auto& k : keep) {
    if (!r.empty()) r += "/";
    r += k;
  }
  return r;
}

// ---- The probe -----------------------------------------------------------------------------

namespace {

// What the waiting thread posts once the tool has ended.
struct ToolEnd {
  // Holds an error when waiting for the process failed, as opposed to a status that reports a
  // failed run.
  util::Result<plat::ExitStatus> status;
  std::string out, err;
};

// A queue of one slot.
struct EndSlot {
  std::mutex mu;
  std::condition_variable cv;
  // Set once, by the waiting thread; its presence tells probeVideo that the tool has ended and its
  // output is complete.
  std::optional<ToolEnd> end;  // guarded by mu
};

}  // namespace

// Runs the tool on the address, waits for its end or for cancellation, then turns its JSON into a
// title, a list of choices and a file name. Failures of the tool are worded by ytError.
util::Result<ProbeResult> Manager::probeVideo(const util::Context& ctx, const ProbeRequest& req) {
  std::string tool = toolPath("yt-dlp");
  if (tool.empty()) {
    return std::unexpected(errf(code::tool, true, "yt-dlp is not installed yet (Options, Video)"));
  }
  plat::Command cmd;
  cmd.program = tool;
  cmd.args = ytCommonArgs();
  // Asks for one JSON text without a download. The double dash ends the options, so an address
  // that begins with a dash is not read as one.
  for (const char* a : {"-J", "--skip-download", "--"}) cmd.args.push_back(a);
  cmd.args.push_back(req.url);
  cmd.env = toolEnv();
  cmd.out = plat::Stdio::pipe();
  cmd.err = plat::Stdio::pipe();
  plat::HideChildWindow(cmd);
  auto started = plat::Process::start(cmd);
  if (!started) {
    return std::unexpected(errf(code::tool, true, "cannot start yt-dlp: {}", started.error().msg));
  }
  // The process is shared by this thread, which may kill it, and by the two threads that read from
  // it.
  auto proc = std::make_shared<plat::Process>(std::move(*started));
  auto slot = std::make_shared<EndSlot>();

  // Drains both pipes and waits for the process here, so that the calling thread stays free to
  // react to cancellation.
  std::jthread waiter([proc, slot] {
    std::string err;
    // Standard error is read beside standard output, so that neither pipe fills up.
    std::jthread errReader([proc, &err] {
      char buf[65536];
      for (;;) {
        auto n = proc->read_err(buf, sizeof buf);
        // A read error ends the loop just like the end of the stream; what was read so far is
        // kept.
        if (!n || *n == 0) break;
        err.append(buf, *n);
      }
    });
    std::string out;
    char buf[65536];
    for (;;) {
      auto n = proc->read_out(buf, sizeof buf);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    // err belongs to the reader until this join; only afterwards may it be moved into the slot.
    errReader.join();
    auto st = proc->wait();
    std::lock_guard lock(slot->mu);
    slot->end = ToolEnd{std::move(st), std::move(out), std::move(err)};
    slot->cv.notify_all();
  });

  ToolEnd end;
  {
    // The hook takes the slot's lock: it is made before the lock and ends after it.
    auto wake = ctx.on_cancel([&slot] {
      // The lock keeps the notification from falling between the check of stopped() and the start
      // of the wait, where it would be lost.
      std::lock_guard lock(slot->mu);
      slot->cv.notify_all();
    });
    std::unique_lock lock(slot->mu);
    for (;;) {
      // Tested before cancellation, so an answer that is already there is used even if the request
      // was cancelled meanwhile.
      if (slot->end) break;
      if (ctx.stopped()) break;
      // The hook wakes a cancellation; a deadline is noticed within the short wait.
      slot->cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return slot->end.has_value(); });
    }
    if (!slot->end) {
      // The waiter needs this lock to post its end, so joining it with the lock held would wait
      // forever.
      lock.unlock();
      // Killing the children as well ends every holder of the pipes' write ends; a surviving child
      // could keep the readers, and so the join, waiting.
      plat::KillTree(*proc);
      waiter.join();
      return std::unexpected(util::plain("canceled"));
    }
    end = std::move(*slot->end);
  }
  waiter.join();

  // Standard error explains the failure; the exit status serves only when nothing was printed
  // there.
  if (!end.status || !end.status->success()) {
    std::string why = end.status ? end.status->text() : end.status.error().msg;
    return std::unexpected(ytError(end.err, why));
  }
  auto read = readYTAnswer(cleanJSON(end.out));
  if (!read) {
    logf("yt-dlp answer not understood: {}", read.error().msg);
    return std::unexpected(errf(code::tool, true, "yt-dlp gave an answer QLM cannot read"));
  }
  YTAnswer info = std::move(*read);
  int64_t listCount = 0;
  // A list without its type is recognised by having entries but no formats of its own. The first
  // entry with formats, an extension or a title stands for the list.
  if (info.type == "playlist" || (info.formats.empty() && !info.entries.empty())) {
    const YTAnswer* pick = nullptr;
    for (const auto& e : info.entries) {
      if (!e.formats.empty() || !e.ext.empty() || !e.title.empty()) {
        pick = &e;
        break;
      }
    }
    if (!pick) {
      return std::unexpected(errf(
          code::url, true, "no downloadable video was found at this address (the list is empty)"));
    }
    // Only one item was asked for, so the stated count is often the larger: a count of 40 with one
    // entry gives 40.
    listCount = std::max<int64_t>(info.count, static_cast<int64_t>(info.entries.size()));
    // Copied before the assignment, because pick points into info.entries, which the assignment
    // replaces.
    YTAnswer entry = *pick;
    info = std::move(entry);
  }
  // Checked after the list is resolved, so it judges the chosen entry and not the list around it.
  if (info.isLive) {
    return std::unexpected(errf(
        code::live, true, "this is a live stream; recording live streams is not supported yet"));
  }
  YTChoices ch = ytChoices(info, !toolPath("ffmpeg").empty());
  // With needFfmpeg set an empty list is still an answer: the video exists but its streams have to
  // be joined.
  if (ch.formats.empty() && !ch.needFfmpeg) {
    return std::unexpected(errf(code::drm, true, "every format of this video is protected (DRM)"));
  }
  ProbeResult r;
  r.kind = kind::ytdlp;
  r.title = info.title;
  r.duration = info.duration;
  r.thumbnail = info.thumbnail;
  r.formats = std::move(ch.formats);
  r.needFfmpeg = ch.needFfmpeg;
  r.bestHeight = ch.bestHeight;
  // An address that cannot be parsed leaves the file name empty and does not fail the probe.
  if (auto u = util::parse_url(req.url)) {
    r.fileName = videoBaseName(util::trim(info.title), util::url_hostname(*u));
  }
  // A list of one is reported like a single video. looseCount has already kept the stated count
  // within int's range.
  if (listCount > 1) r.listCount = static_cast<int>(listCount);
  return r;
}

}  // namespace qlm::core
