// Child processes: arguments, environment, folders and streams, waits that a context ends, the
// kill of a child with its whole tree, the end of every tool with the program, and the reaping of
// children left to run.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plat/launcher_linux.h"
#include "plat/plat.h"
#include "support/plat_helpers.h"
#include "support/temp_dir.h"

namespace qlm::plat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qlm::testing::TempDir;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Builds a shell command. The word "sh" after the script becomes $0, so the first extra argument
// is $1 and "$@" holds exactly args.
Command sh(const std::string& script, std::vector<std::string> args = {}) {
  Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", script, "sh"};
  for (auto& a : args) cmd.args.push_back(std::move(a));
  return cmd;
}

// Runs a command to its end under a time limit. A failed start marks the test as failed and gives
// an empty Output, so callers can go on reading fields. Reaching the limit is no error here; it
// shows as canceled in the Output.
Output run(Command cmd, std::chrono::milliseconds limit = 20s, RunOptions opt = {}) {
  util::Context root;
  auto out = Run(root.with_timeout(limit), std::move(cmd), opt);
  EXPECT_TRUE(out) << (out ? "" : out.error().msg);
  return out ? *out : Output{};
}

// A stand-in for the program: starts a tool the way the program does (QLM_TEST_START: "direct",
// "thread" from a thread that ends before the tool, "keep" as a program the user keeps), writes
// the process IDs into QLM_TEST_DIR, and waits to be killed (or ends by itself once the file
// "quit" appears). The tool starts a grandchild of its own, as yt-dlp starts ffmpeg.
QLM_CHILD_MODE(start_tool_then_wait) {
  std::string dir = std::getenv("QLM_TEST_DIR");
  std::string how = std::getenv("QLM_TEST_START");
  Command cmd;
  cmd.program = "/bin/sh";
  // dir reaches the script as $0. The ID is written to a temporary name and then renamed, so
  // whoever sees the file "grandchild" finds the complete number in it. The final wait keeps the
  // shell alive as long as its sleep.
  cmd.args = {"-c",
              "sleep 1000 & echo $! > \"$0/grandchild.tmp\"; mv \"$0/grandchild.tmp\" "
              "\"$0/grandchild\"; wait",
              dir};
  cmd.keep = how == "keep";
  HideChildWindow(cmd);
  Process tool;
  if (how == "thread") {
    // The thread is joined at once, so the thread that started the tool has ended while the tool
    // runs. On Linux a parent-death signal follows the starting thread and not the whole process,
    // so a tool tied to its thread would end here too early.
    std::jthread([&] { tool = Process::start(cmd).value(); }).join();
  } else {
    tool = Process::start(cmd).value();
  }
  // Each temporary stream closes at the end of its statement. "launched" is therefore complete by
  // the time "ready" appears, which is the file the test waits for.
  std::ofstream(dir + "/launched") << tool.pid();
  std::ofstream(dir + "/ready") << "";
  for (int i = 0; i < 6000 && !fs::exists(dir + "/quit"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::_Exit(0);  // no destructor ends the tool: only its launcher can
}

// Reads one byte at a time so that nothing after the newline is taken from the pipe. The newline
// is dropped; at the end of the stream or on an error the text read so far is returned, so an
// empty result can also mean that nothing came.
std::string read_line(Process& p) {
  std::string line;
  char c;
  while (true) {
    auto n = p.read_out(&c, 1);
    if (!n || *n == 0 || c == '\n') break;
    line += c;
  }
  return line;
}

TEST(PlatProcess, ArgumentsReachTheChildAsTheyAre) {
  // Each argument would change if a shell or a joined command line came between: a blank, a
  // substitution, quotes, an empty string, something that looks like an option, and a letter
  // outside ASCII. The script puts each in brackets, so the empty one shows as [].
  const std::vector<std::string> args = {"two words", "$(echo no)", "'\"", "", "-n", "ü"};
  auto out = run(sh("for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo err >&2; exit 3", args));
  EXPECT_EQ(out.out, "[two words][$(echo no)]['\"][][-n][ü]");
  EXPECT_EQ(out.err, "err\n");
  EXPECT_EQ(out.status.code, 3);
  EXPECT_FALSE(out.status.success());
  EXPECT_EQ(out.status.text(), "exit status 3");
}

TEST(PlatProcess, EnvironmentAndWorkingFolder) {
  TempDir tmp;
  // ${HOME-unset} gives "unset" only if HOME is missing altogether, not if it is empty. That shows
  // that a given env replaces the program's environment instead of adding to it.
  Command cmd = sh("printf '%s|%s|' \"$QLM_A\" \"${HOME-unset}\"; pwd");
  cmd.env = std::vector<std::string>{"QLM_A=1 2"};
  cmd.dir = tmp.path();
  auto out = run(cmd);
  // pwd prints the resolved path, while the temporary folder may be reached through a symbolic
  // link, so the expected path is resolved as well.
  EXPECT_EQ(out.out, "1 2|unset|" + fs::canonical(tmp.path()).string() + "\n");

  cmd.env.reset();  // the program's own environment
  qlm::testing::ScopedEnv env;
  env.set("QLM_A", "inherited");
  EXPECT_THAT(run(cmd).out, ::testing::StartsWith("inherited|"));
}

TEST(PlatProcess, StartFailuresAreErrors) {
  TempDir tmp;
  qlm::testing::write_file(tmp.file("data.txt"), "not a program");
  struct Case {
    Command cmd;
    std::string want;
  };
  Command nul_arg = sh("true");
  nul_arg.args.push_back(std::string("a\0b", 3));
  Command bad_dir = sh("true");
  bad_dir.dir = tmp.file("missing");
  // The program is fine here, but its output file lies in a folder that does not exist. The start
  // has to fail with the error of that open.
  Command bad_file = sh("true");
  bad_file.out = Stdio::file(tmp.file("missing/out.txt"));
  Command missing;
  missing.program = "qlm-no-such-program";
  Command not_exec;
  not_exec.program = tmp.file("data.txt");
  Command empty;
  const Case cases[] = {
      {nul_arg, "Invalid argument"},
      {bad_dir, "No such file or directory"},
      {bad_file, "open " + tmp.file("missing/out.txt")},
      {missing, "\"qlm-no-such-program\": executable file not found in $PATH"},
      {not_exec, "fork/exec " + tmp.file("data.txt")},
      {empty, "no command"},
  };
  for (const auto& c : cases) {
    auto p = Process::start(c.cmd);
    // Each of these has to fail in start() itself, with a message, and not show up later as the
    // exit status of a child.
    ASSERT_FALSE(p) << c.want;
    EXPECT_THAT(p.error().msg, HasSubstr(c.want));
  }
}

TEST(PlatProcess, PipesInAndOut) {
  Command cmd;
  // The name has no slash, so it is looked up on the PATH.
  cmd.program = "cat";
  cmd.in = Stdio::pipe();
  cmd.out = Stdio::pipe();
  auto p = Process::start(cmd);
  ASSERT_TRUE(p) << p.error().msg;
  ASSERT_TRUE(p->write_in("line one\n"));
  // The answer is read while the child's input is still open, so the line must have gone straight
  // through both pipes.
  EXPECT_EQ(read_line(*p), "line one");
  // cat ends only when its input ends. Without this close the next read would wait for ever; with
  // it cat exits, its output closes and the read returns 0 bytes.
  p->close_in();
  char buf[16];
  EXPECT_EQ(p->read_out(buf, sizeof buf).value_or(99), 0u);
  EXPECT_TRUE(p->wait().value().success());
}

TEST(PlatProcess, WritingToAChildThatStoppedReadingIsAnErrorNotTheProgramsEnd) {
  // The shell closes its own input but stays alive, so the write fails because nobody reads and
  // not because the child is gone.
  Command cmd = sh("exec 0<&-; sleep 5");
  cmd.in = Stdio::pipe();
  auto p = Process::start(cmd);
  ASSERT_TRUE(p);
  std::string chunk(1 << 16, 'x');
  // The first write may come before the shell has closed its input, so writing is repeated until
  // it fails. By default SIGPIPE would end the whole test program at that moment; the write has to
  // return an error instead.
  bool failed = qlm::testing::wait_until([&] { return !p->write_in(chunk); }, 5s);
  EXPECT_TRUE(failed);
  p->kill();
  (void)p->wait();
}

TEST(PlatProcess, OutputIntoAFileIsOwnerOnly) {
  TempDir tmp;
  Command cmd = sh("echo to-file; echo to-err >&2");
  cmd.out = Stdio::file(tmp.file("out.txt"));
  cmd.err = Stdio::file(tmp.file("err.txt"));
  auto p = Process::start(cmd);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->wait());
  EXPECT_EQ(qlm::testing::read_file(tmp.file("out.txt")), "to-file\n");
  EXPECT_EQ(qlm::testing::read_file(tmp.file("err.txt")), "to-err\n");
  // Exactly 0600 is expected: group and others get nothing, whatever the umask is.
  EXPECT_EQ(fs::status(tmp.file("out.txt")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(PlatProcess, NoDescriptorOfTheProgramReachesAChild) {
  TempDir tmp;
  int fd = ::open(tmp.file("held").c_str(), O_CREAT | O_RDWR, 0600);  // no close-on-exec
  // Descriptors 0 to 2 are the child's own streams and would be open there in any case, so the
  // check needs a higher one. Without close-on-exec it would normally survive into the new
  // program.
  ASSERT_GE(fd, 3);
  auto out =
      run(sh("[ -e /proc/self/fd/" + std::to_string(fd) + " ] && echo leaked || echo closed"));
  ::close(fd);
  EXPECT_EQ(out.out, "closed\n");
}

TEST(PlatProcess, ChildrenRunInTheirOwnGroupAndHiddenOnesInTheirOwnSession) {
  for (bool hidden : {false, true}) {
    Command cmd;
    cmd.program = "sleep";
    cmd.args = {"5"};
    // The leader of a new session also leads a group with the same number, so the group check
    // below holds for hidden and other children alike.
    if (hidden) HideChildWindow(cmd);
    auto p = Process::start(cmd);
    ASSERT_TRUE(p);
    std::string pid = std::to_string(p->pid());
    EXPECT_EQ(qlm::testing::proc_stat_field(p->pid(), 5), pid);  // process group
    if (hidden) {
      EXPECT_EQ(qlm::testing::proc_stat_field(p->pid(), 6), pid);  // session
      EXPECT_EQ(qlm::testing::proc_stat_field(p->pid(), 7), "0");  // no controlling terminal
    }
  }  // each is ended and reaped when its Process goes
}

TEST(PlatProcess, KillTreeEndsTheChildAndItsGrandchild) {
  Command cmd = sh("sleep 1000 & echo $!; wait");
  cmd.out = Stdio::pipe();
  auto p = Process::start(cmd);
  ASSERT_TRUE(p);
  // Reading the ID also orders the steps: the line can come only after the grandchild was started,
  // so the kill below has a tree to end.
  long grandchild = std::stol(read_line(*p));
  ASSERT_FALSE(qlm::testing::process_gone(grandchild));
  KillTree(*p);
  auto st = p->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, 9);
  EXPECT_EQ(st->text(), "signal: killed");
  // The grandchild is no child of this program, so another process reaps it. It may stay visible
  // for a moment after its death, hence the polling.
  EXPECT_TRUE(qlm::testing::wait_until([&] { return qlm::testing::process_gone(grandchild); }));
  KillTree(*p);  // after the end: no failure
  // A Process that was never started has no child and no group; killing its tree must do nothing.
  Process never;
  KillTree(never);
}

TEST(PlatProcess, KillEndsOnlyTheChild) {
  Command cmd = sh("sleep 1000 & echo $!; wait");
  cmd.out = Stdio::pipe();
  auto p = Process::start(cmd);
  ASSERT_TRUE(p);
  long grandchild = std::stol(read_line(*p));
  p->kill();
  ASSERT_TRUE(p->wait());
  // The grandchild shares the child's process group but was not signalled, so it must still be
  // there.
  EXPECT_FALSE(qlm::testing::process_gone(grandchild));
  // The child has been reaped by now, so this works only if kill_tree still knows the group after
  // wait().
  p->kill_tree();  // the group outlives its first member
  EXPECT_TRUE(qlm::testing::wait_until([&] { return qlm::testing::process_gone(grandchild); }));
}

TEST(PlatProcess, ASignalToTheChildsIdEndsTheProgramItRuns) {
  // exec replaces the shell without changing its ID, so the number printed by echo $$ is that of
  // the sleep.
  Command cmd = sh("echo $$; exec sleep 30");
  cmd.out = Stdio::pipe();
  auto p = Process::start(cmd);
  ASSERT_TRUE(p);
  long program = std::stol(read_line(*p));
  // The first round uses the child started above; the second needs a new one, since SIGTERM ended
  // the first. SIGTERM can be caught and passed on, SIGKILL cannot, so the running program has to
  // end even if the process behind pid() gets no chance to act.
  for (int sig : {SIGTERM, SIGKILL}) {
    if (sig == SIGKILL) {
      p = Process::start(cmd);
      ASSERT_TRUE(p);
      program = std::stol(read_line(*p));
    }
    ASSERT_EQ(::kill(static_cast<pid_t>(p->pid()), sig), 0);
    auto st = p->wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, sig);
    // The printed ID is watched separately from the wait, because the end of the process behind
    // pid() need not mean the end of the program that was asked for.
    EXPECT_TRUE(qlm::testing::wait_until([&] { return qlm::testing::process_gone(program); }, 2s))
        << sig;
  }
}

TEST(PlatProcess, WaitWithAContextEndsWithTheContextAndLeavesTheChild) {
  Command cmd;
  cmd.program = "sleep";
  cmd.args = {"30"};
  auto p = Process::start(cmd);
  ASSERT_TRUE(p);
  util::Context root;
  auto t0 = Clock::now();
  // The limit ends the wait, not the child: the call fails with "canceled" after about 100 ms and
  // the sleep goes on running.
  auto st = p->wait(root.with_timeout(100ms));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, "canceled");
  EXPECT_LT(Clock::now() - t0, 3s);
  EXPECT_FALSE(qlm::testing::process_gone(p->pid()));

  // The same again with a cancel from another thread. ctx is declared before the thread, so it
  // still exists when the thread is joined at the end of the test.
  util::Context ctx;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  EXPECT_FALSE(p->wait(ctx));
  p->kill();
  // The two waits that were given up must not have used up the exit status: this one still gets
  // it.
  EXPECT_EQ(p->wait(util::Context()).value().signal, 9);
}

TEST(PlatProcess, WaitAndKillFromDifferentThreads) {
  Command cmd;
  cmd.program = "sleep";
  cmd.args = {"30"};
  auto p = Process::start(cmd);
  ASSERT_TRUE(p);
  std::optional<Result<ExitStatus>> st;
  // st is written by this thread and read only after the join, so it needs no lock.
  std::jthread waiter([&] { st = p->wait(); });
  // The pause lets the other thread get into wait() first, so the kill meets a wait that is
  // already under way.
  std::this_thread::sleep_for(50ms);
  KillTree(*p);
  waiter.join();
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->signal, 9);
}

TEST(PlatProcess, RunEndsWhenTheContextEnds) {
  util::Context ctx;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  auto t0 = Clock::now();
  // A context that ends is no error of Run: the result is a value with canceled set, and the
  // output that came before the end is kept.
  auto out = plat::Run(ctx, sh("echo started; sleep 30"));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->canceled);
  EXPECT_EQ(out->out, "started\n");
  EXPECT_LT(Clock::now() - t0, 2s);

  t0 = Clock::now();
  // A time limit has to have the same effect as an explicit cancel.
  auto timed = run(sh("sleep 30"), 200ms);
  EXPECT_TRUE(timed.canceled);
  EXPECT_LT(Clock::now() - t0, 2s);
}

TEST(PlatProcess, RunStopsWaitingForOutputHeldByAGrandchild) {
  // The child is killed alone; its grandchild keeps the output open. The wait still ends within
  // the drain time after the kill.
  util::Context ctx;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  RunOptions opt;
  opt.killTree = false;
  auto t0 = Clock::now();
  auto out = plat::Run(ctx, sh("sleep 30 & echo $!; wait"), opt);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->canceled);
  // The 1.8 seconds include the 100 ms before the cancel. A wait for the end of the output would
  // take the full 30 seconds of the sleep.
  EXPECT_LT(Clock::now() - t0, 1s + 800ms);
  // The child's output was kept although the stream never ended. stol stops at the newline after
  // the number.
  long grandchild = std::stol(out->out);
  EXPECT_FALSE(qlm::testing::process_gone(grandchild));
  ::kill(static_cast<pid_t>(grandchild), SIGKILL);

  // A child that ends on its own while a grandchild holds the output.
  t0 = Clock::now();
  // No context ends here: the shell exits at once with success and leaves the sleep holding its
  // output. The drain time has to apply then too, without the run being called canceled.
  auto done = run(sh("sleep 30 & echo $!"));
  EXPECT_FALSE(done.canceled);
  EXPECT_TRUE(done.status.success());
  EXPECT_LT(Clock::now() - t0, 1s + 800ms);
  ::kill(static_cast<pid_t>(std::stol(done.out)), SIGKILL);
}

TEST(PlatProcess, RunKeepsAtMostTheLimitAndDrainsTheRest) {
  RunOptions opt;
  opt.maxOutput = 1000;
  // 2000 lines of 41 bytes make 82000 bytes, more than the 65536 a Linux pipe usually holds. If
  // reading stopped at the limit of 1000, the shell would block and never write "done".
  auto out = run(sh("i=0; while [ $i -lt 2000 ]; do echo 0123456789012345678901234567890123456789; "
                    "i=$((i+1)); done; echo done >&2"),
                 20s, opt);
  EXPECT_EQ(out.out.size(), 1000u);
  // The limit does not take room from the error stream: its text is complete although the standard
  // output was cut.
  EXPECT_EQ(out.err, "done\n");
  EXPECT_TRUE(out.status.success());
}

TEST(PlatProcess, StartDetachedDoesNotWait) {
  TempDir tmp;
  auto t0 = Clock::now();
  ASSERT_TRUE(StartDetached("/bin/sh", {"-c", "sleep 1; echo ran > \"$0\"", tmp.file("marker")}));
  // The script sleeps for a second before it writes, so less than 800 ms means that the start did
  // not wait for it.
  EXPECT_LT(Clock::now() - t0, 800ms);
  EXPECT_FALSE(fs::exists(tmp.file("marker")));
  EXPECT_TRUE(qlm::testing::wait_until([&] { return fs::exists(tmp.file("marker")); }));
  // Not waiting does not hide a failed start: a missing program is still reported.
  EXPECT_FALSE(StartDetached("qlm-no-such-program", {}));
}

TEST(PlatProcess, DestroyingARunningProcessEndsItsTree) {
  long grandchild;
  long child;
  {
    Command cmd = sh("sleep 1000 & echo $!; wait");
    cmd.out = Stdio::pipe();
    auto p = Process::start(cmd);
    ASSERT_TRUE(p);
    grandchild = std::stol(read_line(*p));
    child = p->pid();
  }
  // The child is checked without polling, because the destructor has to have killed and reaped it
  // before it returns. The grandchild may take a moment longer.
  EXPECT_TRUE(qlm::testing::process_gone(child));
  EXPECT_TRUE(qlm::testing::wait_until([&] { return qlm::testing::process_gone(grandchild); }));
}

TEST(PlatProcess, ToolsEndWithTheProgramAndKeptProgramsStay) {
  struct Case {
    const char* name;
    const char* start;
    bool killed;  // SIGKILL of the program; else it ends by itself without cleaning up
    bool stays;   // the tool and its grandchild outlive the program
  };
  const Case cases[] = {
      {"killed", "direct", true, false},
      {"ended by itself", "direct", false, false},
      {"started from a thread that ended first", "thread", true, false},
      {"a program the user keeps", "keep", true, true},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    Command prog;
    prog.program = qlm::testing::self_exe();
    prog.env = qlm::testing::child_env("start_tool_then_wait",
                                       {{"QLM_TEST_DIR", tmp.path()}, {"QLM_TEST_START", c.start}});
    prog.keep = true;  // the stand-in program itself, without a launcher of ours
    auto p = Process::start(prog);
    ASSERT_TRUE(p) << c.name;
    ASSERT_TRUE(qlm::testing::wait_until(
        [&] { return fs::exists(tmp.file("ready")) && fs::exists(tmp.file("grandchild")); }, 20s))
        << c.name;
    long launched = std::stol(qlm::testing::read_file(tmp.file("launched")));
    long grandchild = std::stol(qlm::testing::read_file(tmp.file("grandchild")));
    // A thread of the program that ends is no end of the program.
    std::this_thread::sleep_for(300ms);
    // Both must still run at this point, or the check after the end of the program would prove
    // nothing. In the "thread" case this is the real test that the end of the starting thread did
    // no harm.
    ASSERT_FALSE(qlm::testing::process_gone(launched)) << c.name;
    ASSERT_FALSE(qlm::testing::process_gone(grandchild)) << c.name;

    if (c.killed) {
      p->kill();
    } else {
      std::ofstream(tmp.file("quit")) << "";
    }
    // The program has to be gone before the tool is looked at, so the time allowed below counts
    // from its end.
    ASSERT_TRUE(p->wait()) << c.name;
    auto gone = [&] {
      return qlm::testing::process_gone(launched) && qlm::testing::process_gone(grandchild);
    };
    if (c.stays) {
      // Survival cannot be waited for, so both get half a second in which they might wrongly be
      // ended. The negative ID then ends the whole group, so the kept tool does not outlive the
      // test.
      std::this_thread::sleep_for(500ms);
      EXPECT_FALSE(gone()) << c.name;
      ::kill(static_cast<pid_t>(-launched), SIGKILL);
    } else {
      EXPECT_TRUE(qlm::testing::wait_until(gone, 2s)) << c.name;
    }
  }
}

TEST(PlatProcess, TheLauncherEndsAsTheToolEnded) {
  // Both forms: the small launcher program, and the test program started again as its own.
  const std::string launchers[] = {
      (fs::path(qlm::testing::self_exe()).parent_path() / "qlm-launch").string(),
      qlm::testing::self_exe()};
  struct Case {
    const char* script;
    int code;
    int signal;
  };
  // In the second case the shell sends SIGTERM to itself. A child that ends by a signal has no
  // exit code, which shows as -1.
  const Case cases[] = {{"echo out; exit 3", 3, 0}, {"echo out; kill -TERM $$", -1, SIGTERM}};
  for (const auto& exe : launchers) {
    ASSERT_TRUE(fs::exists(exe)) << exe;
    for (const auto& c : cases) {
      Command cmd;
      cmd.program = exe;
      // After the mark come the ID of the starting process and the file to run, then the tool's
      // own argument list beginning with its name, "sh".
      cmd.args = {launcher::kMark, std::to_string(::getpid()), "/bin/sh", "sh", "-c", c.script};
      cmd.keep = true;  // this launcher is the one under test
      auto out = run(cmd);
      EXPECT_EQ(out.out, "out\n") << exe << ": " << c.script;
      EXPECT_EQ(out.status.code, c.code) << exe << ": " << c.script;
      // Passing on a code is not enough: for the second case the launcher itself has to end by
      // SIGTERM, so that the caller sees the same status as without it.
      EXPECT_EQ(out.status.signal, c.signal) << exe << ": " << c.script;
    }
  }
  // A tool that cannot be run is the start's error, as without a launcher.
  TempDir tmp;
  std::string plain = tmp.file("not-a-program");
  std::ofstream(plain) << "text";
  // Without any execute permission the file cannot be run. The failure has to reach start() as an
  // error even when a launcher is started first.
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  Command cmd;
  cmd.program = plain;
  auto p = Process::start(cmd);
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().msg, HasSubstr("fork/exec " + plain));
}

TEST(PlatProcess, AChildLeftToRunIsReapedAsSoonAsItEnds) {
  TempDir tmp;
  ASSERT_TRUE(StartDetached("/bin/sh", {"-c", "echo $$ > \"$0\"", tmp.file("pid")}));
  ASSERT_TRUE(qlm::testing::wait_until(
      [&] {
        std::error_code ec;
        auto n = fs::file_size(tmp.file("pid"), ec);
        // The shell creates the file empty before echo writes to it, so existence is not enough.
        // More than one byte means that at least a digit and the newline are there.
        return !ec && n > 1;
      },
      5s));
  std::string pid = qlm::testing::read_file(tmp.file("pid"));
  // Drops the newline; with it the /proc path would never exist and the check below would pass at
  // once.
  pid.pop_back();
  // Nothing else starts a child here: no later start may be what reaps it. A zombie keeps its
  // /proc entry until it is reaped.
  EXPECT_TRUE(qlm::testing::wait_until([&] { return !fs::exists("/proc/" + pid); }, 2s));
}

}  // namespace
}  // namespace qlm::plat
