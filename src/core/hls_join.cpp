// The last steps of a stream download: each track's pieces joined in order with their init
// sections, a checkpoint every 16 pieces with the joined pieces deleted, the type of the result
// told from its content, the remux into MP4 by ffmpeg (one process, ended by the run's context),
// and the final name, category and move into the download's folder.
#include <algorithm>
#include <array>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "core/filename.h"
#include "core/hls_runner.h"
#include "core/segrun.h"
#include "core/store.h"
#include "util/json.h"
#include "util/strings.h"

namespace qlm::core {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using util::Error;

// ---- Checkpoints, types and names --------------------------------------------------------------

std::string checkpointJSON(const JoinCheckpoint& c) {
  bj::object o;
  o["Map"] = c.map;
  o["Next"] = c.next;
  o["Size"] = c.size;
  return util::to_compact(o);
}

std::optional<JoinCheckpoint> validCheckpoint(const std::string& output, int64_t pieces) {
  auto text = readFileWithBackup(output + ".pos");
  if (!text) return std::nullopt;
  auto v = util::parse_json(*text);
  if (!v || !v->is_object()) return std::nullopt;
  JoinCheckpoint c;
  const bj::object& o = v->as_object();
  auto num = [&](const char* key, int64_t& out) {
    const bj::value* x = o.if_contains(key);
    if (!x || !x->is_int64()) return false;
    out = x->as_int64();
    return true;
  };
  if (!num("Map", c.map) || !num("Next", c.next) || !num("Size", c.size)) return std::nullopt;
  if (c.next < 1 || c.next > pieces || c.size < 0) return std::nullopt;
  int64_t have = fileSize(output);
  if (have < c.size) return std::nullopt;
  return c;
}

std::string joinedExt(bool hasMaps, std::string_view head) {
  if (hasMaps) return ".mp4";
  if (head.size() >= 3) {
    auto b0 = static_cast<unsigned char>(head[0]), b1 = static_cast<unsigned char>(head[1]);
    if (head.substr(0, 3) == "ID3") return ".aac";
    if (b0 == 0xFF && (b1 & 0xF6) == 0xF0) return ".aac";
  }
  return ".ts";
}

std::string streamFinalName(std::string_view name, std::string_view ext) {
  static const std::set<std::string> mediaExts = {
      ".mp4", ".m4v", ".mkv",  ".webm", ".mov", ".flv",  ".avi", ".wmv",  ".ts",  ".3gp", ".mp3",
      ".m4a", ".aac", ".opus", ".ogg",  ".oga", ".weba", ".wav", ".flac", ".mka", ".wma"};
  std::string base(name);
  std::string has = extOf(base);
  if (!has.empty() && mediaExts.contains(util::to_lower(has))) {
    base.resize(base.size() - has.size());
  }
  return SanitizeFileName(base + std::string(ext));
}

namespace hls_detail {

namespace {

// Up to the first n bytes of a file; nothing when it cannot be opened.
std::string fileHead(const std::string& path, size_t n) {
  auto f = plat::File::open(path, plat::OpenMode::Read);
  if (!f) return {};
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = f->read(out.data() + got, n - got);
    if (!r || *r == 0) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

std::string lastBytes(std::string_view s, size_t n) {
  return std::string(s.size() > n ? s.substr(s.size() - n) : s);
}

}  // namespace

void HLSRunner::setPhase(const std::string& phase) {
  std::scoped_lock lock(mu_);
  phase_ = phase;
}

// ---- Assembly ----------------------------------------------------------------------------------

std::optional<Error> HLSRunner::assemble(const Download& d, const std::string& ffmpeg) {
  setPhase("merging");
  m_.setStatus(*it_, status::finishing);
  std::vector<Track*> ts = tracks();
  for (Track* t : ts) {
    t->output = util::join_path(workDir_, t->name + ".bin");
    if (auto err = joinTrack(*t)) return err;
  }
  if (ctx_.stopped()) return util::canceled();

  bool hasMaps = false;
  for (Track* t : ts) hasMaps = hasMaps || !t->media.maps.empty();
  std::string ext = joinedExt(hasMaps, fileHead(ts[0]->output, 4));
  bool toMp4 = d.hls && d.hls->toMp4;
  bool two = ts.size() > 1;
  std::string finished = ts[0]->output;

  if (!ffmpeg.empty() && (two || (toMp4 && ext != ".aac"))) {
    setPhase("converting");
    std::string target = util::join_path(workDir_, "out.mp4");
    plat::Command cmd;
    cmd.program = ffmpeg;
    cmd.args = {"-y", "-hide_banner", "-loglevel", "error", "-i", ts[0]->output};
    if (two) {
      cmd.args.insert(cmd.args.end(), {"-i", ts[1]->output, "-map", "0:v:0?", "-map", "1:a:0"});
    }
    cmd.args.insert(cmd.args.end(), {"-c", "copy", "-movflags", "+faststart", "-f", "mp4", target});
    plat::HideChildWindow(cmd);
    plat::RunOptions opt;
    opt.killTree = false;  // ffmpeg starts no children of its own: the one process is ended
    opt.maxOutput = size_t{1} << 20;
    auto out = plat::Run(ctx_, cmd, opt);
    if (ctx_.stopped()) return util::canceled();
    std::string why;
    std::string tail;
    bool ok = false;
    if (!out) {
      why = out.error().msg;
    } else {
      tail = lastBytes(util::trim(out->err), 300);
      if (!out->status.success()) why = out->status.text();
      ok = out->status.success() && fileSize(target) > 0;
    }
    if (ok) {
      finished = target;
      ext = ".mp4";
    } else {
      (void)plat::RemoveFile(target);
      m_.logf("ffmpeg: {} {}", why, tail);
      if (two) {
        return util::errf(code::tool, true, "ffmpeg could not join picture and sound: {}", tail);
      }
    }
  } else if (two) {
    return util::errf(code::tool, true, "ffmpeg is needed to join picture and sound");
  }

  int64_t size = fileSize(finished);
  {
    std::scoped_lock lock(mu_);
    final_ = size;
  }
  std::string targetPath;
  auto settings = m_.settings();
  m_.update(*it_, [&](Item& item) {
    Download& r = item.d;
    std::string name = streamFinalName(r.fileName, ext);
    r.fileName = m_.uniqueNameLocked(r.dir, name, r.id);
    targetPath = util::join_path(r.dir, r.fileName);
    if (!r.dirLocked && settings) {
      Category c = settings->CategoryFor(r.fileName);
      if (!c.id.empty()) r.category = c.id;
    }
    r.size = size;
    r.done = size;
  });
  if (auto mv = moveFile(finished, targetPath); !mv) {
    return diskErr("cannot move the finished file into place", mv.error());
  }
  std::error_code ec;
  fs::remove_all(util::to_path(workDir_), ec);
  if (!d.partPath.empty()) (void)plat::RemoveFile(d.partPath);
  return std::nullopt;
}

// ---- Joining one track -------------------------------------------------------------------------

std::optional<Error> HLSRunner::joinTrack(Track& t) {
  auto out = plat::File::open(t.output, plat::OpenMode::Append, 0644);
  if (!out) return diskErr("cannot create the file", out.error());
  struct Closer {
    plat::File& f;
    ~Closer() { (void)f.close(); }
  } closer{*out};
  const char* kWrite = "cannot write the file";

  int64_t n = static_cast<int64_t>(t.media.segs.size());
  int64_t start = 0, lastMap = -1, pos = 0;
  auto cp = validCheckpoint(t.output, n);
  if (cp && out->set_length(cp->size)) {
    start = cp->next;
    lastMap = cp->map;
    pos = cp->size;
  } else if (auto cut = out->set_length(0); !cut) {
    return diskErr(kWrite, cut.error());
  }

  std::string buf(256 * 1024, '\0');
  for (int64_t i = start; i < n; ++i) {
    if (ctx_.stopped()) return util::canceled();
    const HLSSeg& seg = t.media.segs[i];
    if (seg.mapIdx >= 0 && seg.mapIdx != lastMap) {
      auto bytes = fetchMap(t.media.maps[seg.mapIdx]);
      if (!bytes) return bytes.error();
      if (auto w = out->write_all(*bytes); !w) return diskErr(kWrite, w.error());
      pos += static_cast<int64_t>(bytes->size());
      lastMap = seg.mapIdx;
    }
    auto in = plat::File::open(segPath(t, i), plat::OpenMode::Read);
    if (!in) {
      return util::errf(code::disk, false, "a downloaded piece is missing: {}", in.error().msg);
    }
    while (true) {
      auto r = in->read(buf.data(), buf.size());
      if (!r) return diskErr(kWrite, r.error());
      if (*r == 0) break;
      if (auto w = out->write_all(std::string_view(buf.data(), *r)); !w) {
        return diskErr(kWrite, w.error());
      }
      pos += static_cast<int64_t>(*r);
    }
    (void)in->close();
    if (onJoined) onJoined(t, i);
    if (i % 16 == 15 || i == n - 1) {
      if (auto s = out->sync(); !s) return diskErr(kWrite, s.error());
      int64_t size = pos;
      if (auto st = out->size()) size = *st;
      JoinCheckpoint c{lastMap, i + 1, size};
      (void)writeFileAtomic(t.output + ".pos", checkpointJSON(c), 0644);
      for (int64_t k = i / 16 * 16; k <= i; ++k) (void)plat::RemoveFile(segPath(t, k));
    }
  }
  return std::nullopt;
}

// ---- Init sections -----------------------------------------------------------------------------

// An init section under a key is decrypted as a piece is, with the same errors: a key that
// cannot be had, or bytes that are not whole blocks or do not end in valid padding.
Result<std::string> HLSRunner::decryptMap(const HLSMap& map, std::string_view cipher) {
  auto key = keyFor(*map.key);
  if (!key) return std::unexpected(key.error());
  std::string plain;
  auto made = CbcWriter::make(*key, map.iv, [&](std::string_view b) -> Result<> {
    plain.append(b);
    return {};
  });
  if (!made) return std::unexpected(made.error());
  auto done = (*made)->write(cipher);
  if (done) done = (*made)->finish();
  if (!done) {
    return std::unexpected(
        util::errf(code::proto, false, "a piece could not be decrypted: {}", done.error().msg));
  }
  return plain;
}

Result<std::string> HLSRunner::fetchMap(const HLSMap& map) {
  if (map.n >= 0 && !rangeReadable(map.off, map.n)) return std::unexpected(impossibleRange());
  auto src = sourceAt(map.url);
  Error last = util::errf(code::network, false, "the start of the video could not be read");
  for (int64_t a = 0; a <= maxRetries_; ++a) {
    util::Context attempt = ctx_.with_timeout(60s);
    bool ranged = map.n >= 0;
    auto opened = ranged ? src->open(attempt, map.off, map.off + map.n) : src->open(attempt, 0, 0);
    std::optional<Error> err;
    if (!opened) {
      err = asSrcErr(opened.error());
    } else if (ranged && map.off >= 1 && !opened->meta.rangeOK) {
      (void)opened->body->close();
      err = util::errf(code::proto, true, "the server ignores the byte ranges this stream needs");
    } else {
      constexpr int64_t kMost = int64_t{64} << 20;
      int64_t limit = ranged ? std::min(map.n, kMost) : kMost;
      std::string bytes;
      std::array<char, 64 * 1024> buf;
      bool readOK = true;
      while (static_cast<int64_t>(bytes.size()) < limit) {
        size_t want = static_cast<size_t>(
            std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - bytes.size()));
        auto r = opened->body->read(buf.data(), want);
        if (!r) {
          readOK = false;
          break;
        }
        if (*r == 0) break;
        bytes.append(buf.data(), *r);
      }
      (void)opened->body->close();
      if (readOK && !bytes.empty()) {
        if (!map.key) return bytes;
        auto plain = decryptMap(map, bytes);
        if (plain) return plain;
        err = plain.error();
      } else {
        err = util::errf(code::network, false, "the start of the video could not be read");
      }
    }
    last = *err;
    if (ctx_.stopped()) return std::unexpected(util::canceled());
    if (last.fatal) return std::unexpected(last);
    if (a + 1 > maxRetries_) break;
    if (!util::sleepCtx(ctx_, backoffFor(retryBase_, static_cast<int>(a + 1), 0ms))) {
      return std::unexpected(util::canceled());
    }
  }
  return std::unexpected(last);
}

}  // namespace hls_detail

}  // namespace qlm::core
