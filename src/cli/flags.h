// Command-line options of a subcommand, by the rules of Go's flag package. A
// text option takes a value and defaults to the empty text:
//   -name value, --name value, -name=value, --name=value
// A boolean option is set by its name alone (-name, --name) or given its
// value after '=' (--name=false); it never takes the next argument, so that
// `--json word` leaves "word" as an argument.
// Parsing stops at the first argument that is not an option, or after "--".
// Errors print a message and the option listing; -h/-help/--h/--help print
// the listing alone. Parse reports the outcome instead of ending the process,
// and the handler returns the exit status it carries.
#ifndef QUORIN_CLI_FLAGS_H_
#define QUORIN_CLI_FLAGS_H_

#include <map>
#include <span>
#include <string>

#include "base/writer.h"

namespace quorin::cli {

struct ParseOutcome {
  bool Ok;          // the handler goes on
  int ExitStatus;  // when !ok: 0 after a help request, 2 after a usage error
};

class FlagSet {
 public:
  // `name` is the subcommand word that heads the listing; messages and the
  // listing go to `err`.
  FlagSet(std::string name, Writer* err);

  // Declares the option `name`; Parse stores its value in *value, which must
  // outlive the parse.
  void String(std::string name, std::string help, std::string* value);
  // Declares the boolean option `name`; *value is left as it is unless the
  // option is given.
  void Bool(std::string name, std::string help, bool* value);

  [[nodiscard]] ParseOutcome Parse(std::span<const std::string> args);

  // The arguments after the options (valid after Parse).
  std::span<const std::string> Args() const { return rest_; }

  // For a command that takes options only (valid after Parse): a usage error
  // when an argument was left after them, so that the tail of a path with a
  // blank that was not quoted ("--data-dir C:\My Data\qa") is not dropped
  // without a word. The message names the first one, in the quoted form for
  // people, and comes without the listing:
  //   unexpected argument "Data\qa" (put quotes around a path that contains
  //   spaces)
  [[nodiscard]] ParseOutcome RefuseArgs() const;

  // Parse, then RefuseArgs when the parse goes on.
  [[nodiscard]] ParseOutcome ParseOptionsOnly(
      std::span<const std::string> args);

  // "Usage of <name>:" and one entry per option, sorted by name.
  void PrintUsage() const;

 private:
  // Exactly one of the two targets is set.
  struct Option {
    std::string Help;
    std::string* Text = nullptr;
    bool* Flag = nullptr;
  };

  ParseOutcome Failf(const std::string& message) const;

  std::string name_;
  Writer* err_;
  std::map<std::string, Option> options_;  // ordered: the listing is sorted
  std::span<const std::string> rest_;
};

}  // namespace quorin::cli

#endif  // QUORIN_CLI_FLAGS_H_
