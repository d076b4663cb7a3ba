#include "core/tools.h"

#include <sys/stat.h>

#include <cstdlib>

#include "core/manager.h"
#include "plat/plat.h"
#include "util/json.h"
#include "util/strings.h"

namespace qlm::core {

namespace bj = boost::json;

const std::vector<std::string>& ToolNames() {
  static const std::vector<std::string> names = {"yt-dlp", "ffmpeg", "deno"};
  return names;
}

void tag_invoke(const bj::value_from_tag&, bj::value& v, const ToolInfo& t) {
  bj::object o;
  o["name"] = t.name;
  o["path"] = t.path;
  o["version"] = t.version;
  o["installed"] = t.installed;
  o["installing"] = t.installing;
  o["progress"] = t.progress;
  util::put_nonempty(o, "error", t.error);
  o["canInstall"] = t.canInstall;
  util::put_nonzero(o, "approxMB", t.approxMB);
  v = std::move(o);
}

std::string toolMirror() {
  const char* env = std::getenv("QLM_TOOLS_MIRROR");
  std::string m = util::trim(env ? env : "");
  while (!m.empty() && m.back() == '/') m.pop_back();
  return m;
}

std::pair<std::string, std::string> toolPlatform() {
  // This build installs programs for the system it runs on; another platform's programs only
  // come from a mirror that says so.
  std::pair<std::string, std::string> own = {"linux", "amd64"};
#if defined(_WIN32)
  own.first = "windows";
#endif
#if defined(__aarch64__)
  own.second = "arm64";
#endif
  if (toolMirror().empty()) return own;
  const char* env = std::getenv("QLM_TOOLS_PLATFORM");
  std::string p = util::trim(env ? env : "");
  auto slash = p.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == p.size()) return own;
  return {p.substr(0, slash), p.substr(slash + 1)};
}

bool isFile(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string Manager::toolPath(const std::string& name) const {
  auto s = settings();
  std::string set;
  if (name == "ffmpeg") set = util::trim(s->ffmpegPath);
  if (name == "yt-dlp") set = util::trim(s->ytdlpPath);
  if (isFile(set)) return set;
  std::string own = util::join_path(util::join_path(dir_, "tools"), name + ".exe");
  if (isFile(own)) return own;
  std::string exe = plat::ExecutablePath();
  if (!exe.empty()) {
    auto slash = exe.find_last_of('/');
    std::string folder = slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
    std::string beside = util::join_path(util::join_path(folder, "tools"), name + ".exe");
    if (isFile(beside)) return beside;
  }
  return plat::LookPath(name);
}

std::pair<ToolSpec, bool> officialToolSpec(std::string_view name, std::string_view system,
                                           std::string_view processor) {
  (void)name, (void)system, (void)processor;
  return {ToolSpec{}, false};
}

std::pair<ToolSpec, bool> toolSpecFor(std::string_view name, std::string_view system,
                                      std::string_view processor) {
  return officialToolSpec(name, system, processor);
}

std::vector<ToolInfo> Manager::Tools() {
  std::vector<ToolInfo> out;
  auto [system, processor] = toolPlatform();
  for (const auto& name : ToolNames()) {
    ToolInfo t;
    t.name = name;
    t.path = toolPath(name);
    t.installed = !t.path.empty();
    auto [spec, can] = toolSpecFor(name, system, processor);
    t.canInstall = can;
    if (can) t.approxMB = spec.mb;
    out.push_back(std::move(t));
  }
  return out;
}

Result<> Manager::InstallTool(const std::string& name) {
  (void)name;
  return std::unexpected(util::plain("installing tools is not available yet"));
}

}  // namespace qlm::core
