// The video tool's output: its standard output as the probe reads it (warning lines, then one
// JSON answer, perhaps with NaN), its progress lines as a run reads them ("qlm|...",
// "qlmsize|...", "qlmfile|...") and its error output. Checks: the progress never goes below
// zero nor past a total it reports, a progress number is -1 or more, the format choices have
// no negative size or height, every error has a code and a message, and every file name made
// from the output is a safe name: the title's, and the one a finished run gives its file from
// the download's name and the extension of the path a "qlmfile|" line reports.
#include <cstdint>
#include <string>

#include "core/ytdlp.h"
#include "fuzz/check.h"
#include "fuzz/names.h"

using qlm::fuzz::check;
using qlm::fuzz::checkSafe;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // The name the download has when the run ends: the title's, as the probe gave it.
  std::string name = "video.mp4";
  if (auto answer = qlm::core::readYTAnswer(qlm::core::cleanJSON(in))) {
    for (bool ffmpeg : {false, true}) {
      auto choices = qlm::core::ytChoices(*answer, ffmpeg);
      check(choices.bestHeight >= 0, "a negative best height");
      for (const auto& f : choices.formats) {
        check(f.size >= 0, "a format of negative size", f.selector);
        check(f.height >= 0, "a format of negative height", f.selector);
        check(!f.selector.empty(), "a format without a selector", f.label);
        qlm::core::singleFileSelector(f.selector);
      }
    }
    for (const auto& f : answer->formats) {
      check(qlm::core::formatSize(f, answer->duration) >= 0, "a negative format size", f.id);
    }
    name = qlm::core::ytFinalName(answer->title, ".mp4");
    checkSafe(name, "ytFinalName of the title");
  }

  auto e = qlm::core::ytError(in, "exit status 1");
  check(!e.code.empty(), "a tool error without a code", e.msg);
  check(!e.msg.empty(), "a tool error without a message");

  qlm::core::YTProgress p;
  std::string finalPath;
  while (!in.empty()) {
    size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
    check(qlm::core::ytNum(line) >= -1, "a progress number below -1", line);
    std::string before = finalPath;
    p.line(line, finalPath);
    auto [done, total] = p.progress();
    check(done >= 0 && p.base >= 0 && p.cur >= 0, "a negative progress", line);
    check(total == -1 || total >= done, "a total below the bytes received", line);
    // A reported file gives the final name its extension, and its own name is cleaned as a
    // title is. Other lines name nothing: cleaning each of them as a name took a third of a
    // run's time.
    if (finalPath != before) {
      std::string base = finalPath.substr(finalPath.find_last_of("/\\") + 1);
      size_t dot = base.rfind('.');
      std::string ext = dot == std::string::npos ? std::string() : base.substr(dot);
      checkSafe(qlm::core::ytFinalName(name, ext), "ytFinalName with a reported extension");
      checkSafe(qlm::core::ytFinalName(base, ext), "ytFinalName of a reported file");
    }
  }
  return 0;
}
