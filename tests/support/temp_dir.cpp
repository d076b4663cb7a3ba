/*
 * Gives a test its own folder and its own environment variables, and undoes both afterwards.
 * TempDir makes and removes the folder; ScopedEnv saves a variable's old value before the first
 * change and writes it back on destruction; DataDirTest joins them by pointing the variables into
 * its folder. The file helpers convert text paths with util::to_path and work in binary, so line
 * endings pass unchanged.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/random.h"
#include "util/strings.h"

namespace qlm::testing {

namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
std::wstring wide(const std::string& s) { return util::to_path(s).wstring(); }
#endif

// Gives nullopt for an unset variable, which set_env() later turns back into a removal.
std::optional<std::string> get_env(const std::string& name) {
#if defined(_WIN32)
  const wchar_t* v = ::_wgetenv(wide(name).c_str());
  if (!v) return std::nullopt;
  return util::path_text(fs::path(v));
#else
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
#endif
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
#if defined(_WIN32)
  // An empty value removes the variable: Windows has no empty variables.
  ::_wputenv_s(wide(name).c_str(), value ? wide(*value).c_str() : L"");
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

}  // namespace

TempDir::TempDir() {
  // A new folder of our own: creation fails when the name is taken, so two tests never share one.
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = base / ("qlm-test-" + util::randomToken(6));
    // create_directory gives false when the folder already exists, so a taken name just leads to
    // another random one.
    if (fs::create_directory(p, ec)) {
      path_ = util::path_text(p.make_preferred());
      return;
    }
  }
  ADD_FAILURE() << "cannot make a temporary folder in " << util::path_text(base);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; give them back write access before removing.
  for (auto it = fs::recursive_directory_iterator(util::to_path(path_), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The rights are added before the iterator steps on, because that step is what opens this
    // folder to list it.
    if (it->is_directory(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(util::to_path(path_), ec);
}

void ScopedEnv::remember(const std::string& name) {
  // Only the first value seen is kept: after two calls of set() on one name, the destructor
  // restores what stood before both.
  if (saved_.count(name)) return;
  saved_[name] = get_env(name);
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  set_env(name, value);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  set_env(name, std::nullopt);
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) set_env(name, value);
}

// env_ is declared after tmp_, so the variables are restored before the folder is removed. The
// data() folder is not created here, only named.
DataDirTest::DataDirTest() {
  fs::create_directories(util::to_path(configHome()));
  fs::create_directories(util::to_path(downloads()));
  env_.set("HOME", home());
  env_.set("XDG_CONFIG_HOME", configHome());
  env_.unset("XDG_DOWNLOAD_DIR");
  env_.set("QLM_DATA_DIR", data());
}

std::string read_file(const std::string& path) {
  std::ifstream in(util::to_path(path), std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string read_file_if_any(const std::string& path) {
  std::ifstream in(util::to_path(path), std::ios::binary);
  std::ostringstream ss;
  if (in) ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& content) {
  fs::create_directories(util::to_path(path).parent_path());
  std::ofstream out(util::to_path(path), std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as existing.
  return fs::exists(fs::symlink_status(util::to_path(path), ec));
}

}  // namespace qlm::testing
