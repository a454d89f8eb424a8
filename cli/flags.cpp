/*
 * Turns command-line words into typed option values. Each definition creates a heap-held Flag and
 * hands out a pointer to its value; Parse then copies the words into args_ and calls parseOne,
 * which takes options off the front until something other than an option turns up. What remains in
 * args_ is the positional part. Errors pass through fail, which writes the message and then the
 * usage, and Parse calls the exit function afterwards, so the output is complete before the
 * process may end.
 */
#include "cli/flags.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>

#include "base/format.hpp"
#include "base/log.hpp"

namespace lumrake::cli {

// Both constants are visible to other files only because the header declares them extern; a const
// at namespace scope would otherwise be local to this file.
const base::Error ErrSyntax = base::Error::New("invalid syntax");
const base::Error ErrRange = base::Error::New("value out of range");

// _Exit is not required to flush anything, so buffered text has to be written out first. The C++
// streams go before fflush, since their characters may pass through the C buffers.
void ExitProcess(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

namespace {

// Handles ASCII letters only and does not depend on the locale; other characters come back
// unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isDigit(char c, bool hex) { return (c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f'); }

// Underscores are allowed only with a digit on both sides; a base prefix
// does not count as a digit, so 0x_1 is refused.
bool underscoresOK(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  std::size_t i = 0;
  // Skipping the prefix leaves last at its start value, which is why "0x_1" fails. The plain
  // leading 0 of an octal number is not skipped and counts as a digit, so "0_7" passes.
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    hex = lower(s[1]) == 'x';
    i = 2;
  }
  char last = '^';  // ^ start, 0 digit, _ underscore, ! anything else
  for (; i < s.size(); ++i) {
    if (isDigit(s[i], hex)) {
      last = '0';
    } else if (s[i] == '_') {
      if (last != '0') return false;
      last = '_';
    } else {
      if (last == '_') return false;
      last = '!';
    }
  }
  // Refuses a trailing underscore such as "1_", which the loop has no following character to
  // catch.
  return last != '_';
}

}  // namespace

// Strips the sign, settles the base, builds the magnitude as an unsigned number and applies the
// sign last. Errors quote the whole input, sign and prefix included, because text is left
// untouched while s shrinks.
base::Result<std::int64_t> ParseInt(std::string_view text, int base) {
  auto fail = [&](const base::Error& cause) { return base::Fail(base::Wrapf(cause, "parsing {}", base::Quote(text))); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return fail(ErrSyntax);

  const bool base0 = base == 0;
  if (base0) {
    base = 10;
    // A prefix needs at least one character behind it. A bare "0x" therefore falls into the octal
    // branch, where x has digit value 33 and is refused. A lone "0" also ends there: s becomes
    // empty, the loop does not run and the result is 0.
    if (s[0] == '0') {
      if (s.size() >= 3 && lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  }

  // Accumulate as unsigned; a syntax error later in the word still wins
  // over a value that only overflows the signed range.
  constexpr std::uint64_t kMaxU = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    // With an explicit base the underscore drops through to the syntax error below.
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return fail(ErrSyntax);
    }
    if (d >= static_cast<unsigned>(base)) return fail(ErrSyntax);
    // Tests before multiplying, so n cannot wrap. For "0x10000000000000000" n is 2^60 before the
    // last digit while the limit is 2^60 - 1, giving ErrRange. This returns at once, so a bad
    // character further on is not looked at.
    if (n > (kMaxU - d) / static_cast<unsigned>(base)) return fail(ErrRange);
    n = n * static_cast<unsigned>(base) + d;
  }
  // Placement is checked on the full text, since the loop skipped the underscores and s has lost
  // its prefix.
  if (underscores && !underscoresOK(text)) return fail(ErrSyntax);

  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  if (!negative && n >= kMinMagnitude) return fail(ErrRange);
  if (negative && n > kMinMagnitude) return fail(ErrRange);
  // Negating while still unsigned makes the lowest value work: for a magnitude of 2^63, 0 - n is
  // 2^63 again, which converts to the smallest int64, whereas negating a signed value could not
  // reach it.
  return negative ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
}

// Only these exact spellings count; "tRUE" or an empty text gives no value, which parseOne reports
// as a parse error.
std::optional<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&std::cerr), exit_(ExitProcess) {}

// Adds a Flag that has neither type mark set, which the rest of the code treats as an integer
// option; Bool and String set their mark afterwards. The reference stays valid after the move into
// the map, since only the owning pointer moves.
FlagSet::Flag& FlagSet::define(std::string name, std::string usage) {
  if (flags_.contains(name)) {
    base::Fatal(name_.empty() ? fmt::format("flag redefined: {}", name)
                              : fmt::format("{} flag redefined: {}", name_, name));
  }
  auto flag = std::make_unique<Flag>();
  flag->name = name;
  flag->usage = std::move(usage);
  Flag& ref = *flag;
  flags_.emplace(std::move(name), std::move(flag));
  return ref;
}

bool* FlagSet::Bool(std::string name, bool value, std::string usage) {
  Flag& flag = define(std::move(name), std::move(usage));
  flag.isBool = true;
  flag.boolValue = value;
  // The default is saved as text now because parsing overwrites boolValue, and the listing must go
  // on showing the original.
  flag.defaultText = std::string(base::FormatBool(value));
  flag.defaultIsZero = !value;
  return &flag.boolValue;
}

std::int64_t* FlagSet::Int(std::string name, std::int64_t value, std::string usage) {
  Flag& flag = define(std::move(name), std::move(usage));
  flag.intValue = value;
  flag.defaultText = std::to_string(value);
  flag.defaultIsZero = value == 0;
  return &flag.intValue;
}

std::string* FlagSet::String(std::string name, std::string value, std::string usage) {
  Flag& flag = define(std::move(name), std::move(usage));
  flag.isString = true;
  // The quoted text and the emptiness test both need value, so they come before it is moved away.
  flag.defaultText = base::Quote(value);
  flag.defaultIsZero = value.empty();
  flag.stringValue = std::move(value);
  return &flag.stringValue;
}

void FlagSet::usage() const {
  if (usage_) {
    usage_();
    return;
  }
  if (name_.empty()) {
    *out_ << "Usage:\n";
  } else {
    *out_ << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, flag] : flags_) {
    std::string entry = "  -" + name;
    if (flag->isString) {
      entry += " string";
    } else if (!flag->isBool) {
      entry += " int";
    }
    // A one-letter boolean option keeps its help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    // Further lines of a help text get the same indentation as the first.
    for (char c : flag->usage) {
      entry += c;
      if (c == '\n') entry += "    \t";
    }
    if (!flag->defaultIsZero) entry += " (default " + flag->defaultText + ")";
    entry += '\n';
    *out_ << entry;
  }
}

// Message first, then usage. Exiting is left to Parse, which acts on the returned kError.
FlagSet::Outcome FlagSet::fail(const std::string& message) {
  *out_ << message << '\n';
  usage();
  return Outcome::kError;
}

// Handles one option at the front of args_. kFlag means it was consumed and parsing goes on; kDone
// means the front word, if there is one, is the first positional argument.
FlagSet::Outcome FlagSet::parseOne() {
  if (args_.empty()) return Outcome::kDone;
  // A copy, because the front element is erased below while word is still needed.
  const std::string word = args_.front();
  if (word.size() < 2 || word[0] != '-') return Outcome::kDone;
  std::size_t dashes = 1;
  if (word[1] == '-') {
    dashes = 2;
    if (word.size() == 2) {  // "--" ends the options and is dropped
      args_.erase(args_.begin());
      return Outcome::kDone;
    }
  }
  std::string name = word.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + word);

  args_.erase(args_.begin());
  bool hasValue = false;
  std::string value;
  // Only the first "=" splits, so "-a=b=c" carries the value "b=c".
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }

  // The lookup comes before the help check, so an option defined as "h" or "help" replaces the
  // built-in request.
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") {
      usage();
      return Outcome::kHelp;
    }
    return fail("flag provided but not defined: -" + name);
  }
  Flag& flag = *it->second;

  if (flag.isBool) {
    // A boolean never takes the next word: -b false leaves false behind.
    if (!hasValue) {
      flag.boolValue = true;
    } else if (auto b = ParseBool(value)) {
      flag.boolValue = *b;
    } else {
      return fail(fmt::format("invalid boolean value {} for -{}: parse error", base::Quote(value), name));
    }
    return Outcome::kFlag;
  }

  // The next word is taken whatever it looks like, so "-n -5" stores -5 and even "--" would be
  // used as the value.
  if (!hasValue && !args_.empty()) {
    value = args_.front();
    args_.erase(args_.begin());
    hasValue = true;
  }
  if (!hasValue) return fail("flag needs an argument: -" + name);
  if (flag.isString) {
    flag.stringValue = std::move(value);
    return Outcome::kFlag;
  }
  auto n = ParseInt(value, 0);
  if (!n) {
    const char* cause = base::Is(n.error(), ErrRange) ? "value out of range" : "parse error";
    return fail(fmt::format("invalid value {} for flag -{}: {}", base::Quote(value), name, cause));
  }
  flag.intValue = *n;
  return Outcome::kFlag;
}

// Replaces the words left from an earlier call but does not reset option values, which stay until
// an option sets them again. The return statements after exit_ are reached only when the installed
// exit function returns.
std::optional<int> FlagSet::Parse(std::span<const std::string> args) {
  args_.assign(args.begin(), args.end());
  for (;;) {
    switch (parseOne()) {
      case Outcome::kFlag:
        continue;
      case Outcome::kDone:
        return std::nullopt;
      case Outcome::kHelp:
        exit_(0);
        return 0;
      case Outcome::kError:
        exit_(2);
        return 2;
    }
  }
}

}  // namespace lumrake::cli
