/*
 * Turns text from servers and addresses into file names that Windows accepts, and finds a free
 * variant when a name is taken. PickFileName takes a raw name from the Content-Disposition header
 * or else from the address, and lets the MIME type add or replace the extension. SanitizeFileName
 * comes last, because it turns path separators into underscores and a folder part could not be cut
 * off afterwards. The lookup tables are built on first use and then only read; their keys are in
 * one letter case, so callers convert before they look up.
 */
#include "core/filename.h"

#include <array>
#include <filesystem>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "util/encoding.h"
#include "util/random.h"
#include "util/strings.h"
#include "util/url.h"

namespace qlm::core {

namespace {

// Device names that Windows reserves whatever extension follows. The loop adds COM1 to COM9 and
// LPT1 to LPT9, which makes 22 names, all upper case, so a name must be upper-cased before the
// lookup.
const std::set<std::string>& reservedNames() {
  static const std::set<std::string> names = [] {
    std::set<std::string> s = {"CON", "PRN", "AUX", "NUL"};
    for (int i = 1; i <= 9; ++i) {
      s.insert(fmt::format("COM{}", i));
      s.insert(fmt::format("LPT{}", i));
    }
    return s;
  }();
  return names;
}

// Extensions that tell which page or program answered rather than what the file holds. Entries are
// lower case with the dot, the form PickFileName looks up.
const std::set<std::string>& scriptExts() {
  static const std::set<std::string> exts = {".php",  ".asp",    ".aspx", ".jsp", ".cgi", ".do",
                                             ".ashx", ".action", ".pl",   ".py",  ".htm", ".html"};
  return exts;
}

// The rows are written extension first, with their types separated by one space, and are inverted
// while the table is built: the .mp3 row yields the two keys audio/mpeg and audio/mp3.
const std::unordered_map<std::string, std::string>& mimeExt() {
  static const std::unordered_map<std::string, std::string> table = [] {
    const std::pair<const char*, const char*> groups[] = {
        {".pdf", "application/pdf"},
        {".zip", "application/zip application/x-zip-compressed"},
        {".rar", "application/x-rar-compressed application/vnd.rar"},
        {".7z", "application/x-7z-compressed"},
        {".gz", "application/gzip application/x-gzip"},
        {".tar", "application/x-tar"},
        {".bz2", "application/x-bzip2"},
        {".xz", "application/x-xz"},
        {".zst", "application/zstd"},
        {".iso", "application/x-iso9660-image"},
        {".exe", "application/x-msdownload application/vnd.microsoft.portable-executable"},
        {".msi", "application/x-msi"},
        {".apk", "application/vnd.android.package-archive"},
        {".dmg", "application/x-apple-diskimage"},
        {".jar", "application/java-archive"},
        {".deb", "application/vnd.debian.binary-package"},
        {".rpm", "application/x-rpm"},
        {".doc", "application/msword"},
        {".xls", "application/vnd.ms-excel"},
        {".ppt", "application/vnd.ms-powerpoint"},
        {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {".epub", "application/epub+zip"},
        {".json", "application/json"},
        {".xml", "application/xml text/xml"},
        {".txt", "text/plain"},
        {".csv", "text/csv"},
        {".html", "text/html"},
        {".rtf", "application/rtf"},
        {".mp4", "video/mp4"},
        {".mkv", "video/x-matroska"},
        {".webm", "video/webm"},
        {".mov", "video/quicktime"},
        {".avi", "video/x-msvideo"},
        {".wmv", "video/x-ms-wmv"},
        {".flv", "video/x-flv"},
        {".mpg", "video/mpeg"},
        {".3gp", "video/3gpp"},
        {".ts", "video/mp2t"},
        {".ogv", "video/ogg"},
        {".m4v", "video/x-m4v"},
        {".mp3", "audio/mpeg audio/mp3"},
        {".m4a", "audio/mp4 audio/x-m4a"},
        {".aac", "audio/aac"},
        {".flac", "audio/flac audio/x-flac"},
        {".ogg", "audio/ogg"},
        {".opus", "audio/opus"},
        {".wav", "audio/wav audio/x-wav"},
        {".weba", "audio/webm"},
        {".wma", "audio/x-ms-wma"},
        {".jpg", "image/jpeg"},
        {".png", "image/png"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".svg", "image/svg+xml"},
        {".bmp", "image/bmp"},
        {".tif", "image/tiff"},
        {".avif", "image/avif"},
        {".ico", "image/x-icon"},
        {".m3u8",
         "application/vnd.apple.mpegurl application/x-mpegurl audio/mpegurl audio/x-mpegurl"},
        {".mpd", "application/dash+xml"},
        {".torrent", "application/x-bittorrent"},
    };
    std::unordered_map<std::string, std::string> t;
    for (const auto& [ext, types] : groups) {
      std::string_view rest = types;
      while (!rest.empty()) {
        size_t sp = rest.find(' ');
        t.emplace(std::string(rest.substr(0, sp)), ext);
        // The last type of a row has no space after it. Without this exit npos + 1 would wrap to
        // 0, nothing would be removed and the loop would not end.
        if (sp == std::string_view::npos) break;
        rest.remove_prefix(sp + 1);
      }
    }
    return t;
  }();
  return table;
}

// Control codes, DEL and the invisible Unicode marks that steer text direction. Such marks can
// make a name display in another order than it is stored, so that its extension appears to be a
// different one.
bool dropped_char(char32_t c) {
  return c < 0x20 || c == 0x7F || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// These are replaced by an underscore rather than dropped, so that the parts on both sides stay
// apart: a:b becomes a_b, not ab.
bool forbidden_char(char32_t c) {
  switch (c) {
    case '/':
    case '\\':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      return false;
  }
}

// Works on single bytes, so chars must be ASCII: the bytes of a longer UTF-8 character are all
// 0x80 or above and cannot match one.
void strip_trailing(std::string& s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.pop_back();
}

// Removes the last whole UTF-8 character.
void pop_char(std::string& s) {
  if (s.empty()) return;
  // Continuation bytes have the form 10xxxxxx, so the search steps back over them to the lead
  // byte. For a name ending in C3 A9 it stops at C3 and both bytes go; removing one would leave
  // broken UTF-8.
  size_t k = s.size() - 1;
  while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
  s.resize(k);
}

}  // namespace

std::string latin1ToUTF8(std::string_view text) { return util::latin1_to_utf8(text); }

std::string extOf(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  if (name.find_first_of("/\\", dot) != std::string_view::npos) return {};
  return std::string(name.substr(dot));
}

// The order of the steps matters: dropping characters can bring a dot or a blank to the end, which
// is trimmed next, and the underscore put before a device name adds to the length, which is cut
// last.
std::string SanitizeFileName(std::string_view input) {
  std::string repaired = latin1ToUTF8(input);
  std::string mapped;
  mapped.reserve(repaired.size());
  for (size_t i = 0; i < repaired.size();) {
    auto r = util::decode_rune(std::string_view(repaired).substr(i));
    // latin1ToUTF8 leaves only valid UTF-8, so every step decodes.
    if (r.len == 0) {
      ++i;
      continue;
    }
    i += static_cast<size_t>(r.len);
    if (dropped_char(r.cp)) continue;
    if (forbidden_char(r.cp)) {
      mapped.push_back('_');
    } else {
      util::append_utf8(mapped, r.cp);
    }
  }

  std::string name = util::trim_unicode(mapped);
  strip_trailing(name, ". ");
  if (name.find_first_not_of("._ ") == std::string::npos) return "download";

  std::string base = name, ext;
  size_t dot = name.rfind('.');
  // A leading dot starts no extension, so .gitignore stays whole as the base. The limit of 16
  // bytes includes the dot and keeps a long text after a full stop in the base.
  if (dot != std::string::npos && dot > 0 && name.size() - dot <= 16) {
    base = name.substr(0, dot);
    ext = name.substr(dot);
  }
  strip_trailing(base, ". ");
  if (base.empty()) base = "download";

  // The part before the first dot decides, not the part before the extension: for con.tar.gz the
  // base is con.tar, first becomes CON and the result is _con.tar.gz.
  std::string first = util::trim_unicode(base.substr(0, base.find('.')));
  for (char& c : first) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (reservedNames().count(first)) base = "_" + base;

  // The cut can end on a dot or a space, which Windows would drop from the name it creates, so
  // the record and the file would disagree: they go once more after it.
  while (base.size() + ext.size() > 200 && base.size() > 1) pop_char(base);
  strip_trailing(base, ". ");
  if (base.empty()) base = "download";
  return base + ext;
}

// Starts at the first semicolon, so the disposition type before it is skipped and a value without
// one gives an empty map. A round of the loop reads one name and, after an equals sign, a quoted
// or a bare value.
std::map<std::string, std::string> splitDispositionParams(std::string_view v) {
  std::map<std::string, std::string> out;
  size_t semi = v.find(';');
  if (semi == std::string_view::npos) return out;
  size_t i = semi;
  auto is_ws = [](char c) { return c == ' ' || c == '\t'; };
  while (i < v.size()) {
    while (i < v.size() && (is_ws(v[i]) || v[i] == ';')) ++i;
    if (i >= v.size()) break;
    size_t name_end = v.find_first_of("=;", i);
    if (name_end == std::string_view::npos) name_end = v.size();
    std::string name = util::to_lower(util::trim_view(v.substr(i, name_end - i)));
    i = name_end;
    if (i >= v.size() || v[i] != '=') continue;  // a name without a value is ignored
    ++i;
    while (i < v.size() && is_ws(v[i])) ++i;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      ++i;
      while (i < v.size()) {
        char c = v[i];
        // A backslash escapes just a quote or another backslash. Before other characters it is
        // kept, so a quoted C:\docs\a.pdf still has its separators when PickFileName cuts the
        // folders off.
        if (c == '\\' && i + 1 < v.size() && (v[i + 1] == '"' || v[i + 1] == '\\')) {
          value.push_back(v[i + 1]);
          i += 2;
          continue;
        }
        if (c == '"') {
          ++i;
          break;
        }
        value.push_back(c);
        ++i;
      }
    } else {
      size_t end = v.find(';', i);
      if (end == std::string_view::npos) end = v.size();
      value = util::trim_unicode(v.substr(i, end - i));
      i = end;
    }
    if (name.empty() || out.count(name)) continue;
    out.emplace(std::move(name), std::move(value));
  }
  return out;
}

// Expects charset'language'text: utf-8'en'a%20b.txt is split at the two apostrophes, the language
// is skipped and the result is "a b.txt". With fewer than two apostrophes the whole value is the
// text. A failed decoding gives an empty string, which sends ParseContentDisposition on to the
// plain parameter.
std::string decodeRFC5987(std::string_view value) {
  size_t q1 = value.find('\'');
  size_t q2 = q1 == std::string_view::npos ? q1 : value.find('\'', q1 + 1);
  if (q2 != std::string_view::npos) {
    std::string charset = util::to_lower(util::trim_view(value.substr(0, q1)));
    auto decoded = util::percent_decode(value.substr(q2 + 1));
    if (!decoded) return {};
    if ((charset == "utf-8" || charset == "utf8" || charset.empty()) &&
        util::valid_utf8(*decoded)) {
      return *decoded;
    }
    return latin1ToUTF8(*decoded);
  }
  auto decoded = util::percent_decode(value);
  if (!decoded) return {};
  return latin1ToUTF8(*decoded);
}

// Prefers filename* because that form can name its charset. The result is still raw and may hold
// separators and forbidden characters, so it must be cleaned before it names a file.
std::string ParseContentDisposition(std::string_view value) {
  std::string_view v = util::trim_view(value);
  if (v.empty()) return {};
  auto params = splitDispositionParams(v);
  if (auto it = params.find("filename*"); it != params.end() && !it->second.empty()) {
    std::string name = decodeRFC5987(it->second);
    if (!name.empty()) return name;
  }
  auto it = params.find("filename");
  if (it == params.end() || it->second.empty()) return {};
  std::string name = it->second;
  if (name.find("=?") != std::string::npos) {
    auto words = util::decode_rfc2047(name);
    if (words && !words->empty()) name = *words;
  }
  name = latin1ToUTF8(name);
  if (name.find('%') != std::string::npos) {
    auto decoded = util::percent_decode(name);
    // A decoding that is not valid UTF-8 is discarded: a%20b.txt becomes "a b.txt", while %FF.txt
    // keeps its percent sign.
    if (decoded && util::valid_utf8(*decoded)) return *decoded;
  }
  return name;
}

std::string cleanMime(std::string_view contentType) {
  return util::to_lower(util::trim_unicode(contentType.substr(0, contentType.find(';'))));
}

std::string NameFromURL(std::string_view address) {
  auto u = util::parse_url(address);
  if (!u) return "download";
  std::string candidate = util::url_last_path_element(*u);
  if (candidate.empty()) {
    for (const char* key : {"filename", "file", "name", "fn", "title"}) {
      auto v = util::url_query_value(*u, key);
      if (v && !v->empty()) {
        candidate = *v;
        break;
      }
    }
  }
  if (candidate.empty()) candidate = util::url_hostname(*u);
  return SanitizeFileName(candidate);
}

std::string PickFileName(std::string_view disposition, std::string_view finalURL,
                         std::string_view contentType) {
  std::string mime = cleanMime(contentType);
  std::string name = ParseContentDisposition(disposition);
  bool from_header = !name.empty();
  bool host_only = false;
  if (name.empty()) {
    if (auto u = util::parse_url(finalURL)) {
      std::string base = util::url_last_path_element(*u);
      std::string ext = util::to_lower(extOf(base));
      // Without an extension, or with a script's, the path may not name the file, so the query is
      // asked: for get.php?file=report.pdf sent as application/pdf the base becomes report.pdf. A
      // value without a dot, as in file=123, is passed over.
      if (base.empty() || ext.empty() || (scriptExts().count(ext) && mime != "text/html")) {
        for (const char* key : {"filename", "file", "name", "fn"}) {
          auto v = util::url_query_value(*u, key);
          if (v && v->find('.') != std::string::npos) {
            base = *v;
            break;
          }
        }
      }
      if (base.empty()) {
        name = util::url_hostname(*u);
        host_only = true;
      } else {
        name = base;
      }
    }
  }
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  // This must run before the cleaning: a/b.pdf becomes b.pdf here, whereas cleaned first it would
  // end up as a_b.pdf.
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  name = SanitizeFileName(name);
  std::string ext = util::to_lower(extOf(name));
  if (auto it = mimeExt().find(mime); it != mimeExt().end()) {
    const std::string& want = it->second;
    // The end of a host name is no file extension, so example.com sent as application/zip becomes
    // example.com.zip.
    if (ext.empty() || host_only) {
      // A script extension taken from the address gives way to that of the type: get.php sent as
      // application/zip becomes get.zip. A name from the header keeps its extension.
      name += want;
    } else if (!from_header && scriptExts().count(ext) && mime != "text/html" && ext != want) {
      name = name.substr(0, name.size() - ext.size()) + want;
    }
  }
  // The added extension can push the name past the length limit, hence the second cleaning.
  return SanitizeFileName(name);
}

std::pair<std::string, std::string> numberedParts(const std::string& name) {
  std::string stem = name, ext;
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && name.find_first_of("/\\", dot) == std::string::npos &&
      name.size() - dot <= 16) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  if (stem.size() >= 4 &&
      util::equal_fold(std::string_view(stem).substr(stem.size() - 4), ".tar")) {
    ext = stem.substr(stem.size() - 4) + ext;
    stem.resize(stem.size() - 4);
  }
  return {stem, ext};
}

std::string uniqueName(const std::string& name,
                       const std::function<bool(const std::string&)>& taken) {
  return uniqueName(name, taken, nullptr);
}

// Asks about the bare name first, then counts up from 1. An empty knownTaken, as the two-argument
// form passes, skips that test. After 99999 numbers a random token takes the place of the number,
// so the search is bounded.
std::string uniqueName(const std::string& name,
                       const std::function<bool(const std::string&)>& taken,
                       const std::function<bool(int)>& knownTaken) {
  if (!taken(name)) return name;
  auto [stem, ext] = numberedParts(name);
  for (int k = 1; k <= 99999; ++k) {
    if (knownTaken && knownTaken(k)) continue;
    std::string candidate = fmt::format("{} ({}){}", stem, k, ext);
    if (!taken(candidate)) return candidate;
  }
  return fmt::format("{} ({}){}", stem, util::randomToken(4), ext);
}

int64_t fileSize(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(util::to_path(path), ec);
  if (ec) return -1;
  return static_cast<int64_t>(n);
}

// The whole stem must match, without regard to case: Video.mp4 is generic, video1.mp4 is not.
bool looksGeneric(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = last.rfind('.');
  std::string stem = util::to_lower(dot == std::string_view::npos ? last : last.substr(0, dot));
  static const std::set<std::string> words = {
      "dl",     "get",    "file",     "index",    "media",      "video",
      "master", "stream", "download", "playlist", "attachment", "videoplayback"};
  return words.count(stem) > 0;
}

}  // namespace qlm::core

namespace qlm::core {

std::string videoBaseName(std::string_view title, std::string_view host) {
  // SanitizeFileName would turn a blank title into "download", so blanks are tested first and the
  // host names the video instead.
  if (!util::trim_unicode(title).empty()) return SanitizeFileName(title);
  return SanitizeFileName(std::string(host) + " video");
}

}  // namespace qlm::core
