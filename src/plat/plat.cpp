// Parts of the platform contract that are the same on every system.
#include "plat/plat.h"

#include "util/encoding.h"

namespace qlm::plat {

// Implemented per system: the protected form of this system and its reader.
std::string protect_native(std::string_view secret);
std::optional<std::string> unprotect_native(std::string_view stored);

std::string Protect(std::string_view secret) {
  if (secret.empty()) return {};
  return protect_native(secret);
}

std::optional<std::string> Unprotect(std::string_view stored) {
  if (stored.empty()) return std::string();
  if (stored.starts_with("b64:")) {
    return util::base64_decode(stored.substr(4), util::B64::Std);
  }
  return unprotect_native(stored);
}

}  // namespace qlm::plat
