/*
 * Command-line front end that picks a sub-command by the first word after the program name, parses
 * the rest with that sub-command's own flag set and passes the positional arguments to its action.
 * Sub-commands are registered before Run, which first points the program and every registered
 * sub-command at the caller's streams and exit function. Run gives 2 for a missing or unknown
 * sub-command or a wrong argument count, 1 for a missing or failing action, 0 on success, or
 * whatever status a flag parser hands back.
 */
#include "cli/cli.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <span>

#include "base/log.hpp"

namespace lumrake::cli {

// Empty arguments survive: "a\0\0b\0" gives "a", "" and "b". If the file can't be read, the result
// is empty.
std::vector<std::string> ProcessArgs() {
  // The kernel keeps the arguments as zero-terminated words.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    // A last word without its terminator runs to the end of the data.
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

Cli::Cli(std::string name) : Name(std::move(name)), flags_(Name) {
  // The callback holds this, so the object must stay at one address for as long as its flags are
  // used.
  flags_.SetUsage([this] { usage(); });
}

std::unique_ptr<Cli> New(std::string name) { return std::unique_ptr<Cli>(new Cli(std::move(name))); }

SubCommand& Cli::AddSubCommand(std::string name, std::string description) {
  auto sub = std::make_unique<SubCommand>(std::move(name), std::move(description));
  // Taken before the move below: the heap object keeps its address when ownership passes to the
  // list, so the callback's pointer stays good.
  SubCommand* raw = sub.get();
  raw->FlagSet.SetUsage([raw] { raw->usage(); });
  return subcommands_.Add(std::move(sub));
}

std::string Cli::nameAndVersion() const {
  if (Version.empty()) return Name;
  return fmt::format("{} (v{})", Name, Version);
}

void Cli::usage() const {
  std::ostream& out = *out_;
  out << "Name: " << nameAndVersion() << '\n';
  out << "Usage: " << Name << " <sub-command>\n";
  out << "Sub commands:\n";
  std::size_t width = 0;
  for (const auto& sub : subcommands_) width = std::max(width, sub->Name.size());
  for (const auto& sub : subcommands_) out << fmt::format("  {:<{}} - {}\n", sub->Name, width, sub->Description);
}

namespace {

std::string join(std::span<const std::string> words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    out += words[i];
  }
  return out;
}

}  // namespace

void Cli::bindStreams(std::ostream& out, std::ostream& err, const ExitFunc& exit) {
  out_ = &out;
  flags_.SetOutput(err);
  flags_.SetExit(exit);
  for (const auto& sub : subcommands_) {
    sub->out_ = &out;
    sub->FlagSet.SetOutput(err);
    sub->FlagSet.SetExit(exit);
  }
}

int Cli::Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, ExitFunc exit) {
  bindStreams(out, err, exit);
  // The streams may be a caller's temporaries: do not keep them past Run.
  struct Restore {
    Cli* cli;
    // Being a destructor, this covers every return below and an exception thrown by an action.
    ~Restore() { cli->bindStreams(std::cout, std::cerr, ExitProcess); }
  } restore{this};

  if (args.size() < 2) {
    out << "error: valid subcommand expected\n";
    usage();
    return 2;
  }
  std::span<const std::string> words(args.begin() + 1, args.end());
  if (auto status = flags_.Parse(words)) return *status;

  // Always the first word, whatever the program-wide parser consumed ("--").
  SubCommand* sub = subcommands_.Get(words[0]);
  if (sub == nullptr) {
    out << "error: valid subcommand expected\n";
    usage();
    return 2;
  }
  if (auto status = sub->FlagSet.Parse(words.subspan(1))) return *status;

  const std::vector<std::string>& positional = sub->FlagSet.Args();
  const std::size_t want = sub->Arguments.size();
  if (positional.size() > want) {
    // With two declared arguments and "a b c" given, only "c" is reported.
    out << "error: unknown argument(s): " << join(std::span(positional).subspan(want)) << '\n';
    sub->usage();
    return 2;
  }
  if (positional.size() < want) {
    std::vector<std::string> names = sub->argumentNames();
    // With two declared and one given, the span skips the first name and lists the second.
    out << "error: missing argument(s): " << join(std::span(names).subspan(positional.size())) << '\n';
    sub->usage();
    return 2;
  }
  if (!sub->Action) {
    out << "error: sub-command " << sub->Name << " has no action\n";
    return 1;
  }
  if (base::Error e = sub->Action(positional)) {
    out << "error: " << e.message() << '\n';
    if (sub->LogFailure) LOG("error: {}", e.message());
    return 1;
  }
  return 0;
}

}  // namespace lumrake::cli
