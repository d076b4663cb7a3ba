// Batch patterns and address lists: the expansion of an address with numbered or lettered
// ranges in square brackets, and the distinct http, https and ftp addresses found in free text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace qlm::core {

// The addresses a pattern stands for, at most limit of them (below 1: 5000).
util::Result<std::vector<std::string>> ExpandBatch(std::string_view pattern, int64_t limit);
// The distinct addresses in the text, in order of appearance, at most limit (below 1: 5000).
std::vector<std::string> ParseURLList(std::string_view text, int64_t limit);
// The first address of the text, or empty.
std::string FirstURL(std::string_view text);

}  // namespace qlm::core
