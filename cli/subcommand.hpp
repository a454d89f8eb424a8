// One sub-command: the word that selects it, its options, the positional
// arguments it requires and the action that runs with them.
#pragma once

#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cli/flags.hpp"

namespace lumrake::cli {

struct Argument {
  std::string Name;
  std::string Description;
};

// Runs with the positional arguments left after the options.
using Action = std::function<base::Error(const std::vector<std::string>& args)>;

class SubCommand {
 public:
  // An empty option set named name, no arguments, no action. Created by
  // Cli::AddSubCommand, which installs usage() as the option set's usage
  // printer; not copyable or movable, since that printer refers to it.
  SubCommand(std::string name, std::string description);
  SubCommand(const SubCommand&) = delete;
  SubCommand& operator=(const SubCommand&) = delete;

  std::string Name;
  std::string Description;
  cli::FlagSet FlagSet;
  cli::Action Action;
  std::vector<Argument> Arguments;
  // When set, a failure of Action is also written to the process log
  // (standard error) as "error: <message>", besides the same line on the
  // standard output stream: for a sub-command whose log may go to a file of
  // its own, so that the file tells why the command ended.
  bool LogFailure = false;

  // Appends one required positional argument.
  void AddArgument(std::string name, std::string description);

  // The sub-command usage: description, usage line and arguments to the
  // standard output stream of the running Cli, the options listing through
  // FlagSet to its output.
  void usage() const;

  // The Name of every argument, in order.
  std::vector<std::string> argumentNames() const;

 private:
  friend class Cli;
  std::ostream* out_ = &std::cout;
};

}  // namespace lumrake::cli
