// A control server on a free loopback port over a manager with scripted engines, with short
// connection limits, a clock that tests move, and recorders for windows, quits and shutdowns.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "api/server.h"
#include "support/api_client.h"
#include "support/manager_fixture.h"

namespace qlm::testing {

struct OpenedWindow {
  std::string address;
  int width = 0;
  int height = 0;
};

class ApiFixture : public ManagerFixture {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Routes a test adds before serving starts.
  virtual void registerExtra(api::Server&) {}
  // Options a test changes before the server is built.
  virtual void adjust(api::Options&) {}
  // The manager under the server: scripted engines unless a test wants the real ones.
  virtual std::shared_ptr<core::Manager> openManager() { return open_scripted(); }

  std::string url(const std::string& path) const;
  // A request of the pages: the UI token, and a JSON body when one is given.
  HttpAnswer ui(const std::string& method, const std::string& path,
                const std::optional<std::string>& body);
  void advance(std::chrono::milliseconds d);
  std::vector<OpenedWindow> windows();
  // The JSON of a 200 answer (failing the test otherwise), and the "error" text of an answer.
  boost::json::value ok(const HttpAnswer& a);
  std::string error(const HttpAnswer& a);

  std::shared_ptr<core::Manager> m;
  std::shared_ptr<api::Server> srv;
  api::Options opts;
  std::atomic<int> quits{0};
  std::atomic<int> aborts{0};
  std::atomic<int64_t> shutdownAsked{0};
  std::atomic<bool> shutdownFails{false};

 private:
  std::jthread serving_;
  std::atomic<int64_t> offsetMs_{0};
  std::mutex winMu_;
  std::vector<OpenedWindow> windows_;  // guarded by winMu_
};

}  // namespace qlm::testing
