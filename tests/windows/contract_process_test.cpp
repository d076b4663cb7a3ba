// Child processes of the Windows platform layer: command lines, environment, pipes, files, waits,
// kills and Run.
#include <cstdio>
#include <thread>

#include "contract.h"
#include "util/strings.h"

namespace qlm::contract {
namespace {

using namespace std::chrono_literals;

// Runs plat::Process and plat::Run against children that are this same executable in a --child
// mode, and judges them by their output, exit code and process_alive. run_out gives a child's
// whole output, or the error message in angle brackets, so a failed start shows up in the
// comparison. Sleepers last 20 seconds while the time limits on them are far shorter, so a pass
// means the platform layer acted and the sleeper did not just run out. Grandchildren are known by
// the IDs their parents print.
std::string run_out(plat::Command cmd) {
  util::Context ctx;
  auto out = plat::Run(ctx.with_timeout(20s), std::move(cmd));
  if (!out) return "<" + out.error().msg + ">";
  return out->out;
}

TEST(WinProcess, ArgumentsReachTheChildAsTheyAre) {
  // Windows passes a single command line, so each argument must survive being quoted and split
  // again. An empty argument vanishes unless quoted, blanks and tabs separate, and backslashes
  // before a quote have to be doubled.
  const std::vector<std::string> args = {"plain",         "",           "two words",
                                         "quote\"inside", "trailing\\", "back\\\\slash \"q\" ",
                                         "tab\there",     "\"",         "\\\\server\\share\\",
                                         "v\xe1\xbb\x87t"};
  // The leading "args" picks the child mode and is not echoed, as child_main prints from index 1.
  std::vector<std::string> all = {"args"};
  all.insert(all.end(), args.begin(), args.end());
  std::string expected;
  for (const auto& a : args) expected += "[" + a + "]\n";
  EXPECT_EQ(run_out(child(all)), expected);
}

TEST(WinProcess, EnvironmentAndWorkingFolder) {
  TempDir tmp;
  plat::Command cmd = child({"env", "QLM_CHILD_VALUE"});
  // The given list replaces the inherited environment, so it starts as a full copy with one value
  // added.
  cmd.env = plat::Environ();
  cmd.env->push_back("QLM_CHILD_VALUE=given");
  cmd.dir = tmp.path();
  auto lines = run_out(cmd);
  EXPECT_EQ(lines, "given\n" + tmp.path() + "\n");
  ScopedEnv env;
  env.set("QLM_CHILD_VALUE", "inherited");
  // With no env set the child gets this process's own variables. Its folder is not fixed here, so
  // the first line alone is compared.
  EXPECT_TRUE(run_out(child({"env", "QLM_CHILD_VALUE"})).starts_with("inherited\n"));
}

TEST(WinProcess, StartFailuresAreErrors) {
  TempDir tmp;
  plat::Command cmd;
  // A bare name is searched for in %PATH% and gets its own message; the full paths below fail in
  // the system's start call and are reported with "fork/exec".
  cmd.program = "no-such-program-here";
  auto p = plat::Process::start(cmd);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().msg, "exec: \"no-such-program-here\": executable file not found in %PATH%");
  EXPECT_TRUE(p.error().missing());
  cmd.program = tmp.file("missing.exe");
  p = plat::Process::start(cmd);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().msg.starts_with("fork/exec " + cmd.program + ": ")) << p.error().msg;
  cmd.program = tmp.path();
  EXPECT_FALSE(plat::Process::start(cmd));
  write_file(tmp.file("fake.exe"), "not a program");
  cmd.program = tmp.file("fake.exe");
  p = plat::Process::start(cmd);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().msg.starts_with("fork/exec ")) << p.error().msg;
  // A command line ends at the first zero, so such an argument cannot be passed whole and is
  // refused.
  plat::Command bad = child({"args", std::string("a\0b", 3)});
  EXPECT_FALSE(plat::Process::start(bad));
  cmd.program = "";
  EXPECT_FALSE(plat::Process::start(cmd));
  plat::Command noOut = child({"args"});
  noOut.out = plat::Stdio::file(tmp.file("no\\such\\out.txt"));
  EXPECT_FALSE(plat::Process::start(noOut));
}

TEST(WinProcess, PipesInAndOutAndFiles) {
  TempDir tmp;
  plat::Command cmd = child({"cat"});
  cmd.in = plat::Stdio::pipe();
  cmd.out = plat::Stdio::pipe();
  auto p = plat::Process::start(cmd);
  ASSERT_TRUE(p) << p.error().msg;
  ASSERT_TRUE(p->write_in("one\ntwo\n"));
  // Without this the child would go on waiting for input, and the read loop below would never see
  // the end of its output.
  p->close_in();
  std::string got;
  char buf[256];
  for (;;) {
    auto n = p->read_out(buf, sizeof buf);
    ASSERT_TRUE(n);
    // A read of 0 bytes is the end of the output, not an error.
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(util::trim(got), "got:one\ngot:two") << got;
  auto st = p->wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());

  write_file(tmp.file("in.txt"), "from a file\n");
  plat::Command fileCmd = child({"cat"});
  fileCmd.in = plat::Stdio::file(tmp.file("in.txt"));
  fileCmd.out = plat::Stdio::file(tmp.file("out.txt"));
  auto q = plat::Process::start(fileCmd);
  ASSERT_TRUE(q) << q.error().msg;
  // Waiting first makes sure the child has finished writing out.txt before it is read.
  ASSERT_TRUE(q->wait());
  EXPECT_EQ(util::trim(read_file(tmp.file("out.txt"))), "got:from a file");
  std::string list = access_list(tmp.file("out.txt"));
  // The output file must carry no access entry for Everyone (WD).
  EXPECT_EQ(list.find(";;;WD)"), std::string::npos) << list;

  // Writing to a child that has ended is an error, not the end of this program.
  plat::Command gone = child({"exit", "0"});
  gone.in = plat::Stdio::pipe();
  auto r = plat::Process::start(gone);
  ASSERT_TRUE(r);
  // Once the child has ended, nobody holds the reading end of its input pipe.
  ASSERT_TRUE(r->wait());
  std::string big(1 << 20, 'x');
  EXPECT_FALSE(r->write_in(big));
}

TEST(WinProcess, ExitCodesAndWaitsFromSeveralThreads) {
  auto p = plat::Process::start(child({"exit", "3"}));
  ASSERT_TRUE(p);
  auto st = p->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 3);
  EXPECT_EQ(st->text(), "exit status 3");
  EXPECT_EQ(p->wait()->code, 3);  // a second wait gives the same

  auto sleeper = plat::Process::start(child({"sleep", "20000"}));
  ASSERT_TRUE(sleeper);
  std::optional<plat::ExitStatus> seen;
  std::thread waiter([&] {
    if (auto s = sleeper->wait()) seen = *s;
  });
  // Lets the waiter enter wait() before the kill, so the kill has to wake it.
  std::this_thread::sleep_for(100ms);
  sleeper->kill();
  // join() also orders the threads: seen is written by the waiter and read here without a lock.
  waiter.join();
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->success());
}

TEST(WinProcess, WaitWithAContextEndsWithTheContextAndLeavesTheChild) {
  auto p = plat::Process::start(child({"sleep", "20000"}));
  ASSERT_TRUE(p);
  util::Context ctx;
  auto start = std::chrono::steady_clock::now();
  auto st = p->wait(ctx.with_timeout(200ms));
  // A context that runs out gives an error instead of an exit status, and the child keeps running
  // until the kill below.
  EXPECT_FALSE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(process_alive(p->pid()));
  p->kill();
  // The wait that timed out did not use up the process; it can still be waited for.
  EXPECT_TRUE(p->wait());
  EXPECT_TRUE(eventually([&] { return !process_alive(p->pid()); }));
}

// Wine's taskkill refuses /T, so there the tree kill falls back to the child alone; its own
// child still ends, since it runs in the job of the child that started it, which closes with it.
TEST(WinProcess, KillTreeEndsTheChildAndFallsBackWhereTaskkillCannot) {
  plat::Command cmd = child({"grandchild", "20000"});
  cmd.out = plat::Stdio::pipe();
  auto p = plat::Process::start(cmd);
  ASSERT_TRUE(p) << p.error().msg;
  std::string line;
  char c;
  // Read byte by byte up to the line end: both processes hold the pipe open, so reading to the end
  // of the output would block.
  while (line.find('\n') == std::string::npos) {
    auto n = p->read_out(&c, 1);
    ASSERT_TRUE(n && *n == 1) << "the child ended before naming its own child";
    line += c;
  }
  int64_t grandchild = std::stoll(util::trim(line));
  ASSERT_TRUE(process_alive(grandchild));
  plat::KillTree(*p);
  EXPECT_TRUE(eventually([&] { return !process_alive(p->pid()); }));
  EXPECT_TRUE(eventually([&] { return !process_alive(grandchild); }));
  plat::KillTree(*p);  // a child that ended already does not fail the caller
  plat::Process never;
  plat::KillTree(never);
}

TEST(WinProcess, RunEndsWithTheContextAndStopsWaitingForHeldOutput) {
  util::Context ctx;
  auto start = std::chrono::steady_clock::now();
  // drain limits how long Run goes on reading once the child is gone.
  plat::RunOptions opt;
  opt.drain = 300ms;
  opt.killTree = false;
  auto out = plat::Run(ctx.with_timeout(300ms), child({"sleep", "20000"}), opt);
  ASSERT_TRUE(out) << out.error().msg;
  // Being stopped by the context is a result with canceled set, not an error.
  EXPECT_TRUE(out->canceled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);

  // A grandchild keeps the output pipe open after the child ended.
  start = std::chrono::steady_clock::now();
  // With "0" the child ends at once while its sleeper holds the output pipe for 20 seconds; Run
  // has to give up after drain and still return the ID printed so far.
  auto held = plat::Run(ctx.with_timeout(20s), child({"grandchild", "0"}), opt);
  ASSERT_TRUE(held) << held.error().msg;
  EXPECT_FALSE(held->canceled);
  EXPECT_TRUE(held->status.success());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  int64_t grandchild = std::atoll(util::trim(held->out).c_str());
  EXPECT_GT(grandchild, 0) << held->out;
  end_process(grandchild);

  plat::RunOptions small;
  // The child writes 500 blocks of 1000 bytes; 1500 bytes are kept, and passing the limit does not
  // make the child fail.
  small.maxOutput = 1500;
  auto chatter = plat::Run(ctx.with_timeout(20s), child({"chatter", "500"}), small);
  ASSERT_TRUE(chatter);
  EXPECT_EQ(chatter->out.size(), 1500u);
  EXPECT_TRUE(chatter->status.success());
  auto err = plat::Run(ctx.with_timeout(20s), child({"stderr", "to standard error"}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->err, "to standard error");
}

TEST(WinProcess, StartDetachedAndDestroyingARunningProcess) {
  auto start = std::chrono::steady_clock::now();
  // This sleeper is short because the test gets no ID to end it by.
  ASSERT_TRUE(plat::StartDetached(self(), {"--child", "sleep", "1500"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(plat::StartDetached("no-such-program-here", {}));
  // Declared outside the block so that the ID outlives the Process, whose destructor must end the
  // child.
  int64_t pid;
  {
    auto p = plat::Process::start(child({"sleep", "20000"}));
    ASSERT_TRUE(p);
    pid = p->pid();
    ASSERT_TRUE(process_alive(pid));
  }
  EXPECT_TRUE(eventually([&] { return !process_alive(pid); }));
}

TEST(WinProcess, ToolsEndWithTheProgramAndKeptProgramsStay) {
  plat::Command cmd = child({"tools"});
  cmd.out = plat::Stdio::pipe();
  cmd.keep = true;  // the stand-in program, outside this program's own job
  auto p = plat::Process::start(cmd);
  ASSERT_TRUE(p);
  std::string line;
  char c;
  // Stops at the end of the output too: if a start fails, the child prints nothing and the sscanf
  // below reports the empty line.
  while (line.find('\n') == std::string::npos) {
    auto n = p->read_out(&c, 1);
    if (!n || *n == 0) break;
    line += c;
  }
  int64_t tool = 0, kept = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "%lld %lld", reinterpret_cast<long long*>(&tool),
                        reinterpret_cast<long long*>(&kept)),
            2)
      << line;
  ASSERT_TRUE(process_alive(tool));
  p->kill();  // the program ends without a word to its children
  ASSERT_TRUE(p->wait());
  // Two seconds is far less than the tool's own 20, so its end must come from the program's end.
  EXPECT_TRUE(eventually([&] { return !process_alive(tool); }, 2s));
  EXPECT_TRUE(process_alive(kept));
  // The kept program has no other owner here and would sleep on.
  end_process(kept);
}

}  // namespace
}  // namespace qlm::contract
