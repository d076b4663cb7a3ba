// The outside programs the program relies on: yt-dlp (the video tool), ffmpeg (joining and
// remuxing) and deno (a script runtime yt-dlp uses). Where each is found, the state shown on the
// tools page, the cached version of each found program, and its installation from the tool's
// release folder (or a mirror): the SHA-256 list, the resumable download, the digest check and
// the unpacking of the program from its zip archive into the data folder's `tools` folder.
// The installer's methods and the finder belong to Manager (tools.cpp); the state they share and
// the threads they run on are the ToolBox below, which the Manager owns.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "util/context.h"
#include "util/error.h"

namespace qlm::core {

// The tools in the order of every answer about them.
const std::vector<std::string>& ToolNames();

// Where a tool is downloaded from.
struct ToolSpec {
  std::string base;     // address prefix, ending in "/"
  std::string asset;    // the download's file name under base
  std::string sums;     // the SHA-256 list's file name under base
  std::string zipFile;  // the program inside the zip archive; empty: the download is the program
  int mb = 0;           // approximate download size, shown to the user
};

// One tool as the tools page sees it.
struct ToolInfo {
  std::string name;
  std::string path;
  std::string version;
  bool installed = false;
  bool installing = false;
  double progress = 0;
  std::string error;
  bool canInstall = false;
  int approxMB = 0;
};

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const ToolInfo& t);

// The latest-release download folders of the three tools.
inline constexpr std::string_view kYtdlpReleases =
    "https://github.com/yt-dlp/yt-dlp/releases/latest/download/";
inline constexpr std::string_view kFfmpegReleases =
    "https://github.com/yt-dlp/FFmpeg-Builds/releases/download/latest/";
inline constexpr std::string_view kDenoReleases =
    "https://github.com/denoland/deno/releases/latest/download/";

// The user agent of every request of the installer.
inline constexpr std::string_view kToolUserAgent = "Quillmere/1.0.3";
// The largest checksum list read, and the largest program unpacked from an archive.
inline constexpr size_t kMaxSumsBytes = 1 << 20;
inline constexpr int64_t kMaxUnzipped = int64_t{1} << 30;
// A partial download older than this is discarded instead of resumed.
inline constexpr std::chrono::hours kStaleDownload{6};
// The attempts of one resumable download.
inline constexpr int kFetchAttempts = 5;

// The waits and limits of the installer and of version reads; tests shorten them.
struct ToolTimes {
  std::chrono::milliseconds retryStep{2000};    // attempt k waits k times this
  std::chrono::milliseconds idle{90000};        // an attempt that brings no byte for this long ends
  std::chrono::milliseconds smallFetch{60000};  // the whole checksum-list request
  std::chrono::milliseconds version{25000};     // a version read
};

// QLM_TOOLS_MIRROR trimmed, without trailing slashes; empty: no mirror.
std::string toolMirror();
// The system and processor whose downloads are installed: QLM_TOOLS_PLATFORM
// ("system/processor") when a mirror is set, else this build's own.
std::pair<std::string, std::string> toolPlatform();
// The official download of a tool for a system and processor; false when there is none.
std::pair<ToolSpec, bool> officialToolSpec(std::string_view name, std::string_view system,
                                           std::string_view processor);
// The official download, its base moved to the mirror's folder of the tool when a mirror is set.
std::pair<ToolSpec, bool> toolSpecFor(std::string_view name, std::string_view system,
                                      std::string_view processor);
// The path names an existing file that is not a folder.
bool isFile(const std::string& path);
// Whether the finder hands out only ".exe" files: on Windows a ".cmd" or ".bat" runs through
// cmd.exe, where an address or a title with "&" in it becomes a command of its own.
#if defined(_WIN32)
inline constexpr bool kToolsExeOnly = true;
#else
inline constexpr bool kToolsExeOnly = false;
#endif
// The file name of an installed tool: Windows runs a program by its ".exe" name, while other
// systems, and yt-dlp looking for deno on the search path there, know it by its bare name.
std::string toolFileName(std::string_view name);
// A file the finder may hand out as a program: with exeOnly, only names ending in ".exe" (any
// case).
bool isToolProgram(const std::string& path, bool exeOnly = kToolsExeOnly);
// The version a program prints, cut to 40 bytes; empty when it cannot be read within `within`.
std::string toolVersion(const util::Context& ctx, std::string_view name, const std::string& path,
                        std::chrono::milliseconds within = ToolTimes{}.version);
// The first output line of a version argument turned into the version text.
std::string versionFromLine(std::string_view name, std::string_view output);

// The digest of the asset in a SHA-256 list (lower-case hex), or empty.
std::string sumFor(std::string_view list, std::string_view asset);
// The SHA-256 of a whole file in lower-case hex.
util::Result<std::string> sha256File(const std::string& path);
// Unpacks the archive's first file whose last path element is member (any case) into dest.
util::Result<> unzipOne(const std::string& archive, std::string_view member,
                        const std::string& dest);

// What the manager knows of one tool.
struct ToolState {
  bool installing = false;
  double progress = 0;
  std::string err;      // the last failed installation's message
  std::string version;  // the last version read
  std::string verKey;   // path and modification time of the file `version` belongs to
  bool verBusy = false;
};

// The tool states and the threads of the version reads and installations. The threads are
// joined by close() (the Manager's Close, after its context ended) and by the destructor.
class ToolBox {
 public:
  ToolBox() = default;
  ~ToolBox();
  ToolBox(const ToolBox&) = delete;
  ToolBox& operator=(const ToolBox&) = delete;

  // Runs fn on a thread of its own; false (and nothing runs) once closed. The caller holds mu.
  bool spawnLocked(std::function<void()> fn);
  // No thread starts any more; waits for those that run.
  void close();

  std::mutex mu;  // guards states, closed_ and threads_; held only for short reads and writes
  std::map<std::string, ToolState> states;

 private:
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  bool closed_ = false;
  std::vector<Worker> threads_;
};

}  // namespace qlm::core
