// Protection of stored secrets: the stored forms, the per-user key and its damage, and reading a
// secret back in another process.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plat/plat.h"
#include "support/plat_helpers.h"
#include "support/temp_dir.h"
#include "util/encoding.h"

namespace qlm::plat {
namespace {

namespace fs = std::filesystem;
using qlm::testing::DataDirTest;
using ::testing::StartsWith;

// The secret is printed as hex so that zero bytes and bytes outside ASCII survive the pipe. "none"
// cannot be taken for a secret, since "n" and "o" are no hex digits.
QLM_CHILD_MODE(unprotect) {
  auto s = Unprotect(std::getenv("QLM_TEST_STORED"));
  std::printf("%s", s ? util::hex_encode(*s).c_str() : "none");
  return 0;
}

QLM_CHILD_MODE(protect) {
  // A failed protection prints nothing, because Protect returns an empty string then.
  std::printf("%s", Protect(std::getenv("QLM_TEST_SECRET")).c_str());
  return 0;
}

class PlatSecret : public DataDirTest {
 protected:
  // The key lies in the config folder and not in the data folder, so a copy of the data folder
  // does not carry it along.
  std::string keyDir() const { return configHome() + "/quillmere-keyring"; }
  std::string keyFile() const { return keyDir() + "/secret.key"; }

  // Starts the test program in a child mode.
  Result<Process> child(const std::string& mode, const std::map<std::string, std::string>& vars) {
    Command cmd;
    cmd.program = qlm::testing::self_exe();
    cmd.env = qlm::testing::child_env(mode, vars);
    cmd.out = Stdio::pipe();
    return Process::start(cmd);
  }

  // Reads until the stream ends and only then waits. In the other order, a child with more output
  // than the pipe holds would block while this program waited for it.
  static std::string read_all(Process& p) {
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = p.read_out(buf, sizeof buf);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    (void)p.wait();
    return out;
  }
};

TEST_F(PlatSecret, StoredFormsReadBack) {
  struct Case {
    std::string stored;
    std::optional<std::string> want;
  };
  // The rows keep two results apart: an empty string is a secret that was read and is empty, while
  // nullopt means that the text could not be read. The prefix decides the form and its case
  // matters, so "B64:" is as unknown as plain text.
  const Case cases[] = {
      {"", std::string()},
      {"b64:aGVsbG8=", std::string("hello")},
      {"b64:", std::string()},
      {"b64:aGVsbG8", std::nullopt},  // missing padding
      {"b64:!!!!", std::nullopt},
      {"dpapi:", std::nullopt},
      {"dpapi:AQIDBA==", std::nullopt},  // another system's protection
      {"aesgcm:", std::nullopt},
      {"aesgcm:AAAA", std::nullopt},
      {"aesgcm:" + std::string(80, 'A'), std::nullopt},
      {"plain text", std::nullopt},
      {"B64:aGVsbG8=", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Unprotect(c.stored), c.want) << c.stored;
}

TEST_F(PlatSecret, RoundTripKeepsEveryByteAndNeverStoresTheSecret) {
  // An empty secret stays empty and gets no prefix.
  EXPECT_EQ(Protect(""), "");
  // The length 4 keeps the zero byte inside the third secret; the last one is far longer than any
  // block of the cipher.
  const std::string secrets[] = {"p", "pässwörd", std::string("a\0b\xff", 4),
                                 std::string(100000, 'x')};
  for (const auto& s : secrets) {
    std::string stored = Protect(s);
    ASSERT_THAT(stored, StartsWith("aesgcm:"));
    // Only secrets of at least eight bytes are searched for in the stored text. A single "p" could
    // stand there by chance, since the text is base64.
    if (s.size() >= 8) {
      EXPECT_EQ(stored.find(s.substr(0, 8)), std::string::npos);
    }
    EXPECT_NE(Protect(s), stored);  // a fresh nonce every time
    EXPECT_EQ(Unprotect(stored), s);
  }
  struct stat st {};
  ASSERT_EQ(::stat(keyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(keyDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(path("secret.key")));  // nothing in the data folder
}

TEST_F(PlatSecret, TamperedTextOrAnotherKeyFails) {
  std::string stored = Protect("secret");
  // The prefix "aesgcm:" has seven characters; what follows is base64.
  auto raw = util::base64_decode(stored.substr(7)).value();
  // One flipped bit in the first byte, at offset 12 or in the last byte has to be enough. The loop
  // alters a fresh copy each time, so every round tests one change alone.
  for (size_t i : {size_t{0}, size_t{12}, raw.size() - 1}) {
    std::string bad = raw;
    bad[i] = static_cast<char>(bad[i] ^ 1);
    EXPECT_EQ(Unprotect("aesgcm:" + util::base64_encode(bad)), std::nullopt) << i;
  }
  // This key has a proper length but other content. The failure also shows that the key comes from
  // the file on each call and not from a copy kept in memory.
  qlm::testing::write_file(keyFile(), std::string(32, 'k'));  // another user's key
  EXPECT_EQ(Unprotect(stored), std::nullopt);
}

TEST_F(PlatSecret, DamagedKeyIsMovedAsideAndANewOneMade) {
  std::string stored = Protect("old");
  qlm::testing::write_file(keyFile(), "short");
  EXPECT_EQ(Unprotect(stored), std::nullopt);
  EXPECT_EQ(fs::file_size(keyFile()), 5u);  // reading never replaces the key

  // Only protecting a new secret replaces the damaged key. Text stored under the lost key stays
  // unreadable.
  std::string fresh = Protect("new");
  ASSERT_THAT(fresh, StartsWith("aesgcm:"));
  EXPECT_EQ(Unprotect(fresh), "new");
  int aside = 0;
  for (const auto& e : fs::directory_iterator(keyDir())) {
    if (e.path().filename().string().starts_with("secret.key.damaged-")) {
      ++aside;
      // The damaged file keeps its content under the new name, and the count below makes sure that
      // it was moved once.
      EXPECT_EQ(qlm::testing::read_file(e.path().string()), "short");
    }
  }
  EXPECT_EQ(aside, 1);
}

TEST_F(PlatSecret, UnreadableKeyIsLeftAloneAndProtectionFails) {
  fs::create_directories(keyFile());  // a folder where the key should be: it cannot be read
  // A key that cannot be read may still be good, so it must not be treated like a damaged one:
  // nothing is moved and the call gives an empty string.
  EXPECT_EQ(Protect("secret"), "");
  EXPECT_TRUE(fs::is_directory(keyFile()));
}

TEST_F(PlatSecret, KeyFolderThatCannotBeMadeMeansNoProtection) {
  // Nobody, not even root, can create a folder in /proc, so this fails for every user who runs the
  // test.
  env_.set("XDG_CONFIG_HOME", "/proc/qlm-no-such-place");
  EXPECT_EQ(Protect("secret"), "");
}

TEST_F(PlatSecret, SecretProtectedHereIsReadBackByAnotherProcess) {
  std::string stored = Protect("pässwörd 1");
  auto p = child("unprotect", {{"QLM_TEST_STORED", stored}});
  ASSERT_TRUE(p) << p.error().msg;
  // The child has only the stored text and must find the key in the file this process made.
  EXPECT_EQ(read_all(*p), util::hex_encode("pässwörd 1"));
}

TEST_F(PlatSecret, ProcessesMakingTheKeyAtOnceAgreeOnIt) {
  // No key yet: every process makes one at the same moment, and all must end up with the same.
  std::vector<Process> children;
  for (int i = 0; i < 6; ++i) {
    auto p = child("protect", {{"QLM_TEST_SECRET", "s" + std::to_string(i)}});
    ASSERT_TRUE(p) << p.error().msg;
    children.push_back(std::move(*p));
  }
  for (int i = 0; i < 6; ++i) {
    std::string stored = read_all(children[i]);
    // This process reads with the key that is in the file now. A child that had used a key of its
    // own, since replaced by another's, would fail here.
    EXPECT_EQ(Unprotect(stored), "s" + std::to_string(i)) << stored;
  }
}

}  // namespace
}  // namespace qlm::plat
