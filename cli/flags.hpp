// The command-line option parser: one FlagSet per sub-command plus one for
// the words in front of the sub-command.
//
// Options come before positional arguments; parsing stops at the first word
// that does not begin with "-", at a lone "-", or after "--" (which is
// dropped). -name and --name are the same; a value is joined with "=" or is
// the next word, except for boolean options, which only take "=value".
// A help request (-h, -help, --h, --help, when no option of that name is
// defined) prints the usage and exits with status 0; a parse error writes
// one message line to the output, prints the usage and exits with status 2.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace lumrake::cli {

// Ends the process with a status. The process default never returns; a
// test may install one that records the status and returns, in which case
// Parse reports the status to its caller instead.
using ExitFunc = std::function<void(int status)>;

// Flushes standard output and standard error and ends the process at once
// (no static destructors: background threads may still be running).
[[noreturn]] void ExitProcess(int status);

// The causes reported by ParseInt, compared with base::Is.
extern const base::Error ErrSyntax;  // "invalid syntax"
extern const base::Error ErrRange;   // "value out of range"

// Reads text as a signed 64-bit integer. base 10: an optional sign and
// decimal digits, nothing else. base 0: the base follows from the prefix
// (0x hexadecimal, 0o or a leading 0 octal, 0b binary, else decimal) and
// underscores may separate digits. Fails with `parsing "text": ` followed
// by ErrSyntax or ErrRange.
base::Result<std::int64_t> ParseInt(std::string_view text, int base);

// Reads 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
std::optional<bool> ParseBool(std::string_view text);

class FlagSet {
 public:
  // name is shown by the default usage printer only.
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Define an option and return its storage cell, which holds value until
  // parsing sets it and lives as long as the FlagSet. Defining a name twice
  // is a programming error and ends the process.
  bool* Bool(std::string name, bool value, std::string usage);
  std::int64_t* Int(std::string name, std::int64_t value, std::string usage);
  // A text option: takes its value as given, empty included; listed as
  // "-name string" with a quoted default when that is not empty.
  std::string* String(std::string name, std::string value, std::string usage);

  const std::string& Name() const { return name_; }
  bool HasFlags() const { return !flags_.empty(); }

  // The printer called for help requests and after parse errors; without
  // one, "Usage of <name>:" and the options listing go to the output.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // Where messages and the options listing go (standard error by default).
  void SetOutput(std::ostream& out) { out_ = &out; }
  std::ostream& Output() const { return *out_; }
  void SetExit(ExitFunc exit) { exit_ = std::move(exit); }

  // Parses args (the words after the program or sub-command name). Returns
  // nothing when parsing finished; when it ended with a help request or an
  // error, the exit function has been called, and if it returned, its
  // status is returned here.
  [[nodiscard]] std::optional<int> Parse(std::span<const std::string> args);
  // The words left after the options.
  const std::vector<std::string>& Args() const { return args_; }

  // One entry per option in ascending byte order of names:
  //   "  -name int\n    \thelp text (default 5)\n"
  void PrintDefaults() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    bool isBool = false;
    bool isString = false;
    bool boolValue = false;
    std::int64_t intValue = 0;
    std::string stringValue;
    std::string defaultText;  // %v of the default
    bool defaultIsZero = true;
  };
  enum class Outcome { kFlag, kDone, kHelp, kError };

  Flag& define(std::string name, std::string usage);
  Outcome parseOne();
  Outcome fail(const std::string& message);
  void usage() const;

  std::string name_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;
  std::function<void()> usage_;
  std::ostream* out_;
  ExitFunc exit_;
  std::vector<std::string> args_;
};

}  // namespace lumrake::cli
