// Checks, inside a Windows program, that the cross-built third-party libraries
// work: zlib, OpenSSL's EVP digests and ciphers, RE2, libzip and libcurl with
// its OpenSSL back end. Prints one line per check and exits non-zero if any
// failed.
//
// Usage: windeps_smoke ARCHIVE OUT_ARCHIVE [HTTPS_URL CA_FILE]
//   ARCHIVE holds "hello.txt" with the text below (made by the test with zip);
//   OUT_ARCHIVE is written and read back; HTTPS_URL is served with a
//   certificate that only CA_FILE vouches for.
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <re2/re2.h>
#include <zip.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Check = std::expected<std::string, std::string>;

// Both sides of the zip checks compare against this text. It is 46 bytes a line, 9200 in all, so
// reading it through a 4096-byte buffer takes more than one pass, and its repetition leaves
// deflate something to shrink. It is built before main runs and only read afterwards, so the check
// threads share it without a lock.
const std::string kHello = [] {
  std::string s;
  for (int i = 0; i < 200; ++i) {
    s += "Quillmere reads this line from a zip archive.\n";
  }
  return s;
}();

// Two lower-case digits a byte, high half first: 0xba gives 11 and 10, hence "ba". The expected
// digests below are compared as strings, so they must be lower case too.
std::string hex(const unsigned char* p, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Takes the digits in pairs: "2b7e" gives 0x2b, 0x7e. A lone last digit is dropped, and a pair
// that does not start with a hex digit makes std::stoi throw, so pass well-formed literals.
std::vector<unsigned char> unhex(std::string_view s) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Check checkZlib() {
  const char* nine = "123456789";
  // The 0 is the checksum's starting value; 0xCBF43926 is the published check value of CRC-32 for
  // these nine digits.
  auto crc = crc32(0L, reinterpret_cast<const Bytef*>(nine), 9);
  if (crc != 0xCBF43926UL) {
    return std::unexpected("crc32 of 123456789 is " + std::to_string(crc));
  }
  // packedLen goes into compress2 as the room available and comes out as the bytes used;
  // uncompress and the report below rely on the second meaning.
  uLongf packedLen = compressBound(kHello.size());
  std::vector<Bytef> packed(packedLen);
  if (compress2(packed.data(), &packedLen, reinterpret_cast<const Bytef*>(kHello.data()),
                kHello.size(), 9) != Z_OK) {
    return std::unexpected("compress2 failed");
  }
  std::string back(kHello.size(), '\0');
  uLongf backLen = back.size();
  // The buffer is exactly as long as the text, so longer output ends in an error, while shorter
  // output leaves zero bytes at the end and fails the comparison.
  if (uncompress(reinterpret_cast<Bytef*>(back.data()), &backLen, packed.data(), packedLen) !=
          Z_OK ||
      back != kHello) {
    return std::unexpected("uncompress did not give the text back");
  }
  return std::string("zlib ") + zlibVersion() + ": crc32 and a deflate round trip (" +
         std::to_string(kHello.size()) + " -> " + std::to_string(packedLen) + " bytes)";
}

Check checkOpenSSL() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int mdLen = 0;
  if (EVP_Digest("abc", 3, md.data(), &mdLen, EVP_sha256(), nullptr) != 1) {
    return std::unexpected("EVP_Digest failed");
  }
  if (hex(md.data(), mdLen) != "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") {
    return std::unexpected("SHA-256 of abc is " + hex(md.data(), mdLen));
  }

  // The first block of the AES-128-CBC example of NIST SP 800-38A (F.2.1).
  auto key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
  auto iv = unhex("000102030405060708090a0b0c0d0e0f");
  auto plain = unhex("6bc1bee22e409f96e93d7e117393172a");
  // One block of room beyond the input, as a cipher call may write more than it was given. With
  // padding off, 16 bytes in give 16 bytes out.
  std::vector<unsigned char> enc(plain.size() + 16);
  int n1 = 0, n2 = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Each call runs only if the one before it succeeded, a null context included. Padding is turned
  // off after the init call has set the cipher; left on, it would add a second block and the
  // result would no longer match the 16-byte example.
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) &&
            EVP_EncryptUpdate(ctx, enc.data(), &n1, plain.data(), static_cast<int>(plain.size())) &&
            EVP_EncryptFinal_ex(ctx, enc.data() + n1, &n2);
  // Taken before ok is reused for the way back. Only n1 + n2 bytes of enc are cipher text; the
  // rest of the vector is spare room.
  std::string cipherHex = ok ? hex(enc.data(), static_cast<size_t>(n1 + n2)) : "";
  std::vector<unsigned char> dec(enc.size() + 16);
  int d1 = 0, d2 = 0;
  // The same context is set up again for decryption, so the IV and the padding setting are given
  // anew.
  ok = ok && EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) &&
       EVP_CIPHER_CTX_set_padding(ctx, 0) &&
       EVP_DecryptUpdate(ctx, dec.data(), &d1, enc.data(), n1 + n2) &&
       EVP_DecryptFinal_ex(ctx, dec.data() + d1, &d2);
  // Freed ahead of the returns below so that none of them leaks it; a null context is accepted.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    return std::unexpected("an AES-128-CBC call failed");
  }
  if (cipherHex != "7649abac8119b246cee98e9b12e9197d") {
    return std::unexpected("AES-128-CBC gave " + cipherHex);
  }
  // Cuts off the spare room, since the vector comparison looks at the length as well as the bytes.
  dec.resize(static_cast<size_t>(d1 + d2));
  if (dec != plain) {
    return std::unexpected("AES-128-CBC did not decrypt to the plain text");
  }

  std::array<unsigned char, 32> a{}, b{};
  // Two draws of 32 bytes are equal by chance once in 2^256, so equality means the generator
  // repeats itself or left the zeroed arrays untouched.
  if (RAND_bytes(a.data(), a.size()) != 1 || RAND_bytes(b.data(), b.size()) != 1 || a == b) {
    return std::unexpected("RAND_bytes gave no fresh random bytes");
  }
  return std::string(OpenSSL_version(OPENSSL_VERSION)) +
         ": SHA-256, AES-128-CBC both ways, RAND_bytes";
}

Check checkRE2() {
  std::string word;
  int number = 0;
  // The digits are converted to an int by RE2 itself. \w does not match the hyphen, so there is
  // just one way to split the text.
  if (!RE2::FullMatch("chunk-42", R"((\w+)-(\d+))", &word, &number) || word != "chunk" ||
      number != 42) {
    return std::unexpected("RE2 missed chunk-42");
  }
  // The Unicode tables are the ones generated at build time from unicode-data.
  std::string first, second;
  if (!RE2::FullMatch("Tiếng Việt", R"((\p{L}+) (\p{L}+))", &first, &second) || first != "Tiếng" ||
      second != "Việt") {
    return std::unexpected("RE2 missed the letters of Tiếng Việt");
  }
  // Both strings are UTF-8, and folding Đ to đ needs more than the ASCII case rule.
  if (!RE2::FullMatch("ĐƯỜNG", "(?i)đường")) {
    return std::unexpected("RE2 did not fold the case of ĐƯỜNG");
  }
  // Quiet keeps RE2 from logging the error that is expected here; ok() still reports it.
  RE2 bad("(unclosed", RE2::Quiet);
  if (bad.ok()) {
    return std::unexpected("RE2 took a pattern with an unclosed group");
  }
  return std::string(
      "RE2: captures, Unicode letter classes and case folding, a bad pattern refused");
}

// Returns the whole entry, or a message saying which step failed. Both halves of the libzip check
// use it.
std::expected<std::string, std::string> readEntry(const std::string& path, const char* name) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!za) {
    // A failed open yields no archive to ask for a message, only the code in err, so a temporary
    // error object turns it into text. That text is copied into msg before the object is released.
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string msg = "cannot open " + path + ": " + zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return std::unexpected(msg);
  }
  std::string out;
  zip_file_t* zf = zip_fopen(za, name, 0);
  if (!zf) {
    // The message is built before the archive goes, because zip_strerror's text belongs to the
    // archive.
    std::string msg = std::string("no ") + name + " in " + path + ": " + zip_strerror(za);
    zip_discard(za);
    return std::unexpected(msg);
  }
  std::array<char, 4096> buf{};
  zip_int64_t n;
  // n outlives the loop: 0 means the end of the entry, a negative value a read error. It is looked
  // at only after both handles are closed.
  while ((n = zip_fread(zf, buf.data(), buf.size())) > 0) {
    out.append(buf.data(), static_cast<size_t>(n));
  }
  zip_fclose(zf);
  // Nothing was changed, so the archive is dropped without writing.
  zip_discard(za);
  if (n < 0) {
    return std::unexpected(std::string("reading ") + name + " failed");
  }
  return out;
}

Check checkLibzip(const std::string& archive, const std::string& outArchive) {
  auto got = readEntry(archive, "hello.txt");
  if (!got) {
    return std::unexpected(got.error());
  }
  if (*got != kHello) {
    return std::unexpected("hello.txt in " + archive + " does not hold the expected text");
  }

  int err = 0;
  // ZIP_TRUNCATE makes the archive start empty even if an earlier run left a file at this path.
  zip_t* za = zip_open(outArchive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) {
    return std::unexpected("cannot create " + outArchive);
  }
  // The last argument, 0, leaves the buffer with the caller. libzip reads it as late as zip_close,
  // so it must live until then, which the global kHello does.
  zip_source_t* src = zip_source_buffer(za, kHello.data(), kHello.size(), 0);
  zip_int64_t idx = src ? zip_file_add(za, "again.txt", src, ZIP_FL_ENC_UTF_8) : -1;
  // The archive owns the source only once zip_file_add succeeds, so on failure it is freed here. A
  // null source also arrives here, through the -1, and freeing null does nothing.
  if (idx < 0) {
    zip_source_free(src);
    zip_discard(za);
    return std::unexpected("cannot add a file to " + outArchive);
  }
  zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 9);
  // The compressing and writing happen here. Success also frees the archive; failure leaves it
  // open, so it has to be discarded.
  if (zip_close(za) != 0) {
    std::string msg = "cannot write " + outArchive + ": " + zip_strerror(za);
    zip_discard(za);
    return std::unexpected(msg);
  }
  auto again = readEntry(outArchive, "again.txt");
  if (!again || *again != kHello) {
    return std::unexpected("the archive written by libzip did not read back");
  }
  return std::string("libzip ") + zip_libzip_version() +
         ": read an archive made by zip, wrote and read back a deflated one";
}

// libcurl may call this many times for one body, hence the append. Returning any other number than
// the bytes offered would make it abort the transfer.
size_t collect(char* p, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  return size * n;
}

// One GET of url; the code of the transfer and, when it ran, the HTTP status.
std::pair<CURLcode, long> fetch(const std::string& url, const char* caFile, std::string& body) {
  CURL* h = curl_easy_init();
  if (!h) {
    return {CURLE_FAILED_INIT, 0};
  }
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // curl_easy_setopt is variadic and reads this option as a long, so the cast and the L suffixes
  // below matter.
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  if (caFile) {
    curl_easy_setopt(h, CURLOPT_CAINFO, caFile);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  // With these limits a silent server costs at most 20 seconds a transfer instead of hanging the
  // program at the join in main.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  // Transfers run on a thread other than main's, where libcurl's signal-based timeouts are not
  // usable.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  // Read before the handle is freed; it stays 0 if no response came.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  return {rc, status};
}

Check checkCurl(const char* url, const char* caFile) {
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  std::string ssl = v->ssl_version ? v->ssl_version : "";
  if (ssl.find("OpenSSL") == std::string::npos) {
    return std::unexpected("curl's TLS back end is \"" + ssl + "\", not OpenSSL");
  }
  std::string protocols;
  bool http = false, https = false;
  for (const char* const* p = v->protocols; *p; ++p) {
    protocols += std::string(protocols.empty() ? "" : " ") + *p;
    http = http || std::strcmp(*p, "http") == 0;
    https = https || std::strcmp(*p, "https") == 0;
  }
  if (!http || !https) {
    return std::unexpected("curl's protocols are " + protocols);
  }
  if (!(v->features & CURL_VERSION_SSL) || !(v->features & CURL_VERSION_LIBZ)) {
    return std::unexpected("curl lacks TLS or zlib");
  }
  // A fresh handle, with no CA option set, shows the library's own defaults.
  CURL* h = curl_easy_init();
  CURLcode native =
      h ? curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA))
        : CURLE_FAILED_INIT;
  // The build machine's CA paths must not be baked into the Windows library.
  char* caInfo = nullptr;
  char* caPath = nullptr;
  if (h) {
    curl_easy_getinfo(h, CURLINFO_CAINFO, &caInfo);
    curl_easy_getinfo(h, CURLINFO_CAPATH, &caPath);
  }
  // The file path is reported if there is one, otherwise the directory path; with neither the
  // string is empty. It is copied before the handle is freed.
  std::string builtInCA = caInfo ? caInfo : (caPath ? caPath : "");
  curl_easy_cleanup(h);
  // Also covers a handle that could not be made, as native is then CURLE_FAILED_INIT.
  if (native != CURLE_OK) {
    return std::unexpected(std::string("CURLSSLOPT_NATIVE_CA refused: ") +
                           curl_easy_strerror(native));
  }
  if (!builtInCA.empty()) {
    return std::unexpected("curl carries a built-in CA path: " + builtInCA);
  }
  std::string result = std::string("curl ") + v->version + " with " + ssl + ", protocols " +
                       protocols + ", no built-in CA path, the Windows certificate store accepted";
  // Without a URL the check ends with what the library says of itself, and no connection is made.
  if (!url) {
    return result;
  }

  std::string body;
  auto [rc, status] = fetch(url, caFile, body);
  // Both are needed: an HTTP error such as 404 still counts as CURLE_OK for the transfer.
  if (rc != CURLE_OK || status != 200) {
    return std::unexpected(std::string("GET ") + url + " with its CA: " + curl_easy_strerror(rc) +
                           ", status " + std::to_string(status));
  }
  // Without the CA file nothing vouches for the test certificate: the
  // transfer must fail on verification, never quietly go through.
  body.clear();
  auto [rc2, status2] = fetch(url, nullptr, body);
  // Asks for this one code, so that a refused connection or a timeout is not taken for a rejected
  // certificate.
  if (rc2 != CURLE_PEER_FAILED_VERIFICATION) {
    return std::unexpected(std::string("GET ") + url + " without its CA ended with \"" +
                           curl_easy_strerror(rc2) + "\", not a verification failure");
  }
  (void)status2;
  return result + "; HTTPS from 127.0.0.1 verified, an unknown certificate refused";
}

}  // namespace

int main(int argc, char** argv) {
  // The URL and its CA file come as a pair: two or four arguments are accepted, three are not.
  // Exit code 2 marks wrong usage, 1 a failure.
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: windeps_smoke ARCHIVE OUT_ARCHIVE [HTTPS_URL CA_FILE]\n");
    return 2;
  }
  // Done before the threads start, as libcurl's global set-up belongs ahead of any other use of
  // it; the matching clean-up waits until they have ended.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fprintf(stderr, "FAIL: curl_global_init\n");
    return 1;
  }
  std::string archive = argv[1], outArchive = argv[2];
  const char* url = argc == 5 ? argv[3] : nullptr;
  const char* caFile = argc == 5 ? argv[4] : nullptr;

  std::vector<std::pair<const char*, std::function<Check()>>> checks = {
      {"zlib", checkZlib},
      {"openssl", checkOpenSSL},
      {"re2", checkRE2},
      {"libzip", [&] { return checkLibzip(archive, outArchive); }},
      {"curl", [&] { return checkCurl(url, caFile); }},
  };
  // Each check runs on its own thread: the posix thread model of the
  // toolchain, linked in statically, is checked too.
  std::vector<Check> results(checks.size());
  {
    // The inner block matters: each jthread joins when the vector is destroyed at its end, so the
    // results are complete before they are read.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < checks.size(); ++i) {
      // i is copied because the loop moves on while the thread runs. Each thread writes only its
      // own element of a vector already at full size, so no lock is needed. An exception that
      // escapes a check would end the whole program.
      threads.emplace_back([&, i] { results[i] = checks[i].second(); });
    }
  }
  int failed = 0;
  for (size_t i = 0; i < checks.size(); ++i) {
    // Printed from one thread and in the order of the table, whichever check finished first.
    if (results[i]) {
      std::printf("ok   %-8s %s\n", checks[i].first, results[i]->c_str());
    } else {
      std::printf("FAIL %-8s %s\n", checks[i].first, results[i].error().c_str());
      ++failed;
    }
  }
  curl_global_cleanup();
  if (failed == 0) {
    std::printf("all %d checks hold\n", static_cast<int>(checks.size()));
  } else {
    std::printf("%d of %d checks failed\n", failed, static_cast<int>(checks.size()));
  }
  return failed == 0 ? 0 : 1;
}
