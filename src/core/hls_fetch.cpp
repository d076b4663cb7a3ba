// Fetching one piece of a stream: the attempts with back-off, the key cache, the ranged or
// whole request under the idle timer and the speed limits, the AES-128-CBC decryption on the
// way to a temporary file, and the rename that marks the piece as stored.
#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/filename.h"
#include "core/hls_runner.h"
#include "core/segrun.h"
#include "core/store.h"

namespace qlm::core {

using namespace std::chrono_literals;
using util::Error;

// ---- Decryption --------------------------------------------------------------------------------

Result<std::unique_ptr<CbcWriter>> CbcWriter::make(std::string_view key, std::string_view iv,
                                                   Sink sink) {
  auto invalid = [] { return std::unexpected(util::errf(code::proto, true, "invalid key")); };
  if (key.size() != 16 || iv.size() != 16) return invalid();
  std::unique_ptr<CbcWriter> w(new CbcWriter());
  w->ctx_ = EVP_CIPHER_CTX_new();
  if (!w->ctx_) return invalid();
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  if (EVP_DecryptInit_ex(w->ctx_, EVP_aes_128_cbc(), nullptr, u(key), u(iv)) != 1) {
    return invalid();
  }
  // The padding is checked here, on the held-back block, so the library must not strip it.
  EVP_CIPHER_CTX_set_padding(w->ctx_, 0);
  w->sink_ = std::move(sink);
  return w;
}

CbcWriter::~CbcWriter() {
  if (ctx_) EVP_CIPHER_CTX_free(ctx_);
}

Result<> CbcWriter::write(std::string_view data) {
  buf_.append(data);
  size_t whole = buf_.size() / 16 * 16;
  if (whole == 0) return {};
  out_.resize(whole + 16);
  int n = 0;
  if (EVP_DecryptUpdate(ctx_, reinterpret_cast<unsigned char*>(out_.data()), &n,
                        reinterpret_cast<const unsigned char*>(buf_.data()),
                        static_cast<int>(whole)) != 1) {
    return std::unexpected(util::plain("wrong key or damaged data"));
  }
  buf_.erase(0, whole);
  hold_.append(out_.data(), static_cast<size_t>(n));
  if (hold_.size() > 16) {
    size_t give = hold_.size() - 16;
    if (auto w = sink_(std::string_view(hold_).substr(0, give)); !w) return w;
    hold_.erase(0, give);
  }
  return {};
}

Result<> CbcWriter::finish() {
  if (!buf_.empty()) return std::unexpected(util::plain("the data does not end on a block"));
  if (hold_.size() != 16) return std::unexpected(util::plain("no data"));
  auto p = static_cast<unsigned char>(hold_[15]);
  bool ok = p >= 1 && p <= 16;
  for (size_t k = 16 - (ok ? p : 0); ok && k < 16; ++k) {
    ok = static_cast<unsigned char>(hold_[k]) == p;
  }
  if (!ok) return std::unexpected(util::plain("wrong key or damaged data"));
  return sink_(std::string_view(hold_).substr(0, 16 - p));
}

namespace hls_detail {

namespace {}  // namespace

// A playlist's own numbers: the end of a range must be a number too.
bool rangeReadable(int64_t off, int64_t n) {
  return off >= 0 && n >= 0 && n <= std::numeric_limits<int64_t>::max() - off;
}

Error impossibleRange() {
  return util::errf(code::proto, true, "the playlist gives a byte range that cannot be read");
}

namespace {

bool keepsFatal(const std::string& c) {
  return c == code::disk || c == code::nospace || c == code::drm;
}

}  // namespace

Clock::duration HLSRunner::idleTime() const {
  return idle_ > Clock::duration::zero() ? idle_ : Clock::duration(45s);
}

// ---- One job -----------------------------------------------------------------------------------

void HLSRunner::fetchJob(Job job) {
  {
    std::scoped_lock lock(mu_);
    busy_.insert(job);
  }
  active_.fetch_add(1);
  struct Leave {
    HLSRunner& r;
    Job j;
    ~Leave() {
      r.active_.fetch_sub(1);
      std::scoped_lock lock(r.mu_);
      r.busy_.erase(j);
    }
  } leave{*this, job};

  Track& t = *job.t;
  for (int attempt = 0;; ++attempt) {
    auto got = fetchSeg(t, job.i);
    if (got) {
      int64_t count = 0;
      {
        std::scoped_lock lock(mu_);
        if (!t.done[job.i]) {
          t.done[job.i] = 1;
          ++t.nDone;
          t.durOK += t.media.segs[job.i].dur;
          t.bytes += *got;
        }
        started_ = true;
        for (const auto& tr : tracks_) count += tr->nDone;
      }
      // Two jobs that finish together may take this lock in the other order: the smaller count
      // is older and must not replace the larger one.
      std::scoped_lock lock(m_.mu);
      if (it_->run.get() == this && it_->d.hls) {
        it_->d.hls->doneSeg = std::max(it_->d.hls->doneSeg, count);
        it_->d.err.clear();
        it_->d.errCode.clear();
      }
      return;
    }
    Error e = got.error();
    if (ctx_.stopped() || e.code == code::canceled) return;
    if (!e.fatal && attempt + 1 <= maxRetries_) {
      m_.noteRetry(*it_, e);
      if (!util::sleepCtx(ctx_, backoffFor(retryBase_, attempt + 1, e.retryAfter))) return;
      continue;
    }
    e.fatal = e.fatal && keepsFatal(e.code);
    std::scoped_lock lock(mu_);
    if (!fatal_) fatal_ = e;
    return;
  }
}

Result<std::string> HLSRunner::keyFor(const HLSKey& key) {
  std::scoped_lock lock(keyMu_);
  if (auto found = keys_.find(key.uri); found != keys_.end()) return found->second;
  if (key.uri.empty()) {
    return std::unexpected(util::errf(code::proto, true, "the playlist names no key"));
  }
  auto text = fetchText(ctx_, *src_, key.uri, 4096);
  if (!text) return std::unexpected(text.error());
  if (text->body.size() != 16) {
    return std::unexpected(
        util::errf(code::drm, true, "the key of this video is not available (protected content)"));
  }
  keys_[key.uri] = text->body;
  return text->body;
}

// ---- One attempt -------------------------------------------------------------------------------

Result<int64_t> HLSRunner::fetchSeg(Track& t, int64_t index) {
  const HLSSeg& seg = t.media.segs[index];
  std::string key, iv;
  if (seg.key) {
    auto k = keyFor(*seg.key);
    if (!k) return std::unexpected(k.error());
    key = *k;
    iv = seg.key->iv.empty() ? sequenceIV(seg.seq) : seg.key->iv;
  }

  util::Context piece = ctx_.child();
  auto timer = watch_->arm(piece, idleTime());
  struct Stop {
    Watchdog& w;
    std::shared_ptr<Watchdog::Timer> t;
    util::Context c;
    ~Stop() {
      w.disarm(t);
      c.cancel();
    }
  } stop{*watch_, timer, piece};

  bool ranged = seg.n >= 0;
  if (ranged && !rangeReadable(seg.off, seg.n)) return std::unexpected(impossibleRange());
  auto src = sourceAt(seg.url);
  auto opened = ranged ? src->open(piece, seg.off, seg.off + seg.n) : src->open(piece, 0, 0);
  if (!opened) {
    if (ctx_.stopped()) return std::unexpected(util::canceled());
    if (piece.stopped()) {
      return std::unexpected(util::errf(code::timeout, false, "the server did not answer in time"));
    }
    return std::unexpected(asSrcErr(opened.error()));
  }
  struct Closer {
    BodyStream* b;
    ~Closer() { (void)b->close(); }
  } closer{opened->body.get()};
  const OpenMeta& meta = opened->meta;
  if (ranged && seg.off >= 1 && !meta.rangeOK) {
    return std::unexpected(
        util::errf(code::proto, true, "the server ignores the byte ranges this stream needs"));
  }

  std::string final = segPath(t, index);
  std::string tmp = final + ".tmp";
  auto file = plat::File::open(tmp, plat::OpenMode::WriteTruncate, 0644);
  if (!file) return std::unexpected(diskErr("cannot create a file", file.error()));
  int64_t received = 0;
  bool kept = false;
  // Every failure from here on leaves neither the temporary file nor its bytes in `live`.
  struct Cleanup {
    HLSRunner& r;
    plat::File& f;
    const std::string& path;
    int64_t& received;
    bool& kept;
    ~Cleanup() {
      if (kept) return;
      (void)f.close();
      (void)plat::RemoveFile(path);
      r.live_.fetch_sub(received);
    }
  } cleanup{*this, *file, tmp, received, kept};

  std::unique_ptr<CbcWriter> cbc;
  if (seg.key) {
    auto made = CbcWriter::make(key, iv, [&](std::string_view b) { return file->write_all(b); });
    if (!made) return std::unexpected(made.error());
    cbc = std::move(*made);
  }

  std::string buf(64 * 1024, '\0');
  while (!ranged || received < seg.n) {
    size_t want = buf.size();
    if (ranged) want = static_cast<size_t>(std::min<int64_t>(want, seg.n - received));
    auto n = opened->body->read(buf.data(), want);
    if (!n) {
      if (ctx_.stopped()) return std::unexpected(util::canceled());
      if (piece.stopped()) {
        return std::unexpected(util::errf(code::timeout, false, "the connection stalled"));
      }
      return std::unexpected(asSrcErr(n.error()));
    }
    if (*n == 0) break;
    auto k = static_cast<int64_t>(*n);
    // The idle clock stands still while the piece waits for the speed limit: workers that share
    // a low limit may each wait longer than the idle time without the server stalling.
    timer->due.store(0, std::memory_order_relaxed);
    if (limiter_ && !limiter_->Wait(piece, k)) return std::unexpected(util::canceled());
    if (!m_.limiter().Wait(piece, k)) return std::unexpected(util::canceled());
    timer->restart(idleTime());
    std::string_view chunk(buf.data(), *n);
    auto w = cbc ? cbc->write(chunk) : file->write_all(chunk);
    if (!w) return std::unexpected(diskErr("cannot write the file", w.error()));
    live_.fetch_add(k);
    received += k;
  }

  auto early = [] { return util::errf(code::network, false, "the connection ended early"); };
  if (ranged && received != seg.n) return std::unexpected(early());
  if (!ranged && meta.total > 0 && !meta.encoded && received != meta.total) {
    return std::unexpected(early());
  }
  if (received == 0) {
    return std::unexpected(util::errf(code::proto, false, "the server sent an empty piece"));
  }
  if (cbc) {
    if (auto f = cbc->finish(); !f) {
      return std::unexpected(
          util::errf(code::proto, false, "a piece could not be decrypted: {}", f.error().msg));
    }
  }
  if (auto c = file->close(); !c)
    return std::unexpected(diskErr("cannot write the file", c.error()));
  int64_t size = fileSize(tmp);
  if (auto r = renameRetry(tmp, final); !r) {
    return std::unexpected(diskErr("cannot store a piece", r.error()));
  }
  kept = true;
  live_.fetch_sub(received);
  return size >= 0 ? size : received;
}

}  // namespace hls_detail

}  // namespace qlm::core
