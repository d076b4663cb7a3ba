// The system's secure random source: raw bytes, hexadecimal tokens and identifiers.
#pragma once

#include <string>

namespace qlm::util {

// n bytes from the secure random source. A failure of the source ends the program with
// "no secure random source: " and the failure's text.
std::string random_bytes(size_t n);

// n random bytes as 2n lower-case hexadecimal digits.
std::string randomToken(size_t n);

}  // namespace qlm::util
