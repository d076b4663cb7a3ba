// A runner whose run the test scripts: it keeps the runner contract (finishRun once, then its
// done signal closed exactly once) and ends when the test releases it or when it is stopped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/manager.h"

namespace qlm::testing {

struct Script {
  bool ok = false;
  std::optional<util::Error> failure;
  bool progressed = false;
  std::string nextKind;
  int64_t doneAtEnd = -1;    // written into the record through update() before the end
  bool ignoreStop = false;   // a runner that does not honour stop()
  bool throwInRun = false;   // a faulty runner that throws out of run()
  bool reportTwice = false;  // a faulty runner that reports its end twice
  std::function<void(core::Manager&, core::Item&)> atStart;  // runs on the run's thread
};

class ScriptedRunner : public core::Runner {
 public:
  ScriptedRunner(core::Manager& m, std::shared_ptr<core::Item> it, Script s);
  int64_t connCount() override;
  std::vector<core::SegView> detail() override { return {}; }
  util::Done doneChan() override { return done_; }
  bool journal() override;
  int journals() const;
  std::pair<int64_t, int64_t> progress() override;
  void run() override;
  void stop() override;

  // Lets the run end with its scripted results.
  void release();
  void set_progress(int64_t done, int64_t size, int64_t conns);
  bool started() const { return started_.closed(); }
  bool wait_started(std::chrono::milliseconds d) const { return started_.wait_for(d); }
  const std::shared_ptr<core::Item>& item() const { return it_; }
  int stops() const;

 private:
  core::Manager& m_;
  std::shared_ptr<core::Item> it_;
  Script script_;
  util::Done done_, started_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;                           // guarded by mu_
  bool stopped_ = false;                            // guarded by mu_
  int stops_ = 0;                                   // guarded by mu_
  int journals_ = 0;                                // guarded by mu_
  int64_t done_bytes_ = 0, size_ = -1, conns_ = 0;  // guarded by mu_
};

// Makes scripted runners for a manager and keeps every one made, in order.
class ScriptedRunners {
 public:
  // The script of the next runners; a function of the item may choose per download.
  void set_script(std::function<Script(const core::Item&)> fn);

  core::RunnerFactory factory();
  std::vector<std::shared_ptr<ScriptedRunner>> made() const;
  // Waits until n runners were made; false at the deadline.
  bool wait_made(size_t n, std::chrono::milliseconds d) const;
  std::shared_ptr<ScriptedRunner> last() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::shared_ptr<ScriptedRunner>> made_;  // guarded by mu_
  std::function<Script(const core::Item&)> script_ = [](const core::Item&) { return Script{}; };
};

// Polls the condition until it holds or the time is up.
bool eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds within = std::chrono::seconds(10));

}  // namespace qlm::testing
