// A test with a temporary data folder and managers opened on it, closed at the end; the log
// lines are kept, and scripted runners stand in for the engines when a test asks.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/manager.h"
#include "support/scripted_runner.h"
#include "support/temp_dir.h"

namespace qlm::testing {

class ManagerFixture : public DataDirTest {
 protected:
  void TearDown() override;

  // Opens a manager on data(); resuming at start is off unless the options ask for it.
  std::shared_ptr<core::Manager> open(core::Options o = {}, bool resume = false);
  // The same with the scripted runners as its engines.
  std::shared_ptr<core::Manager> open_scripted(core::Options o = {});
  void close(const std::shared_ptr<core::Manager>& m);
  std::vector<std::string> logged();
  // A copy of a download's record, and whether it has a run now.
  core::Download record(const std::shared_ptr<core::Manager>& m, const std::string& id);
  bool running(const std::shared_ptr<core::Manager>& m, const std::string& id);

  ScriptedRunners runners_;
  std::vector<std::shared_ptr<core::Manager>> open_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

core::AddRequest req(std::string url);

}  // namespace qlm::testing
