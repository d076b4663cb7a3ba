// Linux implementation of the folder picker: the program that QLM_PICKER_CMD names, else zenity's
// folder dialog in a desktop session, else ErrNoFolderDialog; and the folder-dialog process mode
// (--pick-folder) on top of the same dialog. Every picking is bounded only by its cancellation
// context: the user may take as long as they like.
#include <charconv>
#include <string>
#include <vector>

#include "plat/plat.h"
#include "plat/plat_internal.h"
#include "plat/plat_linux.h"
#include "util/flags.h"
#include "util/strings.h"

namespace qlm::plat {

namespace {

// A picker's output beyond this is read and dropped; only its first line is wanted.
constexpr size_t kPickerOutput = 64 << 10;

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Result<std::string> answer_of(const Output& out) {
  auto folder = pickerAnswer(out.out);
  if (!folder) return std::unexpected(ErrNoFolder());
  // No folder has a zero byte in its path; such an answer would name a different folder once
  // handed to the system.
  if (has_nul(*folder)) {
    return std::unexpected(util::plain("the folder picker gave an answer that is no folder"));
  }
  return *folder;
}

Result<std::string> pickWithCommand(const util::Context& ctx, const std::string& program,
                                    const std::string& start) {
  Command cmd;
  cmd.program = program;
  cmd.args = {start};
  HideChildWindow(cmd);
  RunOptions opt;
  opt.maxOutput = kPickerOutput;
  auto out = Run(ctx, std::move(cmd), opt);
  if (ctx.stopped()) return std::unexpected(ErrNoFolder());
  if (!out) return std::unexpected(out.error());
  if (!out->status.success()) {
    if (out->status.code == 1) return std::unexpected(ErrNoFolder());
    return std::unexpected(util::plain(out->status.text()));
  }
  return answer_of(*out);
}

// The outcome of one dialog, as the folder-dialog process reports it.
struct DialogResult {
  int code = 2;           // 0 chosen, 1 cancelled, 2 failed
  std::string path;       // code 0
  std::string text;       // code 2: the failure
  bool noDialog = false;  // code 2 because this system has no dialog to show
};

DialogResult showFolderDialog(const util::Context& ctx, const std::string& start,
                              const std::string& title, const std::string& button) {
  DialogResult r;
  std::string zenity = LookPath("zenity");
  if (zenity.empty() || (env("DISPLAY").empty() && env("WAYLAND_DISPLAY").empty())) {
    r.text = ErrNoFolderDialog().msg;
    r.noDialog = true;
    return r;
  }
  Command cmd;
  cmd.program = zenity;
  cmd.args = {"--file-selection", "--directory"};
  // Texts with a zero byte cannot be passed and are left out; so is a start folder that is not
  // there, and the dialog opens in its default place.
  if (!title.empty() && !has_nul(title)) cmd.args.push_back("--title=" + title);
  if (!button.empty() && !has_nul(button)) cmd.args.push_back("--ok-label=" + button);
  if (is_dir(start)) cmd.args.push_back("--filename=" + start + (start.ends_with('/') ? "" : "/"));
  HideChildWindow(cmd);
  RunOptions opt;
  opt.maxOutput = kPickerOutput;
  auto out = Run(ctx, std::move(cmd), opt);
  if (ctx.stopped()) {
    r.code = 1;
    return r;
  }
  if (!out) {
    r.text = out.error().msg;
    return r;
  }
  if (out->status.code == 1) {
    r.code = 1;
    return r;
  }
  if (!out->status.success()) {
    r.text = "zenity failed (" + out->status.text() + ")";
    return r;
  }
  auto folder = answer_of(*out);
  if (!folder) {
    r.text = folder.error().sys == Errc::NoFolder ? "the folder dialog gave no answer"
                                                  : folder.error().msg;
    return r;
  }
  r.code = 0;
  r.path = *folder;
  return r;
}

}  // namespace

Result<std::string> PickFolder(const util::Context& ctx, const std::string& start,
                               const std::string& title, const std::string& button) {
  std::string program = util::trim(env("QLM_PICKER_CMD"));
  if (!program.empty()) return pickWithCommand(ctx, program, start);
  // No helper process is needed here: the dialog is a program of its own already, which the
  // context's end kills.
  auto r = showFolderDialog(ctx, start, title, button);
  if (r.noDialog) return std::unexpected(ErrNoFolderDialog());
  if (ctx.stopped() || r.code == 1) return std::unexpected(ErrNoFolder());
  if (r.code != 0) return std::unexpected(util::plain("the folder dialog: " + r.text));
  return r.path;
}

int PickFolderHelper(const std::vector<std::string>& args) {
  std::string dir, title, button, owner, out;
  util::FlagSet flags;
  flags.add_string("dir", &dir, "start folder");
  flags.add_string("title", &title, "dialog title");
  flags.add_string("button", &button, "text of the OK button");
  flags.add_string("owner", &owner, "owner window handle");
  flags.add_string("out", &out, "answer file");
  if (!flags.parse(args)) return 2;
  if (!owner.empty()) {
    // Linux dialogs have no owner window; the value is still checked as the number it must be.
    uint64_t handle = 0;
    auto [end, ec] = std::from_chars(owner.data(), owner.data() + owner.size(), handle);
    if (ec != std::errc() || end != owner.data() + owner.size()) return 2;
  }
  if (out.empty()) return 2;

  util::Context ctx;  // the process that started this one ends it by killing it
  DialogResult r = showFolderDialog(ctx, dir, title, button);
  if (r.code == 1) return 1;
  auto f = File::open(out, OpenMode::WriteTruncate, 0600);
  if (!f) return 2;
  auto w = f->write_all(r.code == 0 ? r.path : r.text);
  if (w) w = f->close();
  if (!w) return 2;
  return r.code;
}

}  // namespace qlm::plat
