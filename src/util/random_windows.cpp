// The secure random source of the Windows build: BCrypt's system-preferred generator, bound by
// name at first use (this build has no OpenSSL). The Linux build takes random.cpp instead.
#if defined(_WIN32)
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "util/encoding.h"
#include "util/random.h"

extern "C" {
__declspec(dllimport) void* LoadLibraryExW(const wchar_t* name, void* file, unsigned long flags);
__declspec(dllimport) void (*GetProcAddress(void* module, const char* name))();
}

namespace qlm::util {

namespace {

using GenRandom = long (*)(void* algorithm, unsigned char* buffer, unsigned long size,
                           unsigned long flags);
constexpr unsigned long kSearchSystem32 = 0x800;    // LOAD_LIBRARY_SEARCH_SYSTEM32
constexpr unsigned long kSystemPreferredRng = 0x2;  // BCRYPT_USE_SYSTEM_PREFERRED_RNG

GenRandom gen_random() {
  static GenRandom fn = [] {
    void* lib = LoadLibraryExW(L"bcrypt.dll", nullptr, kSearchSystem32);
    if (!lib) return GenRandom{};
    return reinterpret_cast<GenRandom>(GetProcAddress(lib, "BCryptGenRandom"));
  }();
  return fn;
}

}  // namespace

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  GenRandom fn = gen_random();
  long status = fn ? fn(nullptr, reinterpret_cast<unsigned char*>(out.data()),
                        static_cast<unsigned long>(n), kSystemPreferredRng)
                   : -1;
  if (status != 0) {
    // Nothing that needs a secret may go on with predictable bytes.
    std::fprintf(stderr, "no secure random source: BCryptGenRandom failed (0x%08lX)\n",
                 static_cast<unsigned long>(status));
    std::fflush(stderr);
    std::abort();
  }
  return out;
}

std::string randomToken(size_t n) { return hex_encode(random_bytes(n)); }

}  // namespace qlm::util
#endif
