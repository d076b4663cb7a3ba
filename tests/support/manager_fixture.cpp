/*
 * Opens managers on the test's data folder, lists each one, and at teardown releases scripted runs
 * and closes what the test left open. Log lines arrive through a callback that appends under a
 * lock, because logged() may copy them while a manager is writing. Scripted runners are installed
 * once a manager has opened.
 */
#include "support/manager_fixture.h"

namespace qlm::testing {

void ManagerFixture::TearDown() {
  for (auto& m : open_) {
    // Runs still held by a test are let go so that Close does not wait for them.
    for (auto& r : runners_.made()) r->release();
    m->Close();
  }
}

std::shared_ptr<core::Manager> ManagerFixture::open(core::Options o, bool resume) {
  o.dataDir = data();
  if (!resume) o.noAutoResume = true;
  o.logf = util::Logf([this](std::string_view line) {
    std::lock_guard lock(log_mu_);
    log_.emplace_back(line);
  });
  auto m = core::Manager::NewManager(std::move(o));
  EXPECT_TRUE(m) << (m ? "" : m.error().msg);
  if (!m) return nullptr;
  open_.push_back(*m);
  return *m;
}

std::shared_ptr<core::Manager> ManagerFixture::open_scripted(core::Options o) {
  auto m = open(std::move(o));
  if (m) m->setRunnerFactory(runners_.factory());
  return m;
}

void ManagerFixture::close(const std::shared_ptr<core::Manager>& m) {
  m->Close();
  // Taken off the list so that TearDown does not close it again.
  std::erase(open_, m);
}

std::vector<std::string> ManagerFixture::logged() {
  std::lock_guard lock(log_mu_);
  return log_;
}

core::Download ManagerFixture::record(const std::shared_ptr<core::Manager>& m,
                                      const std::string& id) {
  // The id must be known: the lookup's result is dereferenced directly.
  return m->copyOf(*m->get(id));
}

bool ManagerFixture::running(const std::shared_ptr<core::Manager>& m, const std::string& id) {
  auto it = m->get(id);
  std::lock_guard lock(m->mu);
  return it && it->run;
}

core::AddRequest req(std::string url) {
  core::AddRequest r;
  r.url = std::move(url);
  return r;
}

}  // namespace qlm::testing
