// Temporary folders for tests: a fresh folder per test, removed afterwards, and a fixture that
// points HOME, XDG_CONFIG_HOME and QLM_DATA_DIR into it so that no test touches the real user's
// folders or keys.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace qlm::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The name inside the folder, joined with the system's separator.
  std::string file(const std::string& name) const {
#if defined(_WIN32)
    return path_ + "\\" + name;
#else
    return path_ + "/" + name;
#endif
  }

 private:
  std::string path_;
};

// Sets environment variables for the life of the object and restores them afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// A test whose HOME, XDG_CONFIG_HOME, XDG_DOWNLOAD_DIR and QLM_DATA_DIR are temporary:
// home() holds .config, downloads() is the Downloads folder and data() the data folder.
class DataDirTest : public ::testing::Test {
 protected:
  DataDirTest();
  std::string home() const { return tmp_.file("home"); }
  std::string configHome() const { return tmp_.file("home/.config"); }
  std::string downloads() const { return tmp_.file("home/Downloads"); }
  std::string data() const { return tmp_.file("data"); }
  std::string path(const std::string& name) const { return data() + "/" + name; }

  TempDir tmp_;
  ScopedEnv env_;
};

// Whole-file helpers that fail the test with a message instead of throwing.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);
// The file's bytes, or nothing when it cannot be read (a log not written yet, a process gone).
std::string read_file_if_any(const std::string& path);

}  // namespace qlm::testing
