// Protection of stored secrets on Linux: AES-256-GCM under a random key of this user, kept
// owner-only in the user's configuration folder, outside the data folder, so that a copied data
// folder does not carry what it needs to read its passwords.
//
// Stored form: "aesgcm:" + standard Base64 of nonce (12 bytes) || ciphertext || tag (16 bytes).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <openssl/evp.h>

#include "plat/plat.h"
#include "plat/plat_internal.h"
#include "plat/plat_linux.h"
#include "util/encoding.h"
#include "util/random.h"

namespace qlm::plat {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "aesgcm:";
constexpr std::string_view kAad = "quillmere secret v1";
constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;

// Serialises the creation of the key between threads; the keyring lock and link() do it between
// processes.
std::mutex key_mu;

std::string key_path() {
  std::string c = ConfigHome();
  if (c.empty()) return {};
  return (fs::path(c) / "quillmere-keyring" / "secret.key").string();
}

// The key file's content, or the errno of a failed read. Reading stops past 4096 bytes: such a
// file is no key of this program anyway.
struct KeyRead {
  std::optional<std::string> data;
  int err = 0;
};

KeyRead read_key(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {std::nullopt, errno};
  std::string out;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return {std::nullopt, e};
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > 4096) break;
  }
  ::close(fd);
  return {std::move(out), 0};
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Creates the key file without ever replacing one that another process made at the same time:
// the new key is written to a private temporary file and linked into place, which fails when
// the name already exists.
std::optional<std::string> create_key(const std::string& path) {
  std::string tmp = path + ".new-" + util::randomToken(6);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  std::string key = util::random_bytes(kKeyLen);
  bool ok = write_all(fd, key) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(tmp.c_str());
    return std::nullopt;
  }
  int rc = ::link(tmp.c_str(), path.c_str());
  int err = errno;
  ::unlink(tmp.c_str());
  if (rc == 0) return key;
  if (err == EEXIST) {
    auto other = read_key(path);
    if (other.data && other.data->size() == kKeyLen) return other.data;
  }
  return std::nullopt;
}

// Holds the keyring folder's lock file while a key is replaced, so that a process that found the
// key damaged never moves aside the good key another process has just made.
class KeyringLock {
 public:
  explicit KeyringLock(const fs::path& dir) {
    fd_ = ::open((dir / "secret.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    int rc;
    do {
      rc = ::flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~KeyringLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  KeyringLock(const KeyringLock&) = delete;
  KeyringLock& operator=(const KeyringLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The key of this user; created on first need when `create` is set. A damaged key file (of the
// wrong length) is moved aside, never overwritten, before a new key is made, so that what it held
// can still be looked at. A key file that exists but cannot be read is left alone and protection
// fails: making a new key would make every stored secret unreadable for good.
std::optional<std::string> load_key(bool create) {
  std::string path = key_path();
  if (path.empty()) return std::nullopt;
  std::lock_guard lock(key_mu);
  auto key = read_key(path);
  if (key.data && key.data->size() == kKeyLen) return key.data;
  if (!create) return std::nullopt;
  if (!key.data && key.err != ENOENT) return std::nullopt;

  fs::path dir = fs::path(path).parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::nullopt;
  ::chmod(dir.c_str(), 0700);
  KeyringLock keyring(dir);
  if (!keyring.held()) return std::nullopt;
  key = read_key(path);  // another process may have settled it meanwhile
  if (key.data && key.data->size() == kKeyLen) return key.data;
  if (key.data) {
    std::string aside =
        path + ".damaged-" + std::to_string(std::time(nullptr)) + "-" + util::randomToken(3);
    if (::rename(path.c_str(), aside.c_str()) != 0) return std::nullopt;
  } else if (key.err != ENOENT) {
    return std::nullopt;
  }
  return create_key(path);
}

struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string protect_native(std::string_view secret) {
  auto key = load_key(true);
  if (!key) return {};
  std::string nonce = util::random_bytes(kNonceLen);
  std::string out(secret.size() + kTagLen, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  CipherCtx c;
  int len = 0;
  int total = 0;
  if (!c.p || EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.p, nullptr, nullptr, u8(*key), u8(nonce)) != 1 ||
      EVP_EncryptUpdate(c.p, nullptr, &len, u8(kAad), static_cast<int>(kAad.size())) != 1 ||
      EVP_EncryptUpdate(c.p, o, &len, u8(secret), static_cast<int>(secret.size())) != 1) {
    return {};
  }
  total = len;
  if (EVP_EncryptFinal_ex(c.p, o + total, &len) != 1) return {};
  total += len;
  if (EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, kTagLen, o + total) != 1) return {};
  out.resize(static_cast<size_t>(total) + kTagLen);
  return std::string(kPrefix) + util::base64_encode(nonce + out, util::B64::Std);
}

std::optional<std::string> unprotect_native(std::string_view stored) {
  if (!stored.starts_with(kPrefix)) return std::nullopt;  // "dpapi:" and foreign forms
  auto raw = util::base64_decode(stored.substr(kPrefix.size()), util::B64::Std);
  if (!raw || raw->size() < kNonceLen + kTagLen) return std::nullopt;
  auto key = load_key(false);
  if (!key) return std::nullopt;
  std::string_view all = *raw;
  std::string_view nonce = all.substr(0, kNonceLen);
  std::string_view body = all.substr(kNonceLen, all.size() - kNonceLen - kTagLen);
  std::string tag(all.substr(all.size() - kTagLen));
  std::string out(body.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  CipherCtx c;
  int len = 0;
  int total = 0;
  if (!c.p || EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.p, nullptr, nullptr, u8(*key), u8(nonce)) != 1 ||
      EVP_DecryptUpdate(c.p, nullptr, &len, u8(kAad), static_cast<int>(kAad.size())) != 1 ||
      EVP_DecryptUpdate(c.p, o, &len, u8(body), static_cast<int>(body.size())) != 1) {
    return std::nullopt;
  }
  total = len;
  if (EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1) {
    return std::nullopt;
  }
  if (EVP_DecryptFinal_ex(c.p, o + total, &len) != 1) return std::nullopt;  // tag mismatch
  total += len;
  out.resize(static_cast<size_t>(total));
  return out;
}

}  // namespace qlm::plat
