// Byte-rate tools: a token-bucket Limiter that may run into debt, held globally and per
// download, and a SpeedMeter that gives a download's speed from timed byte counts.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "util/context.h"
#include "util/error.h"

namespace qlm::core {

class Limiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Limiter(double rate = 0);
  // Sets the rate in bytes per second (negative counts as 0, no limit) and empties the bucket;
  // callers waiting on the old rate are let through within a quarter second.
  void SetRate(double rate);
  int64_t Rate() const;
  // Waits until n bytes may pass or until the context ends. Callers pass in the order they
  // came, each once the debt before it and its own n are paid, so that the rate holds for any
  // number of callers; a stop ends the wait at once.
  util::Result<> Wait(const util::Context& ctx, int64_t n);

 private:
  mutable std::mutex mu_;
  double rate_ = 0;         // guarded by mu_
  double tokens_ = 0;       // guarded by mu_; negative: a debt
  Clock::time_point last_;  // guarded by mu_
  uint64_t epoch_ = 0;      // guarded by mu_; raised by every SetRate
};

class SpeedMeter {
 public:
  using Clock = std::chrono::steady_clock;

  void Add(Clock::time_point t, int64_t bytes);
  void Reset();
  // Bytes per second over at most the window.
  int64_t Rate(Clock::duration window) const;

 private:
  struct Sample {
    Clock::time_point t;
    int64_t b = 0;
  };
  mutable std::mutex mu_;
  std::array<Sample, 64> samples_{};  // guarded by mu_
  size_t head_ = 0;                   // guarded by mu_
  size_t count_ = 0;                  // guarded by mu_
};

}  // namespace qlm::core
