/*
 * Runs whole command lines through Cli::Run and compares everything a caller could observe: text
 * on each stream, the returned status, statuses given to the exit function, and the action reached
 * with its arguments. The fixture builds a small program whose actions only record their calls,
 * and the run helper supplies string streams and an exit function that returns, so one test
 * process can go through many failing command lines. Expected usage texts are constants shared by
 * the cases. Separate tests build their own Cli for column widths, equal names and a sub-command
 * that has neither options nor arguments.
 */
#include "cli/cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "testsupport/log_capture.hpp"

namespace lumrake::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// What one call of Run left behind. The returned status is kept apart from the statuses passed to
// exit, because a wrong argument count returns 2 without calling exit, while an option error does
// both.
struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
  std::vector<int> exits;  // statuses passed to the exit function
};

// Puts a program path in front of the words, since Run expects the process's own argument layout
// and looks for the sub-command after it. The exit function given here returns, so Run carries on
// and hands back the same status.
Outcome run(Cli& app, std::vector<std::string> words) {
  std::vector<std::string> args{"/usr/bin/prog"};
  args.insert(args.end(), words.begin(), words.end());
  std::ostringstream out, err;
  Outcome o;
  o.status = app.Run(args, out, err, [&](int s) { o.exits.push_back(s); });
  o.out = out.str();
  o.err = err.str();
  return o;
}

// A program shaped like lumrake: a sub-command with an option only, one with
// options and an argument, one with two arguments and one with nothing.
class CliTest : public ::testing::Test {
 protected:
  // The order of these calls is the order of the lines in kProgramUsage, and the names and
  // descriptions are repeated in the usage constants, so a change here has to be made there too.
  CliTest() : app_(New("prog")) {
    SubCommand& version = app_->AddSubCommand("version", "Outputs build version");
    structured_ = version.FlagSet.Bool("structured", false, "output as structured data");
    version.Action = record("version");

    SubCommand& dump = app_->AddSubCommand("configdump", "Outputs all features");
    dump.FlagSet.Bool("structured", false, "output config as structured data");
    port_ = dump.FlagSet.Int("port", 22000, "Control port");
    dump.AddArgument("device-id", "ID of the device");
    dump.Action = record("configdump");

    SubCommand& copy = app_->AddSubCommand("cp", "Copies");
    copy.AddArgument("from", "source");
    copy.AddArgument("to", "target");
    copy.Action = record("cp");

    SubCommand& fail = app_->AddSubCommand("fail", "Always fails");
    // The colon inside the message shows that the text is printed whole after the "error: "
    // prefix.
    fail.Action = [](const std::vector<std::string>&) { return base::Error::New("it broke: badly"); };
  }

  // Makes an action that succeeds by returning an empty error. It captures the name by value,
  // since the parameter is gone when the action runs, and the fixture by pointer. Names pile up in
  // calls_, while callArgs_ holds the arguments of the latest call.
  Action record(std::string name) {
    return [this, name](const std::vector<std::string>& args) {
      calls_.push_back(name);
      callArgs_ = args;
      return base::Error();
    };
  }

  std::unique_ptr<Cli> app_;
  // Points into the option set of "version"; the option of the same name on "configdump" has a
  // cell of its own that is not kept. Both this pointer and port_ are valid only as long as those
  // option sets live.
  bool* structured_;
  std::int64_t* port_;
  std::vector<std::string> calls_;
  std::vector<std::string> callArgs_;
};

// The dashes line up after the longest name: "configdump" has 10 characters, so "cp" gets 8 blanks
// of padding plus the one in front of the dash.
const char kProgramUsage[] =
    "Name: prog\n"
    "Usage: prog <sub-command>\n"
    "Sub commands:\n"
    "  version    - Outputs build version\n"
    "  configdump - Outputs all features\n"
    "  cp         - Copies\n"
    "  fail       - Always fails\n";

// Usage text and option listing are separate constants because they arrive on different streams,
// the first on out and the second on err. The blank after "[options]" remains even though no
// argument name follows it.
const char kVersionUsage[] =
    "Outputs build version\n"
    "Usage: version [options] \n"
    "\n"
    "Options:\n";
const char kVersionListing[] =
    "  -structured\n"
    "    \toutput as structured data\n";

const char kDumpUsage[] =
    "Outputs all features\n"
    "Usage: configdump [options] <device-id>\n"
    "\n"
    "Arguments:\n"
    "  device-id\n"
    "\tID of the device\n"
    "\n"
    "Options:\n";
// Options are listed by name, so port comes before structured although the fixture defines them
// the other way round.
const char kDumpListing[] =
    "  -port int\n"
    "    \tControl port (default 22000)\n"
    "  -structured\n"
    "    \toutput config as structured data\n";

const char kCopyUsage[] =
    "Copies\n"
    "Usage: cp <from> <to>\n"
    "\n"
    "Arguments:\n"
    "  from\n"
    "\tsource\n"
    "  to\n"
    "\ttarget\n";

TEST_F(CliTest, CommandLineFailuresAndHelp) {
  const std::string invalid = std::string("error: valid subcommand expected\n") + kProgramUsage;
  struct Case {
    std::vector<std::string> words;
    std::string out;
    std::string err;
    int status;
    bool exited;  // ended through the exit function
  };
  // Matching is exact, so "Version" and "versio" both miss. "--" and "-" each end the options in
  // front of the sub-command: the first is dropped and the second stays as a word, yet both cases
  // are refused even with "version" behind them.
  const Case cases[] = {
      {{}, invalid, "", 2, false},
      {{"Version"}, invalid, "", 2, false},
      {{"versio"}, invalid, "", 2, false},
      {{""}, invalid, "", 2, false},
      {{"--", "version"}, invalid, "", 2, false},
      {{"-", "version"}, invalid, "", 2, false},
      {{"-h", "version"}, kProgramUsage, "", 0, true},
      {{"--help"}, kProgramUsage, "", 0, true},
      {{"-x", "version"}, kProgramUsage, "flag provided but not defined: -x\n", 2, true},
      {{"---x"}, kProgramUsage, "bad flag syntax: ---x\n", 2, true},
      {{"version", "-h"}, kVersionUsage, kVersionListing, 0, true},
      {{"configdump", "-port", "0x10", "-h"}, kDumpUsage, kDumpListing, 0, true},
      {{"version", "-structured=maybe"},
       kVersionUsage,
       std::string("invalid boolean value \"maybe\" for -structured: parse error\n") + kVersionListing,
       2,
       true},
      {{"configdump", "-port"}, kDumpUsage, std::string("flag needs an argument: -port\n") + kDumpListing, 2, true},
      {{"cp", "-h"}, kCopyUsage, "", 0, true},
      {{"cp", "-r", "a", "b"}, kCopyUsage, "flag provided but not defined: -r\n", 2, true},
      {{"version", "extra"},
       std::string("error: unknown argument(s): extra\n") + kVersionUsage,
       kVersionListing,
       2,
       false},
      {{"configdump", "0", "-structured"},
       std::string("error: unknown argument(s): -structured\n") + kDumpUsage,
       kDumpListing,
       2,
       false},
      {{"cp", "a", "b", "c", "d"}, std::string("error: unknown argument(s): c, d\n") + kCopyUsage, "", 2, false},
      {{"configdump"}, std::string("error: missing argument(s): device-id\n") + kDumpUsage, kDumpListing, 2, false},
      {{"cp"}, std::string("error: missing argument(s): from, to\n") + kCopyUsage, "", 2, false},
      {{"cp", "a"}, std::string("error: missing argument(s): to\n") + kCopyUsage, "", 2, false},
      {{"fail"}, "error: it broke: badly\n", "", 1, false},
  };
  // All cases share one app_, so parsed values carry over. The "-port 0x10 -h" case leaves 16 in
  // the cell, yet its listing still shows 22000, because the listing uses the text saved when the
  // option was defined.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Outcome o = run(*app_, c.words);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.status, c.status);
    // Where exit was called, it must have been called once, with the status that Run then
    // returned.
    if (c.exited) {
      EXPECT_THAT(o.exits, ElementsAre(c.status));
    } else {
      EXPECT_THAT(o.exits, ElementsAre());
    }
  }
  // None of these reached an action but the failing one.
  EXPECT_THAT(calls_, ElementsAre());
}

// The error line goes to out in both halves of this test; LogFailure only decides whether the same
// line reaches the log as well.
TEST_F(CliTest, FailureIsLoggedOnlyWhereAskedFor) {
  testsupport::LogCapture log;
  Outcome o = run(*app_, {"fail"});
  EXPECT_EQ(o.out, "error: it broke: badly\n");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{});

  // The switch is set on "version" too, so that the quiet runs at the end show success and a wrong
  // argument count staying out of the log even where logging was asked for.
  app_->subcommands().Get("fail")->LogFailure = true;
  app_->subcommands().Get("version")->LogFailure = true;
  o = run(*app_, {"fail"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "error: it broke: badly\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"error: it broke: badly"});
  // Success and command-line errors are not logged.
  log.Clear();
  EXPECT_EQ(run(*app_, {"version"}).status, 0);
  EXPECT_EQ(run(*app_, {"version", "extra"}).status, 2);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{});
}

TEST_F(CliTest, ActionGetsThePositionalArgumentsAndParsedOptions) {
  struct Case {
    std::vector<std::string> words;
    std::string call;
    std::vector<std::string> args;
    bool structured;
    std::int64_t port;
  };
  // In the first configdump case "--" is what lets "-1" through as the device id; without it the
  // word would be read as an option named 1.
  const Case cases[] = {
      {{"version"}, "version", {}, false, 22000},
      {{"version", "-structured"}, "version", {}, true, 22000},
      {{"version", "--structured=false"}, "version", {}, false, 22000},
      {{"configdump", "-port=-1", "--", "-1"}, "configdump", {"-1"}, false, -1},
      {{"configdump", "-port", "0b11", "7"}, "configdump", {"7"}, false, 3},
      {{"cp", "a", "b"}, "cp", {"a", "b"}, false, 22000},
      {{"cp", "-", "b"}, "cp", {"-", "b"}, false, 22000},
  };
  // Parsing writes only the options it meets, so both cells are put back first. Otherwise the 3
  // read from "0b11" would still be there when the cp cases expect 22000. callArgs_ needs no
  // clearing, as each recorded call overwrites it.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    *structured_ = false;
    *port_ = 22000;
    calls_.clear();
    Outcome o = run(*app_, c.words);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    EXPECT_THAT(calls_, ElementsAre(c.call));
    EXPECT_THAT(callArgs_, ElementsAreArray(c.args));
    EXPECT_EQ(*structured_, c.structured);
    EXPECT_EQ(*port_, c.port);
  }
}

TEST(CliUsageTest, NameVersionAndColumnWidth) {
  auto app = New("tool");
  std::ostringstream out, err;
  // Empties the shared stream before each request, so every comparison sees one usage text only.
  auto usage = [&] {
    out.str("");
    app->Run({"tool", "-h"}, out, err, [](int) {});
    return out.str();
  };
  EXPECT_EQ(app->nameAndVersion(), "tool");
  EXPECT_EQ(usage(), "Name: tool\nUsage: tool <sub-command>\nSub commands:\n");

  app->Version = "1.2.3";
  app->AddSubCommand("a", "first").Action = [](const auto&) { return base::Error(); };
  app->AddSubCommand("longest", "second");
  // A second "a" is still listed in the usage, although lookup by name stops at the first. The
  // column is 7 wide here, from "longest".
  app->AddSubCommand("a", "shadowed");
  EXPECT_EQ(app->nameAndVersion(), "tool (v1.2.3)");
  EXPECT_EQ(usage(),
            "Name: tool (v1.2.3)\n"
            "Usage: tool <sub-command>\n"
            "Sub commands:\n"
            "  a       - first\n"
            "  longest - second\n"
            "  a       - shadowed\n");
  EXPECT_EQ(err.str(), "");

  // Lookup is exact and finds the first of equal names.
  EXPECT_EQ(app->subcommands().Get("a")->Description, "first");
  EXPECT_EQ(app->subcommands().Get("A"), nullptr);
  EXPECT_EQ(app->subcommands().Get("long"), nullptr);
}

// With no options and no arguments the usage ends after the name and its blank, with no
// "Arguments:" or "Options:" section, and the help request still gives status 0.
TEST(CliUsageTest, SubCommandWithNothingPrintsItsNameAndABlank) {
  auto app = New("tool");
  app->AddSubCommand("devices", "List devices");
  std::ostringstream out, err;
  EXPECT_EQ(app->Run({"tool", "devices", "-help"}, out, err, [](int) {}), 0);
  EXPECT_EQ(out.str(), "List devices\nUsage: devices \n");
  EXPECT_EQ(err.str(), "");
}

// Only the end of the path is compared, because the directory depends on where the test was built
// and how it was started.
TEST(ProcessArgsTest, StartsWithThisProgram) {
  std::vector<std::string> args = ProcessArgs();
  ASSERT_FALSE(args.empty());
  EXPECT_TRUE(args[0].ends_with("cli_test")) << args[0];
}

}  // namespace
}  // namespace lumrake::cli
