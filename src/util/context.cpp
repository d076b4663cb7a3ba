#include "util/context.h"

#include <algorithm>

namespace qlm::util {

struct Context::State {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the parent's source alive while linked to it
  std::mutex mu;
  std::condition_variable_any cv;
  // Wakes waiters when a stop is requested; declared after source so it is destroyed first.
  std::optional<std::stop_callback<std::function<void()>>> wake;
  std::optional<std::stop_callback<std::function<void()>>> from_parent;

  void arm() {
    wake.emplace(source.get_token(), std::function<void()>([this] {
                   std::lock_guard lock(mu);
                   cv.notify_all();
                 }));
  }
};

Context::Context() : s_(std::make_shared<State>()) { s_->arm(); }

Context Context::make_child(std::optional<Clock::time_point> deadline) const {
  auto c = std::make_shared<State>();
  c->parent = s_;
  c->deadline = s_->deadline;
  if (deadline && (!c->deadline || *deadline < *c->deadline)) c->deadline = deadline;
  c->arm();
  State* raw = c.get();
  c->from_parent.emplace(s_->source.get_token(),
                         std::function<void()>([raw] { raw->source.request_stop(); }));
  return Context(std::move(c));
}

Context Context::child() const { return make_child(std::nullopt); }

Context Context::with_timeout(Clock::duration d) const { return make_child(Clock::now() + d); }

Context Context::with_deadline(Clock::time_point t) const { return make_child(t); }

void Context::cancel() const { s_->source.request_stop(); }

bool Context::stopped() const {
  if (s_->source.stop_requested()) return true;
  return s_->deadline && Clock::now() >= *s_->deadline;
}

bool Context::deadline_exceeded() const {
  return !s_->source.stop_requested() && s_->deadline && Clock::now() >= *s_->deadline;
}

std::optional<Context::Clock::time_point> Context::deadline() const { return s_->deadline; }

bool Context::wait_for(Clock::duration d) const {
  auto until = Clock::now() + d;
  bool limited = s_->deadline && *s_->deadline < until;
  if (limited) until = *s_->deadline;
  std::unique_lock lock(s_->mu);
  bool stop = s_->cv.wait_until(lock, until, [&] { return s_->source.stop_requested(); });
  if (stop) return false;
  return !limited;
}

void Context::wait() const {
  std::unique_lock lock(s_->mu);
  if (s_->deadline) {
    s_->cv.wait_until(lock, *s_->deadline, [&] { return s_->source.stop_requested(); });
  } else {
    s_->cv.wait(lock, [&] { return s_->source.stop_requested(); });
  }
}

std::stop_token Context::token() const { return s_->source.get_token(); }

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
