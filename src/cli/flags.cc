/*
 * Parses command-line options in the manner of Go's flag package. String and Bool register options
 * that point at the caller's variables, and Parse fills those variables and stops at the first
 * word that is not an option. RefuseArgs then rejects any words Parse left over, so it must run
 * after Parse. Errors go to the writer given at construction, followed by the option listing, and
 * return status 2. "-h" or "-help" prints the listing and returns Ok false with status 0.
 */
#include "cli/flags.h"

#include <optional>
#include <string_view>

#include "base/text.h"

namespace quorin::cli {

namespace {

// The spellings Go's strconv.ParseBool takes.
std::optional<bool> parseBool(std::string_view s) {
  // Only these exact spellings are accepted, so "yes", "on" or "TRUE " (with a trailing space)
  // fail.
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == no) return false;
  }
  return std::nullopt;
}

}  // namespace

FlagSet::FlagSet(std::string name, Writer* err)
    : name_(std::move(name)), err_(err) {}

void FlagSet::String(std::string name, std::string help, std::string* value) {
  // Registering the same name again replaces the earlier option.
  options_[std::move(name)] = Option{.Help = std::move(help), .Text = value};
}

void FlagSet::Bool(std::string name, std::string help, bool* value) {
  options_[std::move(name)] = Option{.Help = std::move(help), .Flag = value};
}

void FlagSet::PrintUsage() const {
  std::string text = "Usage of " + name_ + ":\n";
  // The listing follows options_'s iteration order. The tests show it is alphabetical.
  for (const auto& [name, option] : options_) {
    // A set Flag pointer marks a boolean option, which is listed without " string".
    text += "  -" + name + (option.Flag ? "" : " string") + "\n    \t";
    // A multi-line help text keeps the indentation on every line.
    for (char c : option.Help) {
      text += c;
      if (c == '\n') text += "    \t";
    }
    text += '\n';
  }
  (void)err_->Write(text);
}

ParseOutcome FlagSet::Failf(const std::string& message) const {
  (void)err_->Write(message + "\n");
  PrintUsage();
  return {false, 2};
}

ParseOutcome FlagSet::Parse(std::span<const std::string> args) {
  while (!args.empty()) {
    const std::string& arg = args.front();
    // A word that does not start with '-', or a lone "-", ends parsing and is left in rest_.
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone is no option
    size_t dashes = 1;
    // One or two dashes mean the same thing, so "-token" and "--token" name the same option.
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        args = args.subspan(1);
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // "---token" leaves the name "-token", and "-=x" leaves an empty name; both are syntax errors.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Failf("bad flag syntax: " + arg);
    }
    args = args.subspan(1);
    std::string_view value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = options_.find(std::string(name));
    if (it == options_.end()) {
      // Help is only reached when no option is registered as "h" or "help", so a registered option
      // with either name takes precedence.
      if (name == "h" || name == "help") {
        PrintUsage();
        return {false, 0};
      }
      return Failf("flag provided but not defined: -" + std::string(name));
    }
    if (bool* flag = it->second.Flag) {
      // A bare boolean is set to true and never takes the next word. A value can only be given
      // with "=", as in "-v=false".
      if (!has_value) {
        *flag = true;
      } else if (auto b = parseBool(value)) {
        *flag = *b;
      } else {
        return Failf("invalid boolean value " + Quote(value) + " for -" +
                     std::string(name) + ": parse error");
      }
      continue;
    }
    if (!has_value) {
      if (args.empty()) {
        return Failf("flag needs an argument: -" + std::string(name));
      }
      // For example, "--server --token t" sets server to "--token" and then leaves "t" as a
      // non-option word.
      value = args.front();  // taken even when it starts with a dash
      args = args.subspan(1);
    }
    *it->second.Text = std::string(value);
  }
  // rest_ holds the words from the first non-option onward, and RefuseArgs reads them.
  rest_ = args;
  return {true, 0};
}

ParseOutcome FlagSet::RefuseArgs() const {
  // Only the first leftover word is quoted, together with the hint about spaces in paths.
  if (rest_.empty()) return {true, 0};
  (void)err_->Write("unexpected argument " + QuoteForReader(rest_.front()) +
                    " (put quotes around a path that contains spaces)\n");
  return {false, 2};
}

ParseOutcome FlagSet::ParseOptionsOnly(std::span<const std::string> args) {
  // A parse failure returns before the leftover check runs.
  if (ParseOutcome parsed = Parse(args); !parsed.Ok) return parsed;
  return RefuseArgs();
}

}  // namespace quorin::cli
