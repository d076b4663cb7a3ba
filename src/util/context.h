// Cancellation contexts and one-shot latches: the stop signal that every blocking call of the
// program takes, with an optional deadline and a parent whose end also ends the child.
//
// A context keeps its own list of children and hooks instead of std::stop_callback: the C++
// library of the Windows build (MinGW-w64's GCC 12) ends a callback's removal, when another
// thread is running it, with a semaphore wait whose wake-up can be lost, and the removing
// thread then sleeps for good. The waits here are plain mutexes and condition variables.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "util/error.h"

namespace qlm::util {

class Context {
  struct State;

 public:
  using Clock = std::chrono::steady_clock;

  // A root context: it ends only when cancel() is called.
  Context();

  // A child that ends when this context ends, when it is cancelled itself, or at its deadline.
  Context child() const;
  Context with_timeout(Clock::duration d) const;
  Context with_deadline(Clock::time_point t) const;

  // Ends this context and every child made from it. Safe from any thread, any number of times.
  void cancel() const;

  // True once cancelled (here or in a parent) or past the deadline.
  bool stopped() const;
  // True when the context ended through its deadline rather than through cancel().
  bool deadline_exceeded() const;
  std::optional<Clock::time_point> deadline() const;

  // Waits for the duration unless the context ends first; true when the whole wait passed.
  bool wait_for(Clock::duration d) const;
  // Waits until the context ends.
  void wait() const;

  // A function that runs once when the context is cancelled (here or in a parent), on the
  // thread that cancels it, or at once on this thread when it has been already; a deadline does
  // not run it (callers that need the deadline poll stopped() or use wait_for()). Destroying the
  // hook removes the function; when it is running on another thread then, the destructor waits
  // for its end, so the function must not wait for a lock that the destroying thread holds.
  class Hook {
   public:
    Hook();
    Hook(Hook&& other) noexcept;
    Hook& operator=(Hook&& other) noexcept;
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;
    ~Hook();
    // Removes the function now (see the destructor).
    void reset();

   private:
    friend class Context;
    struct Entry;
    std::shared_ptr<State> s_;
    std::unique_ptr<Entry> e_;
  };
  [[nodiscard]] Hook on_cancel(std::function<void()> fn) const;

  // The error to return when an operation ends because this context ended.
  Error err() const;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Context make_child(std::optional<Clock::time_point> deadline) const;
  static void cancel_state(const std::shared_ptr<State>& s);
  std::shared_ptr<State> s_;
};

// Waits for the duration unless the context ends first; true when the whole wait passed.
inline bool sleepCtx(const Context& ctx, Context::Clock::duration d) { return ctx.wait_for(d); }

// A one-shot signal: closed once, waited on by any number of threads. Copies share the latch.
class Done {
 public:
  Done();
  void close() const;
  bool closed() const;
  void wait() const;
  // True when the latch closed within the duration.
  bool wait_for(std::chrono::steady_clock::duration d) const;

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    bool closed = false;  // guarded by mu
  };
  std::shared_ptr<State> s_;
};

}  // namespace qlm::util
