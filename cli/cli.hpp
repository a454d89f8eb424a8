// A small sub-command framework: the program is a set of named
// sub-commands, each with its own options, positional arguments and action.
//
//   auto app = cli::New("lumrake");
//   SubCommand& v = app->AddSubCommand("version", "Outputs build version");
//   bool* structured = v.FlagSet.Bool("structured", false, "...");
//   v.Action = [=](const auto&) { return version(*structured); };
//   return app->Run();
#pragma once

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/flags.hpp"
#include "cli/subcommand.hpp"
#include "cli/subcommands.hpp"

namespace lumrake::cli {

// The program's arguments: its path followed by the words typed after it.
std::vector<std::string> ProcessArgs();

class Cli {
 public:
  Cli(const Cli&) = delete;
  Cli& operator=(const Cli&) = delete;

  std::string Name;
  // Shown beside the name in the program usage unless empty.
  std::string Version;

  // Appends a sub-command with an empty option set and returns it, so that
  // the caller can define options, add arguments and set its Action. Names
  // need not be unique; the first one added wins.
  SubCommand& AddSubCommand(std::string name, std::string description);

  // Picks the sub-command named by the first word, parses its options,
  // checks the number of positional arguments and runs its action. Returns
  // the exit status: 0 on success, 1 when the action fails (its error on out
  // as "error: <message>", and in the log too when the sub-command's
  // LogFailure is set), 2 for a command
  // line that names no sub-command or has the wrong number of arguments.
  // Help requests and option errors end the process through exit (status 0
  // and 2); if exit returns, Run returns that status. out receives usage
  // texts and error lines, err the option parser's messages and listings.
  int Run(const std::vector<std::string>& args = ProcessArgs(), std::ostream& out = std::cout,
          std::ostream& err = std::cerr, ExitFunc exit = ExitProcess);

  // The program usage, to the standard output stream of the running Cli.
  void usage() const;
  // Name, or "Name (vVersion)".
  std::string nameAndVersion() const;

  const SubCommands& subcommands() const { return subcommands_; }

 private:
  friend std::unique_ptr<Cli> New(std::string name);
  explicit Cli(std::string name);
  void bindStreams(std::ostream& out, std::ostream& err, const ExitFunc& exit);

  SubCommands subcommands_;
  // Parses the words in front of the sub-command; defines no options.
  FlagSet flags_;
  std::ostream* out_ = &std::cout;
};

// A Cli named name with no version and no sub-commands; a help request or
// an option error in front of the sub-command prints its program usage.
std::unique_ptr<Cli> New(std::string name);

}  // namespace lumrake::cli
