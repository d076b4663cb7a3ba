/*
 * Drives the command-line parser through one small set of three flags and compares what it stored,
 * what it left over and the exact error text. Each case builds a fresh set, so values never carry
 * over between cases. A last test pins the layout of the usage text.
 */
#include "util/flags.h"

#include <gtest/gtest.h>

namespace qlm::util {
namespace {

struct Parsed {
  std::string dir;
  int64_t port = 0;
  bool quiet = false;
  std::vector<std::string> rest;
  std::string error;
};

// The set writes through pointers into p, so p has to outlive the parse call. Flags not given keep
// the zero, false or empty value from Parsed, and error stays empty on success.
Parsed parse(std::vector<std::string> args) {
  Parsed p;
  FlagSet fs;
  fs.add_string("data-dir", &p.dir, "folder");
  fs.add_int("port", &p.port, "port");
  fs.add_bool("quiet", &p.quiet, "quiet");
  auto r = fs.parse(args);
  if (r) {
    p.rest = *r;
  } else {
    p.error = r.error();
  }
  return p;
}

TEST(Flags, AcceptsBothDashStylesAndValueForms) {
  struct Case {
    std::vector<std::string> args;
    std::string dir;
    int64_t port;
    bool quiet;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{"-data-dir", "/x"}, "/x", 0, false, {}},
      {{"--data-dir=/x"}, "/x", 0, false, {}},
      {{"-port=28641", "--quiet"}, "", 28641, true, {}},
      {{"--port", "0x10"}, "", 16, false, {}},
      {{"-quiet=false"}, "", 0, false, {}},
      {{"-quiet=true", "http://a/b", "-port", "5"}, "", 0, true, {"http://a/b", "-port", "5"}},
      {{"--", "-quiet"}, "", 0, false, {"-quiet"}},
      {{"-", "x"}, "", 0, false, {"-", "x"}},
      {{"-data-dir="}, "", 0, false, {}},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    // The first argument labels a failure, so every case needs at least one.
    EXPECT_EQ(p.error, "") << c.args[0];
    EXPECT_EQ(p.dir, c.dir) << c.args[0];
    EXPECT_EQ(p.port, c.port) << c.args[0];
    EXPECT_EQ(p.quiet, c.quiet) << c.args[0];
    EXPECT_EQ(p.rest, c.rest) << c.args[0];
  }
}

TEST(Flags, ReportsErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Messages name a flag with one dash even if two were typed, but syntax errors repeat the
  // argument as given. Help is recognised although parse() registers no such flag.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--pick-folder"}, "flag provided but not defined: -pick-folder"},
      {{"-h"}, "flag: help requested"},
      {{"--help"}, "flag: help requested"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-quiet=maybe"}, "invalid boolean value \"maybe\" for -quiet: parse error"},
      {{"---quiet"}, "bad flag syntax: ---quiet"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.args).error, c.error) << c.args[0];
}

TEST(Flags, UsageListsOptionsAlphabetically) {
  Parsed p;
  FlagSet fs;
  fs.add_string("zeta", &p.dir, "last one");
  fs.add_bool("alpha", &p.quiet, "first one");
  fs.add_int("mid", &p.port, "a number");
  // Registration order was zeta, alpha, mid. A bool flag shows no type word after its name.
  EXPECT_EQ(fs.usage(),
            "  -alpha\n    \tfirst one\n"
            "  -mid int\n    \ta number\n"
            "  -zeta string\n    \tlast one\n");
}

}  // namespace
}  // namespace qlm::util
