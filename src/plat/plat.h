// The platform contract: every call the program makes into the operating system goes through
// these operations, so that the download manager, the engines, the control server and the shell
// stay free of system calls. plat_linux.cpp and plat_windows.cpp implement it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace qlm::plat {

using util::Result;

// ---- Files -------------------------------------------------------------------------------------
// Errors carry the system cause (Error::sys as a generic error code, so that missing() and
// no_space() work on every system) and read "<op> <path>: <system message>".

enum class OpenMode {
  Read,            // existing file, reading
  WriteTruncate,   // create or empty, writing
  WriteExclusive,  // create, failing when the file exists, writing
  ReadWrite,       // create when missing, reading and writing, keep the content
};

class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();  // closes without reporting

  // perm applies when the file is created, and is also set on an existing file that is
  // opened for writing, so that a stale file never keeps wider access than asked for.
  static Result<File> open(const std::string& path, OpenMode mode, unsigned perm = 0644);

  // Reads up to n bytes; 0 at the end of the file.
  Result<size_t> read(char* buf, size_t n);
  Result<> write_all(std::string_view data);
  Result<> sync();
  Result<> close();
  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// Creates the folder and its parents with the given mode (for the folders it creates).
Result<> MakeDirs(const std::string& path, unsigned perm);
// Renames, replacing a file already at the target.
Result<> RenameFile(const std::string& from, const std::string& to);
// Removes a file or an empty folder.
Result<> RemoveFile(const std::string& path);
// The whole content of a file.
Result<std::string> ReadFile(const std::string& path);
// True when something exists at the path (file, folder or other).
bool PathExists(const std::string& path);
// Makes a written folder entry durable (after renames inside it); errors are not reported.
void SyncDir(const std::string& dir);

// ---- Folders -------------------------------------------------------------------------------

// The data folder to use: QLM_DATA_DIR (trimmed) when set, else a "data" folder beside the
// executable when it exists, else DefaultDataDir(). Never empty; not created here.
std::string DataDir();

// The per-user data folder, whatever QLM_DATA_DIR says: the user's configuration folder joined
// with "Quillmere", else the home folder's ".config/Quillmere", else "Quillmere" in the current
// folder.
std::string DefaultDataDir();

// The user's Downloads folder; never empty.
std::string DownloadsDir();

// The path of the running executable; empty when it cannot be found.
std::string ExecutablePath();

// Sets a variable of the program's environment, inherited by child processes.
void SetEnv(const std::string& name, const std::string& value);

// ---- Protected secrets -----------------------------------------------------------------------

// The stored form of a secret: empty for an empty secret, and empty when protection fails, so
// that nothing is stored for that secret.
std::string Protect(std::string_view secret);

// The secret back from any stored form: empty text gives the empty secret; "b64:" the Base64
// of the secret itself; this system's own protected form. Nothing when the text cannot be read
// back (another user's or machine's protection, a damaged text, an unknown form).
std::optional<std::string> Unprotect(std::string_view stored);

}  // namespace qlm::plat
