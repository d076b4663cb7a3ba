// The stream engine of downloads of kind hls: the runner that fetches the playlist, chooses the
// variant and the separate sound track, refuses what cannot be downloaded, keeps the stored
// pieces in a working folder beside the part file and hands the missing ones to at most 8
// parallel piece workers (hls_run.cpp); the piece fetch with AES-128-CBC decryption, the key
// cache and the retries (hls_fetch.cpp); the joining of each track with its checkpoints and the
// remux into MP4 by ffmpeg, and the final name (hls_join.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "core/hls.h"
#include "core/httpsrc.h"
#include "core/manager.h"
#include "plat/plat.h"
#include "util/context.h"
#include "util/error.h"

namespace qlm::core {

// The runner of an hls download; under the manager lock, never fails and never blocks.
Result<std::shared_ptr<Runner>> newHLSRunnerLocked(Manager& m, const std::shared_ptr<Item>& it);

// The wait before retry number `attempt` (clamped to 1..7): base (500 ms when not positive)
// doubled per step, at most 40 times the base, at least the server's requested delay. No jitter.
std::chrono::milliseconds backoffFor(std::chrono::milliseconds base, int attempt,
                                     std::chrono::milliseconds serverDelay);

// Decrypts AES-128-CBC on the way to a file. The last whole block is held back until finish(),
// which checks its PKCS#7 padding and writes what the padding leaves.
class CbcWriter {
 public:
  using Sink = std::function<Result<>(std::string_view)>;
  // key and iv are 16 bytes each; a key the cipher refuses fails with "invalid key".
  static Result<std::unique_ptr<CbcWriter>> make(std::string_view key, std::string_view iv,
                                                 Sink sink);
  ~CbcWriter();
  CbcWriter(const CbcWriter&) = delete;
  CbcWriter& operator=(const CbcWriter&) = delete;

  // Takes the whole input unless the sink fails.
  Result<> write(std::string_view data);
  // "the data does not end on a block", "wrong key or damaged data" or "no data".
  Result<> finish();

 private:
  CbcWriter() = default;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  Sink sink_;
  std::string buf_;   // received bytes short of a whole block
  std::string hold_;  // the last decrypted block
  std::string out_;   // scratch for decrypted bytes
};

// The piece file of a track: "%06d.seg" inside its folder.
std::string segFileName(int64_t index);

// The join checkpoint of a track: the last init section written, the first piece not joined
// and the joined file's size after the last joined piece.
struct JoinCheckpoint {
  int64_t map = -1;
  int64_t next = 0;
  int64_t size = 0;
};
std::string checkpointJSON(const JoinCheckpoint& c);
// The checkpoint beside the joined file when it reads, its "Next" lies in 1..pieces and the
// joined file holds at least "Size" bytes (a file cut short is never filled up with zeros).
std::optional<JoinCheckpoint> validCheckpoint(const std::string& output, int64_t pieces);

// The type of a joined track by its content: ".mp4" with init sections, ".aac" for ID3 or an
// ADTS head, else ".ts".
std::string joinedExt(bool hasMaps, std::string_view head);

// The user's name without a media extension, followed by the real one; other dots stay.
std::string streamFinalName(std::string_view name, std::string_view ext);

namespace hls_detail {

using Clock = std::chrono::steady_clock;

// One stream of the download.
struct Track {
  std::string name;  // "v" for the picture (or only) track, "a" for the separate sound
  HLSMedia media;
  std::string dir;
  std::vector<char> done;
  std::vector<double> cum;
  int64_t nDone = 0;
  double durOK = 0;
  int64_t bytes = 0;
  std::string output;
};

struct Job {
  Track* t = nullptr;
  int64_t i = 0;
  auto operator<=>(const Job&) const = default;
};

// The content of meta.json.
struct Meta {
  std::string variant;
  std::string audio;
  std::vector<int64_t> counts;
  std::string first;
  std::string last;
};
std::string metaJSON(const Meta& m);
std::optional<Meta> parseMeta(std::string_view text);

// Whether a byte range of a playlist (offset, length) has an end that can be asked for, and
// the fatal error of one that has not.
bool rangeReadable(int64_t off, int64_t n);
util::Error impossibleRange();

// The idle timers of the run's pieces, watched by one thread of the run.
class Watchdog {
 public:
  struct Timer {
    std::atomic<int64_t> due{0};  // steady-clock nanoseconds; 0: stopped
    std::atomic<bool> fired{false};
    util::Context ctx;
    void restart(Clock::duration d) {
      due.store((Clock::now() + d).time_since_epoch().count(), std::memory_order_relaxed);
    }
  };
  Watchdog();
  ~Watchdog();
  std::shared_ptr<Timer> arm(const util::Context& ctx, Clock::duration d);
  void disarm(const std::shared_ptr<Timer>& t);

 private:
  // Its end is a flag under its lock, not the thread's stop token (see util/context.h).
  void loop();
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Timer>> timers_;  // guarded by mu_
  bool stop_ = false;                           // guarded by mu_
  std::jthread thread_;
};

// The outcome of execute.
struct Outcome {
  bool ok = false;
  std::optional<util::Error> err;
  bool progressed = false;
};

class HLSRunner final : public Runner, public std::enable_shared_from_this<HLSRunner> {
 public:
  HLSRunner(Manager& m, std::shared_ptr<Item> it);

  int64_t connCount() override { return active_.load(); }
  std::vector<SegView> detail() override;
  util::Done doneChan() override { return done_; }
  bool journal() override { return false; }
  std::pair<int64_t, int64_t> progress() override;
  void run() override;
  void stop() override { ctx_.cancel(); }

  // ---- Inside the run; public for the tests of the engine -----------------------------------

  Outcome execute();
  Outcome fail(const std::optional<util::Error>& e);
  bool failed();
  std::string segPath(const Track& t, int64_t index) const;
  Result<FetchedPlaylist> playlist(const std::string& address);

  void fetchJob(Job job);
  Result<std::string> keyFor(const HLSKey& key);
  Result<int64_t> fetchSeg(Track& t, int64_t index);
  Clock::duration idleTime() const;

  std::optional<util::Error> assemble(const Download& d, const std::string& ffmpeg);
  void setPhase(const std::string& phase);
  std::optional<util::Error> joinTrack(Track& t);
  Result<std::string> fetchMap(const HLSMap& map);
  Result<std::string> decryptMap(const HLSMap& map, std::string_view cipher);

  // A copy of the download's source for another address; a site login of the settings for
  // that address's host applies when the download's own login stays behind.
  std::unique_ptr<HttpSource> sourceAt(const std::string& url) const;

  // Set-up of the tracks found by execute, published under the runner lock (tests build
  // tracks by hand through it).
  void setTracks(std::vector<std::unique_ptr<Track>> tracks);
  std::vector<Track*> tracks();
  int64_t workersStarted() const { return workersStarted_.load(); }

  Manager& m_;
  std::shared_ptr<Item> it_;
  util::Context ctx_;
  util::Done done_;
  std::shared_ptr<HttpSource> src_;
  int64_t maxConns_ = 1;
  int64_t maxRetries_ = 0;
  std::chrono::milliseconds retryBase_{500};
  Clock::duration idle_{std::chrono::seconds(45)};
  Limiter* limiter_ = nullptr;
  std::string workDir_;

  // Test seam: called on the run's thread after each piece is appended to its joined file.
  std::function<void(const Track&, int64_t)> onJoined;

 private:
  std::unique_ptr<Watchdog> watch_;

  mutable std::mutex mu_;  // the runner lock: tracks_, busy_, phase_, fatal_, started_, final_
  std::vector<std::unique_ptr<Track>> tracks_;
  std::set<Job> busy_;
  std::string phase_;
  // The finished file's size once it is known: from then on the progress is that file, so a
  // progress pass before the run's end cannot put the pieces' sum back into the record.
  int64_t final_ = -1;
  std::optional<util::Error> fatal_;
  bool started_ = false;

  std::atomic<int64_t> live_{0};
  std::atomic<int32_t> active_{0};
  std::atomic<int64_t> workersStarted_{0};

  std::mutex keyMu_;                         // held across a whole key lookup
  std::map<std::string, std::string> keys_;  // guarded by keyMu_
};

}  // namespace hls_detail

}  // namespace qlm::core
