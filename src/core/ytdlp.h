// Web-page videos through the outside tool yt-dlp: the lenient readers of the tool's JSON
// answer and its cleaning, the mapping of the tool's error output to a transfer error, the
// arguments and the environment every run of the tool gets, the probe of a page with the format
// choices it offers, and the download run (ytdlp_run.cpp): the tool's progress lines, the end of
// its process tree on stop, and the move of the finished file to its name.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/config.h"
#include "core/hls.h"
#include "util/context.h"
#include "util/error.h"

namespace qlm::core {

class Manager;
class Runner;
struct Item;

// One format of the tool's answer.
struct YTFormat {
  std::string id;
  std::string ext;     // lower case
  int64_t height = 0;  // truncated
  std::string vcodec;  // lower case
  std::string acodec;  // lower case
  double size = 0;
  double sizeApx = 0;
  double tbr = 0;  // kbit/s
  bool hasDRM = false;
  std::string protocol;

  // An absent or empty codec counts as present; only "none" says there is none.
  bool hasVideo() const { return vcodec != "none"; }
  bool hasAudio() const { return acodec != "none"; }
};

// The tool's answer about one video or one list.
struct YTAnswer {
  std::string type;  // "playlist" marks a list
  std::string title;
  double duration = 0;  // seconds
  std::string thumbnail;
  bool isLive = false;
  std::vector<YTFormat> formats;
  std::string ext;  // lower case
  int64_t height = 0;
  std::vector<YTAnswer> entries;
  int64_t count = 0;  // playlist_count
};

// The lenient value readers: a number from a number or a numeric text (0 for anything else,
// NaN and infinities included), a text only from a text, a flag only from true.
double looseNum(const boost::json::value* v);
std::string looseStr(const boost::json::value* v);
bool looseFlag(const boost::json::value* v);

// Reads an answer from its (cleaned) JSON text.
util::Result<YTAnswer> readYTAnswer(std::string_view text);

// The extensions (lower case, with the dot) of media files the tool makes.
const std::set<std::string, std::less<>>& mediaExts();
// A sound file extension (lower case, without the dot).
bool isAudioExt(std::string_view ext);

// The tool's standard output made readable as JSON: warning lines before the object dropped,
// NaN and infinities outside texts written as null.
std::string cleanJSON(std::string_view out);

// The transfer error of a failed run from its error output and the wait's error text.
util::Error ytError(std::string_view output, std::string_view err);

// The format choices of an answer: (choices, ffmpeg is needed, best height).
struct YTChoices {
  std::vector<VideoFormat> formats;
  bool needFfmpeg = false;
  int bestHeight = 0;
};
YTChoices ytChoices(const YTAnswer& info, bool ffmpeg);
// The estimated size in bytes of a format of an answer that lasts duration seconds.
int64_t formatSize(const YTFormat& f, double duration);
// The alternatives of a selector that need no joining; empty when every one joins.
std::string singleFileSelector(std::string_view selector);
std::string labelFor(int64_t height, std::string_view ext);
// The merge selector of a height.
std::string ytMergeSelector(int64_t height);

// The arguments that begin every run of the tool for the settings (the proxy among them).
std::vector<std::string> ytCommonArgs(const Settings& s);
// The environment of a run: none when neither a deno folder nor a proxy login must be given
// (the child then inherits the program's own). proxyEnv lists the proxy variables to add.
std::optional<std::vector<std::string>> toolEnvWith(const std::string& denoPath,
                                                    const std::vector<std::string>& proxyEnv);
// The proxy variables a run gets instead of a command-line address when the manual proxy has
// a password: a command line is readable by every account on the computer, an environment
// only by its owner.
std::vector<std::string> ytProxyEnv(const Settings& s);

// ---- The download run ----------------------------------------------------------------------

// Keeps the end of the tool's error output: past 8192 bytes it is cut to its last 4096.
class TailBuffer {
 public:
  void write(std::string_view data);
  std::string text() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;  // guarded by mu_
};

// The progress of one run as the tool's lines report it.
struct YTProgress {
  int64_t base = 0;      // bytes of files finished earlier in this run
  int64_t cur = 0;       // bytes of the file being received
  int64_t curTotal = 0;  // its total, 0 until reported
  int64_t expected = -1;
  std::string phase;  // "", receiving or converting

  // Reads one line of the tool's output; a qlmfile| line sets finalPath.
  void line(std::string_view text, std::string& finalPath);
  std::pair<int64_t, int64_t> progress() const;
};

// A number of a progress line: -1 for empty, NA, None, negative or unreadable values.
int64_t ytNum(std::string_view text);
// The file name for a result with extension ext (with its dot): a media extension of the name
// is replaced.
std::string ytFinalName(std::string_view name, std::string_view ext);
// The newest regular file of a folder, without the tool's partial files; empty when none.
std::string newestMedia(const std::string& folder);

// The argument list of a run (after the program) as the runner builds it.
struct YTRunArgs {
  std::vector<std::string> common;
  std::string workDir;
  int64_t pieces = 1;
  std::string selector;
  bool serverTime = false;
  std::string ffmpeg;  // empty: none
  bool audio = false;
  int64_t rate = 0;  // bytes per second; 0: no limit
  std::string url;
};
std::vector<std::string> ytRunArgs(const YTRunArgs& a);
// The smaller of the two rates above 0; 0 when neither is.
int64_t ytLimit(int64_t own, int64_t global);

// The runner of a ytdlp download; under the manager lock, never fails.
util::Result<std::shared_ptr<Runner>> newYTRunnerLocked(Manager& m,
                                                        const std::shared_ptr<Item>& it);

}  // namespace qlm::core
