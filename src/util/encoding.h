// Text encodings of the program: hexadecimal, Base64 (standard and URL-safe, padded and
// unpadded), Go-style quoting for messages, and UTF-8 validity.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qlm::util {

// Lower-case hexadecimal of the bytes.
std::string hex_encode(std::string_view bytes);
// Bytes of a hexadecimal text (either case); nothing when the text is not an even run of digits.
std::optional<std::string> hex_decode(std::string_view text);

enum class B64 {
  Std,     // + and /, padded with =
  RawStd,  // + and /, no padding
  Url,     // - and _, padded with =
  RawUrl,  // - and _, no padding
};

std::string base64_encode(std::string_view bytes, B64 form = B64::Std);
// Strict decoding: the alphabet and padding of the form; line breaks (CR, LF) are skipped.
// Nothing when the text is not valid in that form.
std::optional<std::string> base64_decode(std::string_view text, B64 form = B64::Std);

// Call it qualified (util::quoted): with a std::string argument, std::quoted would win by ADL.
// The text in double quotes with special characters escaped, as messages quote names and
// addresses: \" \\ \a \b \f \n \r \t \v, other control characters and invalid UTF-8 as \xNN,
// DEL and non-printing code points as \u or \U escapes; printable UTF-8 stays as it is.
std::string quoted(std::string_view text);

// True when the text is valid UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool valid_utf8(std::string_view text);
// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// Decodes one UTF-8 code point at the start of the text; gives the code point and its length,
// or length 0 for an invalid sequence.
struct Rune {
  char32_t cp;
  int len;
};
Rune decode_rune(std::string_view text);
void append_utf8(std::string& out, char32_t cp);

// Valid UTF-8 unchanged; anything else read as ISO-8859-1, one character per byte.
std::string latin1_to_utf8(std::string_view text);

// RFC 3986 percent-decoding: "%" must be followed by two hex digits; "+" stays "+".
std::optional<std::string> percent_decode(std::string_view text);

// RFC 2047 encoded words ("=?charset?B|Q?text?=") in UTF-8, ISO-8859-1 and US-ASCII decoded
// to UTF-8; blanks between two encoded words are dropped. Nothing for an unknown character set.
std::optional<std::string> decode_rfc2047(std::string_view text);

}  // namespace qlm::util
