/*
 * Draws bytes from OpenSSL's generator and aborts the process on failure, so callers need no error
 * path.
 */
#include "util/random.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "util/encoding.h"

namespace qlm::util {

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    std::fprintf(stderr, "no secure random source: %s\n", buf);
    // Flushed by hand because abort() need not flush open streams.
    std::fflush(stderr);
    std::abort();
  }
  return out;
}

std::string randomToken(size_t n) { return hex_encode(random_bytes(n)); }

}  // namespace qlm::util
