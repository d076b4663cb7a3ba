// The program's one logging function: a sink for finished lines, called with a format and its
// arguments. An empty Logf drops everything.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace qlm::util {

class Logf {
 public:
  using Sink = std::function<void(std::string_view line)>;

  Logf() = default;
  explicit Logf(Sink sink) : sink_(std::move(sink)) {}

  template <class... Args>
  void operator()(fmt::format_string<Args...> f, Args&&... args) const {
    if (!sink_) return;
    sink_(fmt::format(f, std::forward<Args>(args)...));
  }

  void line(std::string_view text) const {
    if (sink_) sink_(text);
  }

  explicit operator bool() const { return static_cast<bool>(sink_); }

 private:
  Sink sink_;
};

// "YYYY/MM/DD HH:MM:SS" of the local time, the prefix of every log line.
std::string log_timestamp();

}  // namespace qlm::util
