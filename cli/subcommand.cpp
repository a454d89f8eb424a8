/*
 * Names a sub-command's option set after it, collects its arguments and prints the usage from
 * both, the arguments through out_ and the options listing through the option set's own output.
 */
#include "cli/subcommand.hpp"

namespace lumrake::cli {

// The option set is given the member Name, not the moved-from parameter, which needs Name to be
// declared before FlagSet in the class.
SubCommand::SubCommand(std::string name, std::string description)
    : Name(std::move(name)), Description(std::move(description)), FlagSet(Name) {}

void SubCommand::AddArgument(std::string name, std::string description) {
  Arguments.push_back(Argument{std::move(name), std::move(description)});
}

std::vector<std::string> SubCommand::argumentNames() const {
  std::vector<std::string> names;
  names.reserve(Arguments.size());
  for (const Argument& a : Arguments) names.push_back(a.Name);
  return names;
}

void SubCommand::usage() const {
  std::ostream& out = *out_;
  out << Description << '\n';
  // "[options] " brings its own trailing space, so no double space appears without options.
  out << "Usage: " << Name << ' ' << (FlagSet.HasFlags() ? "[options] " : "");
  for (std::size_t i = 0; i < Arguments.size(); ++i) {
    out << (i > 0 ? " " : "") << '<' << Arguments[i].Name << '>';
  }
  out << '\n';
  if (!Arguments.empty()) {
    out << "\nArguments:\n";
    for (const Argument& a : Arguments) out << "  " << a.Name << "\n\t" << a.Description << '\n';
  }
  if (FlagSet.HasFlags()) {
    out << "\nOptions:\n";
    // The listing goes to another stream; keep the order when both end up
    // in the same file.
    out.flush();
    FlagSet.PrintDefaults();
  }
}

}  // namespace lumrake::cli
