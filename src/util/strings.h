// Small text helpers shared across modules.
#pragma once

#include <string>
#include <string_view>

namespace qlm::util {

// Without leading and trailing white space (blank, tab, CR, LF, VT, FF).
std::string_view trim_view(std::string_view s);
inline std::string trim(std::string_view s) { return std::string(trim_view(s)); }
// ASCII letters lower-cased; other bytes unchanged.
std::string to_lower(std::string_view s);
bool equal_fold(std::string_view a, std::string_view b);

}  // namespace qlm::util
