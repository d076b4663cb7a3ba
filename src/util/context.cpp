#include "util/context.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <thread>
#include <vector>

namespace qlm::util {

struct Context::Hook::Entry {
  std::function<void()> fn;
  std::list<Entry*>::iterator at;  // its place in State::hooks while listed
  bool listed = false;
};

struct Context::State {
  std::atomic<bool> cancelled{false};  // set under mu, read without it
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the parent alive while linked to it
  std::mutex mu;
  // Wakes the waiters of wait_for and wait, and a hook's removal waiting for its end.
  std::condition_variable cv;
  // Guarded by mu.
  std::list<std::weak_ptr<State>> children;
  std::list<Hook::Entry*> hooks;
  Hook::Entry* running = nullptr;  // the hook that a cancel runs now
  std::thread::id runner;          // the thread that runs it
  // Guarded by the parent's mu: this state's place in the parent's list of children.
  std::list<std::weak_ptr<State>>::iterator inParent;
  bool linked = false;

  ~State() {
    if (!linked) return;
    std::scoped_lock lock(parent->mu);
    parent->children.erase(inParent);
  }
};

void Context::cancel_state(const std::shared_ptr<State>& s) {
  std::vector<std::shared_ptr<State>> kids;
  {
    std::unique_lock lock(s->mu);
    if (s->cancelled.load(std::memory_order_relaxed)) return;
    s->cancelled.store(true, std::memory_order_release);
    s->cv.notify_all();
    // A child that is being destroyed is gone already: it cannot be locked any more.
    for (auto& w : s->children) {
      if (auto c = w.lock()) kids.push_back(std::move(c));
    }
    // Each hook runs with the lock let go, so that it may cancel, wait, or add and remove hooks.
    while (!s->hooks.empty()) {
      Hook::Entry* e = s->hooks.front();
      s->hooks.pop_front();
      e->listed = false;
      s->running = e;
      s->runner = std::this_thread::get_id();
      lock.unlock();
      e->fn();
      lock.lock();
      s->running = nullptr;
      s->cv.notify_all();
    }
  }
  for (auto& c : kids) cancel_state(c);
}

Context::Context() : s_(std::make_shared<State>()) {}

Context Context::make_child(std::optional<Clock::time_point> deadline) const {
  auto c = std::make_shared<State>();
  c->deadline = s_->deadline;
  if (deadline && (!c->deadline || *deadline < *c->deadline)) c->deadline = deadline;
  std::scoped_lock lock(s_->mu);
  if (s_->cancelled.load(std::memory_order_relaxed)) {
    // A child of an ended context starts ended.
    c->cancelled.store(true, std::memory_order_release);
  } else {
    c->parent = s_;
    c->inParent = s_->children.insert(s_->children.end(), c);
    c->linked = true;
  }
  return Context(std::move(c));
}

Context Context::child() const { return make_child(std::nullopt); }

Context Context::with_timeout(Clock::duration d) const { return make_child(Clock::now() + d); }

Context Context::with_deadline(Clock::time_point t) const { return make_child(t); }

void Context::cancel() const { cancel_state(s_); }

bool Context::stopped() const {
  if (s_->cancelled.load(std::memory_order_acquire)) return true;
  return s_->deadline && Clock::now() >= *s_->deadline;
}

bool Context::deadline_exceeded() const {
  return !s_->cancelled.load(std::memory_order_acquire) && s_->deadline &&
         Clock::now() >= *s_->deadline;
}

std::optional<Context::Clock::time_point> Context::deadline() const { return s_->deadline; }

bool Context::wait_for(Clock::duration d) const {
  auto until = Clock::now() + d;
  bool limited = s_->deadline && *s_->deadline < until;
  if (limited) until = *s_->deadline;
  std::unique_lock lock(s_->mu);
  bool stop = s_->cv.wait_until(lock, until, [&] { return s_->cancelled.load(); });
  if (stop) return false;
  return !limited;
}

void Context::wait() const {
  std::unique_lock lock(s_->mu);
  if (s_->deadline) {
    s_->cv.wait_until(lock, *s_->deadline, [&] { return s_->cancelled.load(); });
  } else {
    s_->cv.wait(lock, [&] { return s_->cancelled.load(); });
  }
}

Context::Hook Context::on_cancel(std::function<void()> fn) const {
  Hook h;
  {
    std::scoped_lock lock(s_->mu);
    if (!s_->cancelled.load(std::memory_order_relaxed)) {
      h.s_ = s_;
      h.e_ = std::make_unique<Hook::Entry>();
      h.e_->fn = std::move(fn);
      h.e_->at = s_->hooks.insert(s_->hooks.end(), h.e_.get());
      h.e_->listed = true;
      return h;
    }
  }
  fn();
  return h;
}

Context::Hook::Hook() = default;
Context::Hook::Hook(Hook&& other) noexcept = default;
Context::Hook::~Hook() { reset(); }

Context::Hook& Context::Hook::operator=(Hook&& other) noexcept {
  if (this != &other) {
    reset();
    s_ = std::move(other.s_);
    e_ = std::move(other.e_);
  }
  return *this;
}

void Context::Hook::reset() {
  if (!e_) return;
  {
    std::unique_lock lock(s_->mu);
    if (e_->listed) {
      s_->hooks.erase(e_->at);
      e_->listed = false;
    } else {
      // Taken off the list by a cancel: wait for its end unless this thread is running it.
      s_->cv.wait(lock, [&] {
        return s_->running != e_.get() || s_->runner == std::this_thread::get_id();
      });
    }
  }
  e_.reset();
  s_.reset();
}

Error Context::err() const { return canceled(); }

Done::Done() : s_(std::make_shared<State>()) {}

void Done::close() const {
  std::lock_guard lock(s_->mu);
  s_->closed = true;
  s_->cv.notify_all();
}

bool Done::closed() const {
  std::lock_guard lock(s_->mu);
  return s_->closed;
}

void Done::wait() const {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->closed; });
}

bool Done::wait_for(std::chrono::steady_clock::duration d) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, d, [&] { return s_->closed; });
}

}  // namespace qlm::util
