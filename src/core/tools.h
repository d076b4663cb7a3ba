// The outside programs the program relies on: yt-dlp (the video tool), ffmpeg (joining and
// remuxing) and deno (a script runtime yt-dlp uses). Where each is found, the state shown on the
// tools page, the cached version of each found program, and its installation from the tool's
// release folder (or a mirror): the SHA-256 list, the resumable download, the digest check and
// the unpacking of the program from its zip archive into the data folder's `tools` folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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
// The version a program prints, cut to 40 bytes; empty when it cannot be read.
std::string toolVersion(const util::Context& ctx, std::string_view name, const std::string& path);

// The digest of the asset in a SHA-256 list (lower-case hex), or empty.
std::string sumFor(std::string_view list, std::string_view asset);
// The SHA-256 of a whole file in lower-case hex.
util::Result<std::string> sha256File(const std::string& path);
// Unpacks the archive's first file whose last path element is member (any case) into dest.
util::Result<> unzipOne(const std::string& archive, std::string_view member,
                        const std::string& dest);

}  // namespace qlm::core
