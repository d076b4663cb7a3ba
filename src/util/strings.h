// Small text helpers shared across modules.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qlm::util {

// Without leading and trailing white space (blank, tab, CR, LF, VT, FF).
std::string_view trim_view(std::string_view s);
inline std::string trim(std::string_view s) { return std::string(trim_view(s)); }
// ASCII letters lower-cased; other bytes unchanged.
std::string to_lower(std::string_view s);
bool equal_fold(std::string_view a, std::string_view b);

// Unicode simple case folding (to lower case) for the scripts file names commonly use:
// Latin with its extensions (Vietnamese included), Greek and Cyrillic. Other text unchanged.
std::string fold_case(std::string_view s);

// Unicode white space: tab, LF, VT, FF, CR, space, U+0085, U+00A0, the space separators and
// the line and paragraph separators.
bool is_unicode_space(char32_t cp);
// Without leading and trailing Unicode white space.
std::string trim_unicode(std::string_view s);

// Paths in the program are UTF-8 text. A std::filesystem::path made from char text would be read
// in the system's code page on Windows, so every path goes through these two: UTF-8 in, UTF-8 out.
std::filesystem::path to_path(std::string_view utf8);
std::string path_text(const std::filesystem::path& p);

// The folder and the name joined with the system's separator (none added after a trailing one).
std::string join_path(const std::string& dir, const std::string& name);

// The shortest lexical form of a path: repeated separators, "." and resolvable ".." parts
// removed, no trailing separator; "." for an empty path.
std::string clean_path(std::string_view p);

}  // namespace qlm::util
