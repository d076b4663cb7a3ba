// The download manager: the one object that owns the download list, the configuration and its
// published copy, the revisions, the listeners, the global limiter and the statistics; its
// construction, the state.json list file with its save loop, the tick loop, resuming at start,
// flushing and closing, and adding a download with the placement of its file. Queues and daily
// schedules (manager_queues.cpp), the read models (manager_views.cpp) and moving, confirming and
// editing a download (manager_edit.cpp) are methods of it too.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/hls.h"
#include "core/limiter.h"
#include "core/net.h"
#include "core/tools.h"
#include "core/types.h"
#include "core/views.h"
#include "util/context.h"

namespace qlm::core {

// A transfer engine for one run of one download.
class Runner {
 public:
  virtual ~Runner() = default;
  // Connections (or parallel pieces, or tool workers) active now.
  virtual int64_t connCount() = 0;
  // The current segments or pieces; called without the manager lock.
  virtual std::vector<SegView> detail() = 0;
  // Closed once run() has finished, after it called finishRun.
  virtual util::Done doneChan() = 0;
  // Writes the run's progress into the download record (taking the manager lock itself) and
  // tells whether it wrote anything; called without the manager lock.
  virtual bool journal() = 0;
  // Bytes done and the total size (negative while not learned).
  virtual std::pair<int64_t, int64_t> progress() = 0;
  // The transfer, on the thread startItem starts; ends by calling finishRun exactly once.
  virtual void run() = 0;
  // Cancels the run and returns at once.
  virtual void stop() = 0;
};

enum class StartReason { ByHand = 0, Queue = 1, Retry = 2, Resume = 3 };

class Manager;
struct Item;

// Builds the runner of an item, under the manager lock (it must not block).
using RunnerFactory =
    std::function<Result<std::shared_ptr<Runner>>(Manager&, const std::shared_ptr<Item>&)>;

// Whether a queue is running; kept in memory only.
struct QueueRun {
  bool running = false;
  bool worked = false;  // started something since it began running
};

// The manager's live entry of one download. All fields but opMu and the insides of limiter and
// meter are read and written only under the manager lock.
struct Item {
  Download d;
  std::shared_ptr<Runner> run;
  // Closed by the manager once the current run's thread has left run(), whatever way it left.
  util::Done runEnded;
  std::mutex opMu;  // serialises the operations on this download; taken before Manager::mu
  uint64_t rev = 0;
  std::string pass;  // the plain login password; never stored
  Limiter limiter;
  SpeedMeter meter;
  int64_t speed = 0;
  int64_t conns = 0;
  int64_t lastDone = 0;
  std::string stopIntent;  // "", pause, internal, queue or shutdown
  int64_t runStart = 0;
  bool replace = false;
  // With replace set: the finished file of this download that the new run may overwrite; no
  // other existing file is ever treated as free for it.
  std::string replacePath;
  int64_t startDone = 0;  // the record's done when the current run started
  int64_t dlgSeen = 0;
  bool dlgEver = false;
  int64_t pendSince = 0;

  // The compared form of the download's file path (folder and name), kept until either
  // changes; placement compares it against every other download many times over.
  const std::string& pathKeyLocked() const;

  // What the manager's indexes last counted this download as, so that a change can be
  // undone exactly: set by Manager::reindexLocked only.
  struct Indexed {
    bool listed = false;  // in the list (items and order)
    uint64_t seq = 0;     // insertion count: list order, since the list only grows at its end
    bool named = false;   // its path counts as taken (it is not completed) under nameKey
    std::string nameKey;
    bool queued = false;  // counted in the counts of the queue of this ID
    std::string queue;
    bool total = false, waiting = false, active = false;
    bool running = false;  // in the set of downloads with a runner
    int64_t qpos = 0;      // counted in the queue positions under this value
    // Neighbours in the order of the last change, oldest first.
    Item* prev = nullptr;
    Item* next = nullptr;
  };
  Indexed idx;

 private:
  mutable std::string keyDir_, keyName_, key_;
};

// The error for a download ID that is not in the list.
util::Error ErrNotFound();

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  using Listener = std::function<void(const Event&)>;

  // Builds the manager on its data folder: configuration loaded and written back, list and
  // statistics loaded, loops started. Close() must be called to stop it and write its files.
  static Result<std::shared_ptr<Manager>> NewManager(Options opts);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Stops every run, ends the loops and writes everything; a second call does nothing.
  void Close();
  // Writes everything now without stopping anything.
  void Flush();
  Result<> saveState();
  Result<> saveConfigNow();
  const std::string& DataDir() const { return dir_; }

  Result<View> Add(const AddRequest& req);
  Result<> CheckDir(const std::string& text) const;

  // Operations on one download.
  Result<> Pause(const std::string& id);
  Result<> Start(const std::string& id);
  Result<> Restart(const std::string& id);
  Result<> Remove(const std::string& id, bool deleteFiles);
  int64_t RemoveCompleted(bool deleteFiles);
  void TouchPending(const std::string& id);

  // Moving, confirming and editing. relocate moves or renames the download's file (the part
  // file and working folder of an unfinished one, the finished file of a completed one); the
  // caller holds the item's operation lock and has stopped its run.
  Result<> relocate(const std::shared_ptr<Item>& it, const std::string& wantDir,
                    const std::string& wantName);
  Result<> Confirm(const std::string& id, const ConfirmRequest& req);
  Result<> Update(const std::string& id, const Patch& p);

  // Queues. StopQueue never fails, also for an ID that names no queue.
  Result<> StartQueue(const std::string& id);
  Result<> StopQueue(const std::string& id);
  void ReorderQueue(const std::string& id, const std::vector<std::string>& ids);
  void StopAll();
  // One summary per configured queue, in the settings' order.
  std::vector<QueueState> queueStatesLocked() const;
  std::vector<QueueState> QueueStates() const;

  // Read models. Snapshot(0) gives the whole list; a later revision only what changed since.
  core::Snapshot Snapshot(uint64_t since) const;
  Result<core::Detail> Detail(const std::string& id) const;
  Result<View> Get(const std::string& id) const;
  // The confirmed downloads whose address or final address is exactly this one, in list order.
  std::vector<std::string> FindByURL(const std::string& url) const;
  // The statistics of the last n days (30 when n is below 1) and of the list.
  StatsView StatsSnapshot(int days);

  // The published settings, read without the lock; never changed once published.
  std::shared_ptr<const Settings> settings() const {
    std::lock_guard lock(snapMu_);
    return snap_;
  }
  // The published settings without passwords, for clients.
  core::Settings PublicSettings() const;
  Result<> SetSettings(const core::Settings& next);
  Result<> SetCategoryDir(const std::string& id, const std::string& dir);
  Result<> SetSpeedLimit(bool on, int64_t kib);
  uint64_t SettingsRev() const;
  std::string UIToken() const;
  std::string ExtTokenFor(const std::string& origin, const std::string& name);
  std::string ExtTokenOrigin(const std::string& token) const;
  bool ExtPaired(const std::string& origin) const;
  void ExtRevoke(const std::string& origin);
  std::vector<ExtToken> ExtList() const;
  void Listen(Listener fn);

  // ---- Media probes and outside tools -------------------------------------------------------

  // What can be downloaded at an address: a stream playlist (kind "hls") or a page for the
  // video tool (kind "video"). Blocks until the answer is known or the context ends.
  Result<ProbeResult> Probe(const util::Context& ctx, const ProbeRequest& req);
  Result<ProbeResult> probeHLS(const util::Context& ctx, const std::string& url,
                               const std::string& referer, const std::string& ua,
                               const std::string& cookie);
  Result<ProbeResult> probeVideo(const util::Context& ctx, const ProbeRequest& req);
  // The program of an outside tool ("yt-dlp", "ffmpeg", "deno"), or empty when none is found.
  // Reads the published settings without the lock; any thread.
  std::string toolPath(const std::string& name) const;
  // What every run of the video tool gets: its first arguments and its environment (none: the
  // program's own).
  std::vector<std::string> ytCommonArgs() const;
  std::optional<std::vector<std::string>> toolEnv() const;
  // One state per tool in ToolNames() order; never waits for a tool.
  std::vector<ToolInfo> Tools();
  // Starts the tool's installation in the background; nothing when one of it runs.
  Result<> InstallTool(const std::string& name);
  // The installer's steps, on the installation's thread.
  void toolProgress(const std::string& name, double fraction);
  Result<std::string> fetchSmall(const util::Context& ctx, const std::string& url, size_t limit);
  Result<> fetchFile(const util::Context& ctx, const std::string& url, const std::string& dest,
                     const std::function<void(double)>& progress);
  Result<bool> fetchOnce(const util::Context& ctx, const std::string& url, const std::string& dest,
                         int64_t have, const std::function<void(double)>& progress);
  Result<> installTool(const util::Context& ctx, const std::string& name,
                       const std::string& toolsDir, const ToolSpec& spec);
  // Test seam: the installer's waits and limits, set before the first use.
  ToolTimes toolTimes;

  // ---- The manager's own parts and the engines ----------------------------------------------

  std::chrono::system_clock::time_point now() const;
  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) const {
    opts_.logf(f, std::forward<Args>(args)...);
  }
  // Signals the save loop without waiting.
  void dirty();
  void bumpLocked(Item& it);
  void publishSettingsLocked();
  void applyLimitLocked();
  void emit(const Event& e);

  void placeLocked(Item& it);
  std::string uniqueNameLocked(const std::string& dir, const std::string& name,
                               const std::string& id);
  std::string absDir(std::string_view text) const;
  std::string absDirLocked(std::string_view text) const;
  int64_t nextQPosLocked() const;
  View viewLocked(const Item& it) const;

  // The engines' callbacks.
  std::shared_ptr<Item> get(const std::string& id) const;
  void update(Item& it, const std::function<void(Item&)>& change);
  Download copyOf(const Item& it) const;
  void setStatus(Item& it, const std::string& status);
  void noteRetry(Item& it, const util::Error& err);

  // Stops the item's run with the intent and waits for its end; false when nothing ran.
  // The caller holds the item's operation lock.
  bool stopAndWait(const std::shared_ptr<Item>& it, const std::string& intent);
  void cleanupJobFiles(const Download& d);
  // Restart's work once the run was stopped, under the item's operation lock held by the
  // caller: progress dropped, the finished file kept as the one path the new run may replace;
  // started again when asked.
  Result<> restartHeld(const std::shared_ptr<Item>& it, bool start);

  Result<> startItem(const std::shared_ptr<Item>& it, StartReason reason);
  // The end report of a run, on the runner's own thread without any lock held.
  void finishRun(const std::shared_ptr<Item>& it, const Runner* runner, bool ok,
                 const std::optional<util::Error>& failure, bool progressed,
                 const std::string& nextKind);
  Result<std::shared_ptr<Runner>> newRunnerLocked(const std::shared_ptr<Item>& it);
  // Runs a function on a short-lived thread of the manager's (event deliveries, queue passes).
  void spawn(std::function<void()> fn);
  // A queue pass on a thread of its own, so that the caller never waits for it.
  void queuePassSoon();
  void tickQueues();
  void tickSchedules();
  void tickProgress();
  void journalAll();
  void tickRetries();
  void tickPending();
  void resetTransport();
  // A new HTTP client over the shared transport, with a cookie store of its own.
  std::shared_ptr<HttpClient> newClient();
  NetState& net() { return *net_; }
  // The global rate limiter (the speed-limit setting).
  Limiter& limiter() { return limiter_; }
  const Options& options() const { return opts_; }
  // The manager's cancellation context, ended by Close; runs make their contexts from it.
  const util::Context& context() const { return ctx_; }

  // A copy of the list records in list order, for tests and the read models.
  std::vector<Download> records() const;
  std::vector<std::pair<std::string, uint64_t>> tombs() const;
  uint64_t revision() const;
  std::shared_ptr<Item> itemByID(const std::string& id) const;

  // Test seams: a hook run at the start of every tick, the bound of Close's waits, and the
  // builder of runners (the engines by kind unless replaced).
  void setTickHook(std::function<void()> hook);
  void setRunnerFactory(RunnerFactory factory);
  std::function<void()> tickHook;  // guarded by mu
  std::chrono::milliseconds closeWait{std::chrono::seconds(15)};
  RunnerFactory runnerFactory;  // guarded by mu
  // Queue states by queue ID; guarded by mu.
  std::map<std::string, QueueRun> qstate;
  // The time of the previous schedule pass; zero before the first. Guarded by mu.
  std::chrono::system_clock::time_point lastSched{};

  mutable std::mutex mu;  // the Manager lock: every field below up to setRev, and every Item

 private:
  explicit Manager(Options opts);
  void loadState();
  Result<> parseStateInto(std::string_view text);
  void resumeAtStart();
  void tickOnce(uint64_t n, uint64_t journalEvery);
  static void saveLoop(std::weak_ptr<Manager> self, util::Context ctx, util::Done done);
  static void tickLoop(std::weak_ptr<Manager> self, util::Context ctx, util::Done done,
                       uint64_t journalEvery);
  bool anotherOwnsPathLocked(const std::string& path, const std::string& id) const;
  // The indexes that let a poll and a placement cost what changed, not the list: which paths
  // downloads that are not completed take, the queues' counts, the downloads with a runner and
  // the order of the last changes. Every change of a download's folder, name, status, queue,
  // pending mark or runner is followed by reindexLocked (bumpLocked calls it) before mu is
  // released; insertLocked and unlistLocked put an item into the list and take it out.
  void reindexLocked(Item& it);
  void insertLocked(const std::shared_ptr<Item>& it);
  void unlistLocked(Item& it);
  // Whether a download other than the one with this item takes the path key; entries whose
  // records no longer hold are left out and added to stale, to be indexed again.
  bool takenByAnotherLocked(const std::string& key, const Item* self, std::vector<Item*>* stale);
  // In builds with checks: the indexes against a walk of the list (the taken paths only, or
  // all). The item in the middle of a change (placement runs inside one) counts as it was last
  // indexed.
  void checkIndexesLocked(const Item* inChange, bool all) const;

  Options opts_;
  std::string dir_;
  Config cfg_;                                                    // guarded by mu
  std::unordered_map<std::string, std::shared_ptr<Item>> items_;  // guarded by mu
  std::vector<std::string> order_;                                // guarded by mu
  uint64_t rev_ = 0;                                              // guarded by mu
  std::vector<std::pair<std::string, uint64_t>> tombs_;           // guarded by mu
  uint64_t orderGen_ = 0;  // guarded by mu; moves with every change of order_
  // The list as plain pointers in list order, for the walks every poll makes; rebuilt when
  // orderGen_ has moved since. Guarded by mu.
  mutable std::vector<Item*> walk_;
  mutable uint64_t walkGen_ = ~uint64_t{0};
  const std::vector<Item*>& walkLocked() const;
  struct QueueCount {
    int64_t total = 0, waiting = 0, active = 0;
  };
  // Guarded by mu: by path key, the downloads not completed whose file path it is.
  std::unordered_map<std::string, std::vector<Item*>> takenNames_;
  // Guarded by mu: the same paths read as numbered names "X (k)B", by numberFamily(X, B) and
  // k, so that the search for a free number skips the numbers downloads take without building
  // each candidate.
  struct Numbers {
    std::vector<Item*> first;        // by k: the first download that takes it, or none
    std::multimap<int, Item*> more;  // any further downloads that take the same k
  };
  std::unordered_map<std::string, Numbers> numbered_;
  // Guarded by mu: how many downloads hold each queue position, for the next one.
  std::map<int64_t, int64_t> qposCounts_;
  void numberedLocked(Item& it, const std::string& key, bool add);
  std::unordered_map<std::string, QueueCount> queueCounts_;  // guarded by mu; by queue ID
  std::vector<Item*> running_;                               // guarded by mu; with a runner
  Item* revOldest_ = nullptr;                                // guarded by mu
  Item* revNewest_ = nullptr;                                // guarded by mu
  uint64_t seq_ = 0;                                         // guarded by mu
  std::vector<Listener> listeners_;                          // guarded by mu
  bool closed_ = false;                                      // guarded by mu
  uint64_t setRev_ = 0;                                      // guarded by mu
  // The published copy. Its own leaf lock is held only to copy the pointer: readers never wait
  // for the Manager lock (the library's atomic shared_ptr is a lock too, one the race checker
  // cannot see through).
  mutable std::mutex snapMu_;
  std::shared_ptr<const Settings> snap_;  // guarded by snapMu_
  Limiter limiter_;
  Stats stats_;
  std::unique_ptr<NetState> net_;

  std::mutex saveMu_;  // serialises the writes of state.json and config.json; after mu only

  // The save signal: a change waits to be saved.
  std::mutex saveSigMu_;
  std::condition_variable saveSigCv_;
  bool saveSig_ = false;  // guarded by saveSigMu_

  util::Context ctx_;  // ended by Close; every run's context is a child of it
  util::Done saveDone_, tickDone_;
  std::jthread saveThread_, tickThread_, resumeThread_;

  // Short-lived threads (event deliveries, queue passes after an add); finished ones are
  // reaped on the next emit.
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex qpassMu_;
  bool qpassRunning_ = false;  // guarded by qpassMu_
  bool qpassAgain_ = false;    // guarded by qpassMu_

  std::mutex eventsMu_;
  std::vector<Worker> workers_;  // guarded by eventsMu_

  // Last, so that it is destroyed first: its threads use the members above.
  ToolBox toolBox_;
};

// ---- Helpers of adding and placing --------------------------------------------------------

std::string newID();
// Both paths cleaned, compared without regard to letter case.
bool samePath(std::string_view a, std::string_view b);
// The form in which samePath compares a path.
std::string pathKey(std::string_view p);
// The folder is created and a probe file made and deleted in it; fails with code "folder".
Result<> usableDir(const std::string& dir);
std::optional<Checksum> parseChecksum(std::string_view text);
// A folder as the user typed it: quotes removed, a leading "~" as the home folder.
std::string typedDir(std::string_view text);
std::string protectHeaders(const std::map<std::string, std::string>& headers);
std::map<std::string, std::string> unprotectHeaders(std::string_view text);

// ---- Daily schedules ------------------------------------------------------------------------

// The time of today (in the local zone of t) at HH:MM; false for a text that is not HH:MM.
std::pair<std::chrono::system_clock::time_point, bool> hhmmToday(
    std::chrono::system_clock::time_point t, std::string_view hhmm);
// Whether HH:MM of today lies after prev and up to and including now.
bool crossed(std::chrono::system_clock::time_point prev, std::chrono::system_clock::time_point now,
             std::string_view hhmm);

}  // namespace qlm::core
