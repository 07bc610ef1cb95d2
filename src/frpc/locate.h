// Where the frpc program is: the --frpc option, else QUORIN_FRPC_PATH, else
// "frpc" (or "frpc.exe") beside the agent's own executable.
#ifndef QUORIN_FRPC_LOCATE_H_
#define QUORIN_FRPC_LOCATE_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorin::frpc {

// The cleaned program path. An explicit path or a non-empty QUORIN_FRPC_PATH
// is returned without checking that it exists; the candidate beside the
// executable must exist, or the error is
// "frpc not found beside agent (<candidate>); set QUORIN_FRPC_PATH or --frpc".
// When the executable's path cannot be told, that error is returned unchanged.
Result<std::string> ResolveBinaryPath(const std::string& explicit_path);

// Where an explicitly named program came from, as the user wrote it: the
// --frpc value when it is not empty, else a non-empty QUORIN_FRPC_PATH;
// nothing when the program is looked for beside the agent.
struct ExplicitPath {
  std::string Source;  // "--frpc" or "QUORIN_FRPC_PATH"
  std::string Value;   // as given, before cleaning
};
std::optional<ExplicitPath> ExplicitSource(const std::string& explicit_path);

namespace internal {

// The decision of ResolveBinaryPath in `env`, where every outside fact is
// injected, so that both path rule sets are tested on every host.
struct LocateEnv {
  std::function<std::string(std::string_view)> Clean;
  std::function<std::string(std::string_view, std::string_view)> Join;
  std::function<std::string(std::string_view)> Dir;
  std::optional<std::string> EnvPath;  // QUORIN_FRPC_PATH, nullopt if unset
  std::function<Result<std::string>()> ExecutablePath;
  std::function<bool(const std::string&)> Exists;
};

Result<std::string> resolveBinaryPathIn(const std::string& explicit_path,
                                        const LocateEnv& env);

// The path rules of the two platforms (base/paths.h), other members empty.
LocateEnv windowsPathRules();
LocateEnv posixPathRules();

// "frpc.exe" when `exe` ends in an extension that is exactly ".exe" (the
// last '.' after the last '/' or '\'), "frpc" otherwise.
std::string candidateName(std::string_view exe);

}  // namespace internal

}  // namespace quorin::frpc

#endif  // QUORIN_FRPC_LOCATE_H_
