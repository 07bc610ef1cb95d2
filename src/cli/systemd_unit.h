// The systemd unit that starts the agent at boot, as text, with systemd's
// quoting for the paths in it. Pure text rules, compiled and tested on every
// host; the Linux build's install-systemd writes the result.
#ifndef QUORIN_CLI_SYSTEMD_UNIT_H_
#define QUORIN_CLI_SYSTEMD_UNIT_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorin::cli {

struct SystemdUnitSpec {
  std::string Binary;   // the agent executable, absolute
  std::string DataDir;  // its data directory, absolute
  std::string User;     // the account it runs as; empty: root, no User= line
};

// The unit text. Both paths are cleaned lexically first. A path that is not
// absolute or that a unit file cannot carry (control characters, bytes that
// are not UTF-8; quotes or backslashes in the program path, which systemd
// refuses), or a user name with characters that would need quoting, gives an
// error that says which one. Nothing secret goes into the unit: the
// agent reads its credential from the data directory.
Result<std::string> SystemdUnit(const SystemdUnitSpec& spec);

// An argument of an ExecStart= command line: bare when systemd reads none
// of its characters specially, else in double quotes with \ and " escaped.
// '%' is doubled (specifiers) and '$' is doubled (variable expansion) either
// way.
std::string QuoteExecArg(std::string_view word);

// The program path of ExecStart= or a path of ReadWritePaths=: the same
// quoting, except that '$' stays single, since systemd expands no variables
// in these. (The program path must not hold quotes or backslashes at all.)
std::string QuoteUnitPath(std::string_view path);

// Whether ProtectHome= covers the cleaned absolute `path`: it is /home,
// /root or /run/user or lies inside one of them.
bool UnderHomeTree(std::string_view path);

}  // namespace quorin::cli

#endif  // QUORIN_CLI_SYSTEMD_UNIT_H_
