#include "util/encoding.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace qlm::util {

namespace {

constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool is_url(B64 f) { return f == B64::Url || f == B64::RawUrl; }
bool is_padded(B64 f) { return f == B64::Std || f == B64::Url; }

}  // namespace

std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::string base64_encode(std::string_view bytes, B64 form) {
  const char* alpha = is_url(form) ? kUrlAlphabet : kStdAlphabet;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out.push_back(alpha[v >> 18 & 63]);
    out.push_back(alpha[v >> 12 & 63]);
    out.push_back(alpha[v >> 6 & 63]);
    out.push_back(alpha[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    out.push_back(alpha[v >> 18 & 63]);
    out.push_back(alpha[v >> 12 & 63]);
    if (is_padded(form)) out.append("==");
  } else if (rest == 2) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out.push_back(alpha[v >> 18 & 63]);
    out.push_back(alpha[v >> 12 & 63]);
    out.push_back(alpha[v >> 6 & 63]);
    if (is_padded(form)) out.push_back('=');
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, B64 form) {
  std::array<int8_t, 256> table;
  table.fill(-1);
  const char* alpha = is_url(form) ? kUrlAlphabet : kStdAlphabet;
  for (int k = 0; k < 64; ++k) table[static_cast<unsigned char>(alpha[k])] = static_cast<int8_t>(k);

  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  size_t pad = 0;
  if (is_padded(form)) {
    if (clean.size() % 4 != 0) return std::nullopt;
    while (pad < 2 && clean.size() > pad && clean[clean.size() - 1 - pad] == '=') ++pad;
  } else if (clean.size() % 4 == 1) {
    return std::nullopt;
  }
  size_t n = clean.size() - pad;
  std::string out;
  out.reserve(n * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t k = 0; k < n; ++k) {
    int v = table[static_cast<unsigned char>(clean[k])];
    if (v < 0) return std::nullopt;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xff));
    }
  }
  // The unused low bits of the last symbol must be zero, as a strict decoder requires.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  if (is_padded(form) && pad > 0 && n % 4 + pad != 4) return std::nullopt;
  return out;
}

Rune decode_rune(std::string_view s) {
  if (s.empty()) return {0, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {0, 0};
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {0, 0};
    char32_t cp = (c0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
    return {cp, 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {0, 0};
    char32_t cp = (c0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    if (cp < 0x10000 || cp > 0x10FFFF) return {0, 0};
    return {cp, 4};
  }
  return {0, 0};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto r = decode_rune(text.substr(i));
    if (r.len == 0) return false;
    i += static_cast<size_t>(r.len);
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  if (valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  size_t i = 0;
  while (i < text.size()) {
    auto r = decode_rune(text.substr(i));
    if (r.len == 0) {
      append_utf8(out, 0xFFFD);
      ++i;
    } else {
      out.append(text.substr(i, static_cast<size_t>(r.len)));
      i += static_cast<size_t>(r.len);
    }
  }
  return out;
}

namespace {

// Printable in the sense of messages: letters, marks, numbers, punctuation, symbols and the
// ASCII space. A coarse test is enough here: control and format ranges are escaped.
bool printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD) return false;                    // soft hyphen
  if (cp >= 0x200B && cp <= 0x200F) return false;  // zero-width and marks
  if (cp >= 0x2028 && cp <= 0x202E) return false;  // separators and embeddings
  if (cp >= 0x2060 && cp <= 0x206F) return false;  // invisible operators
  if (cp == 0xFEFF) return false;                  // byte order mark
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;  // interlinear annotations
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  if ((cp & 0xFFFE) == 0xFFFE) return false;       // non-characters
  if (cp >= 0xF0000) return false;                 // supplementary private use
  return true;
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    auto r = decode_rune(text.substr(i));
    if (r.len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    char32_t cp = r.cp;
    i += static_cast<size_t>(r.len);
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (printable(cp)) {
      append_utf8(out, cp);
    } else if (cp < 0x20 || cp == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else if (cp < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace qlm::util

namespace qlm::util {

std::string latin1_to_utf8(std::string_view text) {
  if (valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() * 2);
  for (unsigned char c : text) append_utf8(out, c);
  return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

namespace {

bool fold_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string> q_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if ((c < ' ' || c > '~') && c != '\n' && c != '\r' && c != '\t') {
      return std::nullopt;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool only_blanks(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> decode_rfc2047(std::string_view header) {
  std::string out;
  bool between_words = false;
  for (;;) {
    size_t start = header.find("=?");
    if (start == std::string_view::npos) break;
    size_t cur = start + 2;
    size_t i = header.find('?', cur);
    if (i == std::string_view::npos) break;
    std::string_view charset = header.substr(cur, i - cur);
    cur = i + 1;
    if (header.size() < cur + 4) break;  // room for "Q??="
    char encoding = header[cur];
    ++cur;
    if (header[cur] != '?') break;
    ++cur;
    size_t j = header.find("?=", cur);
    if (j == std::string_view::npos) break;
    std::string_view text = header.substr(cur, j - cur);
    size_t end = j + 2;

    std::optional<std::string> content;
    if (encoding == 'B' || encoding == 'b') {
      content = base64_decode(text, B64::Std);
    } else if (encoding == 'Q' || encoding == 'q') {
      content = q_decode(text);
    }
    if (!content) {
      // Not an encoded word after all: keep its opening and look further.
      between_words = false;
      out.append(header.substr(0, start + 2));
      header.remove_prefix(start + 2);
      continue;
    }
    if (start > 0 && (!between_words || !only_blanks(header.substr(0, start)))) {
      out.append(header.substr(0, start));
    }
    if (fold_eq(charset, "utf-8")) {
      out.append(*content);
    } else if (fold_eq(charset, "iso-8859-1")) {
      for (unsigned char c : *content) append_utf8(out, c);
    } else if (fold_eq(charset, "us-ascii")) {
      for (unsigned char c : *content) {
        if (c >= 0x80) {
          append_utf8(out, 0xFFFD);
        } else {
          out.push_back(static_cast<char>(c));
        }
      }
    } else {
      return std::nullopt;
    }
    header.remove_prefix(end);
    between_words = true;
  }
  out.append(header);
  return out;
}

}  // namespace qlm::util
