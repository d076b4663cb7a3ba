/*
 * Lets a test decide when and how a runner ends. The factory builds each runner from the current
 * script and records it; run() then signals its start, blocks on cv_ until release() or stop()
 * wakes it, and reports to the manager through finishRun. The flags and counters that the run's
 * thread shares with the test are guarded by mu_.
 */
#include "support/scripted_runner.h"

#include <stdexcept>
#include <thread>

namespace qlm::testing {

ScriptedRunner::ScriptedRunner(core::Manager& m, std::shared_ptr<core::Item> it, Script s)
    : m_(m), it_(std::move(it)), script_(std::move(s)) {}

int64_t ScriptedRunner::connCount() {
  std::lock_guard lock(mu_);
  return conns_;
}

std::pair<int64_t, int64_t> ScriptedRunner::progress() {
  std::lock_guard lock(mu_);
  return {done_bytes_, size_};
}

void ScriptedRunner::set_progress(int64_t done, int64_t size, int64_t conns) {
  std::lock_guard lock(mu_);
  done_bytes_ = done;
  size_ = size;
  conns_ = conns;
}

bool ScriptedRunner::journal() {
  std::lock_guard lock(mu_);
  ++journals_;
  return false;
}

int ScriptedRunner::journals() const {
  std::lock_guard lock(mu_);
  return journals_;
}

int ScriptedRunner::stops() const {
  std::lock_guard lock(mu_);
  return stops_;
}

void ScriptedRunner::run() {
  if (script_.atStart) script_.atStart(m_, *it_);
  started_.close();
  bool was_stopped = false;
  {
    std::unique_lock lock(mu_);
    // With ignoreStop set, stop() still counts and sets stopped_, but only release() ends this
    // wait.
    cv_.wait(lock, [&] { return released_ || (stopped_ && !script_.ignoreStop); });
    // Release wins: when both flags are set by the time the wait ends, the scripted result is
    // reported, not the stopped one.
    was_stopped = !released_;
  }
  if (script_.throwInRun) throw std::runtime_error("scripted fault");
  // The default of -1 leaves the record alone, while 0 is written as a real count.
  if (script_.doneAtEnd >= 0) {
    int64_t d = script_.doneAtEnd;
    m_.update(*it_, [d](core::Item& i) { i.d.done = d; });
  }
  if (was_stopped) {
    m_.finishRun(it_, this, false, std::nullopt, script_.progressed, "");
  } else {
    m_.finishRun(it_, this, script_.ok, script_.failure, script_.progressed, script_.nextKind);
    if (script_.reportTwice) {
      m_.finishRun(it_, this, script_.ok, script_.failure, script_.progressed, script_.nextKind);
    }
  }
  // Closed last, so whoever waits on doneChan() finds that finishRun has already returned.
  done_.close();
}

void ScriptedRunner::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  ++stops_;
  cv_.notify_all();
}

void ScriptedRunner::release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

void ScriptedRunners::set_script(std::function<Script(const core::Item&)> fn) {
  std::lock_guard lock(mu_);
  script_ = std::move(fn);
}

// The returned function holds a bare this, so this object must outlive it.
core::RunnerFactory ScriptedRunners::factory() {
  return [this](core::Manager& m, const std::shared_ptr<core::Item>& it)
             -> util::Result<std::shared_ptr<core::Runner>> {
    std::lock_guard lock(mu_);
    // The script function runs with mu_ held, so it must not call set_script(), made() or last().
    auto r = std::make_shared<ScriptedRunner>(m, it, script_(*it));
    made_.push_back(r);
    cv_.notify_all();
    return std::shared_ptr<core::Runner>(r);
  };
}

std::vector<std::shared_ptr<ScriptedRunner>> ScriptedRunners::made() const {
  std::lock_guard lock(mu_);
  return made_;
}

bool ScriptedRunners::wait_made(size_t n, std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return made_.size() >= n; });
}

std::shared_ptr<ScriptedRunner> ScriptedRunners::last() const {
  std::lock_guard lock(mu_);
  return made_.empty() ? nullptr : made_.back();
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline, so even a zero wait tests the condition once.
  return cond();
}

}  // namespace qlm::testing
