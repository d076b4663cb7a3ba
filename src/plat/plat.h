// The platform contract: every call the program makes into the operating system goes through
// these operations, so that the download manager, the engines, the control server and the shell
// stay free of system calls. It owns the data and Downloads folders, files and part files, free
// space, drive roots, shell open and reveal, child processes and process-tree kill, start with the
// system, the system proxy, protected secrets, the clipboard, system shutdown, the interface
// language, message boxes, the single-instance lock and another installed copy, browsers and app
// windows, the folder picker and the tray icon. plat_linux.cpp and plat_windows.cpp implement it;
// nothing here names a type of one system.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/json/fwd.hpp>

#include "util/context.h"
#include "util/error.h"

namespace qlm::plat {

using util::Result;

// ---- Error values ------------------------------------------------------------------------------
// Callers compare an error against these by its cause: err.sys == plat::Errc::NoFolder. The cause
// survives util::wrap, so a wrapped error still compares equal.

enum class Errc {
  NoFolder = 1,    // "no folder was chosen": the user cancelled, or the request was cancelled
  NoFolderDialog,  // "this system has no folder dialog that QLM can use"
  NoTray,          // "system tray is not available on this platform"
};

const std::error_category& error_category();
std::error_code make_error_code(Errc e);

util::Error ErrNoFolder();
util::Error ErrNoFolderDialog();
util::Error ErrNoTray();

}  // namespace qlm::plat

template <>
struct std::is_error_code_enum<qlm::plat::Errc> : std::true_type {};

namespace qlm::plat {

// ---- Files -------------------------------------------------------------------------------------
// Errors carry the system cause (Error::sys as a generic error code, so that missing() and
// no_space() work on every system) and read "<op> <path>: <system message>".

enum class OpenMode {
  Read,               // existing file, reading
  WriteTruncate,      // create or empty, writing
  WriteExclusive,     // create, failing when the file exists, writing
  ReadWrite,          // create when missing, reading and writing, keep the content
  ReadWriteTruncate,  // create or empty, reading and writing (a part file at its first run)
  Append,             // create when missing, writing at the end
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

  // Reads up to n bytes at the current position; 0 at the end of the file.
  Result<size_t> read(char* buf, size_t n);
  Result<> write_all(std::string_view data);
  // Positioned reads and writes leave the current position alone, so that several threads can
  // use one file at different offsets.
  Result<size_t> read_at(int64_t offset, char* buf, size_t n);
  Result<> write_all_at(int64_t offset, std::string_view data);
  // Sets the file's length; growing leaves a hole that takes no disk space where the volume
  // allows it.
  Result<> set_length(int64_t length);
  // The file's current length.
  Result<int64_t> size();
  Result<> sync();
  Result<> close();
  bool is_open() const { return handle_ != -1; }
  const std::string& path() const { return path_; }

 private:
  friend Result<> PrepareSparse(File& file);
  std::intptr_t handle_ = -1;  // the system's handle of the open file; -1 when closed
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

// Bytes available to this user on the volume that holds the path.
Result<int64_t> FreeSpace(const std::string& path);

// Marks an open file sparse, so that ranges never written take no disk space; set its length
// afterwards. Callers ignore a failure.
Result<> PrepareSparse(File& file);

// The roots of the file system that exist, at least one ("C:\" and the like, or "/").
std::vector<std::string> Drives();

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

// The user's home folder; empty when it cannot be found.
std::string HomeDir();

// The path of the running executable; empty when it cannot be found.
std::string ExecutablePath();

// The ID of the running process.
int64_t ProcessID();

// Sets a variable of the program's environment, inherited by child processes.
void SetEnv(const std::string& name, const std::string& value);

// The program's environment as NAME=value entries, the form Command::env takes.
std::vector<std::string> Environ();

// The separator of the entries of the program search path (PATH).
char PathListSeparator();

// The absolute path of a program found on the program search path, or the name itself when it
// holds a folder separator and names an executable file; empty when there is none.
std::string LookPath(const std::string& name);

// ---- Shell -------------------------------------------------------------------------------------

// Opens the file or folder with its associated program.
Result<> OpenPath(const std::string& path);
// Opens an address (or a name the system's shell knows) with its default handler.
Result<> OpenURL(const std::string& address);
// Shows the file in the file manager, selected where the file manager can do that, else opens its
// folder; a path that does not exist opens its parent folder.
Result<> RevealPath(const std::string& path);

// ---- Child processes ---------------------------------------------------------------------------

// Where one standard stream of a child goes.
struct Stdio {
  enum class Kind {
    Null,     // nothing in, everything out discarded
    Inherit,  // the program's own stream
    Pipe,     // a pipe the parent reads or writes through Process
    File,     // a file: read for standard input, created or emptied (owner-only) for output
  };
  Kind kind = Kind::Null;
  std::string path;  // for File

  static Stdio null() { return Stdio{}; }
  static Stdio inherit() { return Stdio{Kind::Inherit, {}}; }
  static Stdio pipe() { return Stdio{Kind::Pipe, {}}; }
  static Stdio file(std::string path) { return Stdio{Kind::File, std::move(path)}; }
};

struct Command {
  std::string program;                          // a path, or a name looked up with LookPath
  std::vector<std::string> args;                // without the program itself
  std::optional<std::vector<std::string>> env;  // NAME=value entries; none: the program's own
  std::string dir;                              // working folder; empty: the program's own
  Stdio in, out, err;                           // each Null unless set
  bool hidden = false;                          // see HideChildWindow
  // A program the user keeps (a browser, a file's own program): it runs on when this program
  // ends. Every other child ends with all its descendants when this program ends, however it
  // ends.
  bool keep = false;
};

// Makes the child start without any window, console or terminal of its own; used for every
// outside program the program runs.
void HideChildWindow(Command& cmd);

struct ExitStatus {
  int code = -1;   // the exit code; -1 when a signal ended the child
  int signal = 0;  // the signal that ended the child, 0 when it exited
  bool success() const { return signal == 0 && code == 0; }
  // "exit status 3", "signal: killed".
  std::string text() const;
};

struct Output;
struct RunOptions;

// A started child. Every child runs in a process group of its own, so that KillTree reaches the
// processes it starts. Destroying a Process whose child still runs ends its tree and reaps it;
// detach() instead leaves it running, and it is reaped as soon as it ends. kill(), kill_tree() and
// wait() may be called from different threads at the same time; the pipes belong to one reader or
// writer each.
class Process {
 public:
  Process();
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // Starts the command; the error reads "fork/exec <program>: <system message>", or names the
  // program that was not found.
  static Result<Process> start(const Command& cmd);

  bool started() const;
  int64_t pid() const;

  // Reads up to n bytes of the child's standard output or error (a Pipe); 0 at the end.
  Result<size_t> read_out(char* buf, size_t n);
  Result<size_t> read_err(char* buf, size_t n);
  // Writes to the child's standard input (a Pipe); close_in() gives it the end of its input.
  Result<> write_in(std::string_view data);
  void close_in();
  // Closes the parent's ends of the output pipes, for a reader that stops early.
  void close_out();

  // Waits for the child to end.
  Result<ExitStatus> wait();
  // Waits for the child to end or the context to end, whichever comes first; a context that
  // ended gives the cancelled-operation error and leaves the child running.
  Result<ExitStatus> wait(const util::Context& ctx);

  // Ends the child itself (its own children live on).
  void kill();
  // Ends the child and every process it started that stayed in its process group.
  void kill_tree();
  // Leaves the child running on its own; it is reaped when it ends.
  void detach();

 private:
  friend Result<Output> Run(const util::Context& ctx, Command cmd, const RunOptions& opt);
  struct State;
  std::unique_ptr<State> s_;
};

// Ends a started child with all the processes it started. Nothing when the child never started;
// a child that already ended does not fail the caller.
void KillTree(Process& p);

// Starts the program with the arguments and the program's own environment, hidden, as a program
// the user keeps (Command::keep), without waiting for it; it is reaped as soon as it ends.
Result<> StartDetached(const std::string& program, const std::vector<std::string>& args);

// What Run collected.
struct Output {
  ExitStatus status;
  std::string out;        // standard output, at most maxOutput bytes
  std::string err;        // standard error, at most maxOutput bytes
  bool canceled = false;  // the context ended first and the child was killed
};

struct RunOptions {
  bool killTree = true;                   // on cancellation end the whole tree, not the child
  size_t maxOutput = size_t{16} << 20;    // bytes kept per stream; the rest is read and dropped
  std::chrono::milliseconds drain{1000};  // how long output is still read after the child ended
};

// Runs the command to its end with standard output and error collected (whatever cmd.out and
// cmd.err say). When the context ends first the child is killed, and the wait for its output ends
// at most `drain` later. Only a failure to start or to wait is an error; the caller judges the
// exit status.
Result<Output> Run(const util::Context& ctx, Command cmd, const RunOptions& opt = {});

// ---- Folder picker -----------------------------------------------------------------------------

// A folder the user chose: ErrNoFolder when nothing was chosen or the context ended,
// ErrNoFolderDialog when the system has no usable dialog, another error when the dialog failed.
// QLM_PICKER_CMD, when set, names a program that picks instead: it gets the start folder as its
// one argument and prints the folder on its first line; exit code 1 means cancelled.
Result<std::string> PickFolder(const util::Context& ctx, const std::string& start,
                               const std::string& title, const std::string& button);

// The folder-dialog process (the arguments after --pick-folder: --dir, --title, --button,
// --owner, --out): shows the dialog, writes the chosen folder or the failure text into the --out
// file, and gives the exit code: 0 chosen, 1 cancelled, 2 failed or bad arguments.
int PickFolderHelper(const std::vector<std::string>& args);

// ---- Browsers and app windows ------------------------------------------------------------------

struct Browser {
  std::string id;          // edge, chrome, coccoc, brave, vivaldi, opera, yandex, firefox
  std::string name;        // shown to the user
  std::string path;        // its executable
  bool chromium = false;   // Chromium-based: app windows, started without its extension page
  bool isDefault = false;  // the user's default browser for web addresses (JSON "default")
  std::string extPage;     // its extension-management page
};

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const Browser& b);

// The installed browsers, in the fixed table order, the default one marked.
std::vector<Browser> Browsers();

// Starts an app window showing the address in a Chromium-based browser (sized when both sizes are
// at least 1), the preferred one when installed ("auto" or empty for the automatic choice);
// gives the ID of the browser used. No such browser: an error whose cause is "not found".
Result<std::string> OpenAppWindow(const std::string& address, int width, int height,
                                  const std::string& preferred);

// Starts the browser, showing the page when it can be given on its command line.
Result<> OpenBrowserPage(const std::string& page, const Browser& browser);

// Brings a visible app window with exactly that title to the front; false when none was found.
bool FocusWindow(const std::string& title);

// ---- System services ---------------------------------------------------------------------------

// On: the program starts with the user's session with these arguments; off: it no longer does.
Result<> SetAutostart(bool on, const std::string& executable, const std::string& arguments);
// True when start with the user's session is set, whatever command it holds.
bool AutostartEnabled();

struct ProxyInfo {
  bool enabled = false;             // one of http, https, socks is set
  std::string http;                 // host:port for http addresses; empty when none
  std::string https;                // host:port for https addresses
  std::string socks;                // host:port of a SOCKS proxy
  std::vector<std::string> bypass;  // exception entries, in their stored order
};

// The user's system proxy now; the zero record when none.
ProxyInfo SystemProxy();

// The stored form of a secret: empty for an empty secret, and empty when protection fails, so
// that nothing is stored for that secret.
std::string Protect(std::string_view secret);

// The secret back from any stored form: empty text gives the empty secret; "b64:" the Base64
// of the secret itself; this system's own protected form. Nothing when the text cannot be read
// back (another user's or machine's protection, a damaged text, an unknown form).
std::optional<std::string> Unprotect(std::string_view stored);

// A number that changes when the clipboard's content changes.
uint32_t ClipboardSeq();
// The clipboard's text, at most 8192 UTF-16 units; nothing when there is no text.
std::optional<std::string> ClipboardRead();

// Shuts the computer down after that many seconds (the system may round up to its own unit).
Result<> Shutdown(int64_t seconds);
// Cancels a pending shutdown.
Result<> AbortShutdown();

// True when a language is set for the program itself ("vi" or "en").
bool LanguageChosen();
// "vi" or "en": the interface language when the settings name none.
std::string SystemLanguage();

// A warning message; returns when the user has seen it.
void Alert(const std::string& title, const std::string& text);
// Lets printed output reach the console of the process that started the program.
void AttachParentConsole();

// ---- Single instance and another installed copy -----------------------------------------------

// True when the process at the other end of a TCP connection over the loopback interface runs
// under this program's own user account. client is the connecting side's IPv4 address and port,
// server the accepting side's; an owner that cannot be learned counts as another user, so that
// loopback, which every account on the computer shares, serves only the user's own processes.
bool PeerIsOwnUser(const std::string& clientAddr, uint16_t clientPort,
                   const std::string& serverAddr, uint16_t serverPort);

struct InstanceLock {
  std::function<void()> release;  // gives the lock back; safe to call more than once
  bool first = true;  // false exactly when another live process holds the data folder's lock
};

// Takes the single-instance lock of the data folder. A lock that cannot be made does not stop the
// program: it then runs as the first copy, with a release that does nothing.
InstanceLock AcquireSingleInstance(const std::string& dataDir);

struct OtherCopy {
  std::string dir;          // its installation folder
  std::string exe;          // its executable (an existing file, not the running one)
  std::string uninstaller;  // its uninstaller; empty when there is none

  // Starts the uninstaller without waiting; "the other copy has no uninstaller" when empty.
  Result<> Remove() const;
};

// A copy of the program installed in the usual place, other than the running executable.
std::optional<OtherCopy> FindOtherCopy();

// ---- Tray icon ---------------------------------------------------------------------------------

struct TrayItem {
  int id = 0;  // passed to onMenu; never 0
  std::string title;
  bool separator = false;  // a separator line; the other fields are ignored
  bool disabled = false;
};

struct TrayConfig {
  std::string tooltip;
  std::string icon;  // the bytes of an ICO file; empty for the program's own icon
  std::function<std::vector<TrayItem>()> items;  // asked at every right-click
  std::function<void()> onClick;
  std::function<void(int id)> onMenu;
  std::function<void()> ready;
  std::function<void()> onEndSession;
};

// Shows the icon and handles its messages on the calling thread until StopTray; ErrNoTray at once
// on a system without a notification area.
Result<> RunTray(const TrayConfig& config);
// Asks a running tray to end; nothing when none runs.
void StopTray();
// A balloon notification from the icon; nothing when no tray runs.
void Notify(const std::string& title, const std::string& text);

// ---- Crash report ------------------------------------------------------------------------------

// Makes the file (created or emptied, owner-only) the extra destination of the program's crash
// output: a fatal signal or an unhandled failure writes what failed and the call stack of every
// thread (each frame as its module and offset) there and to standard error, then ends the process
// as the failure would.
Result<> SetCrashReport(const std::string& path);

// ---- Quit signals
// --------------------------------------------------------------------------------

// Routes the interrupt and termination signals to WaitForQuitSignal from now on; a signal that
// comes before anyone waits is kept for the first wait.
void CatchQuitSignals();
// Waits until the process is asked to end (interrupt or termination signal) or the context ends;
// true for a signal. Catches the signals first when CatchQuitSignals was not called.
bool WaitForQuitSignal(const util::Context& ctx);
// What the program does when the system signs the user out or shuts down while a console of its
// own is attached (Windows' console events for log-off and shutdown): the end of the session is
// no quit, so the handler only writes what must survive it. Empty to forget it; nothing on a
// system without such events.
void SetSessionEndHandler(std::function<void()> handler);

}  // namespace qlm::plat
