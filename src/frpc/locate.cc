/*
 * Finds the frpc program by trying three sources in order: an explicit path, then the
 * QUORIN_FRPC_PATH variable, then a file named after the agent's own executable in that
 * executable's folder. The decision lives in resolveBinaryPathIn, which reaches the outside world
 * only through the functions in a LocateEnv. ResolveBinaryPath fills those with the host's real
 * ones.
 */
#include "frpc/locate.h"

#include "base/paths.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace quorin::frpc {

namespace internal {

std::string candidateName(std::string_view exe) {
  // Scans backwards, so the first separator or dot met is the last one. A dot met before any
  // separator decides the name, and the comparison is case-sensitive, so "agent.EXE" gives "frpc".
  for (size_t i = exe.size(); i-- > 0;) {
    const char c = exe[i];
    if (c == '/' || c == '\\') break;
    if (c == '.') return exe.substr(i) == ".exe" ? "frpc.exe" : "frpc";
  }
  return "frpc";
}

Result<std::string> resolveBinaryPathIn(const std::string& explicit_path,
                                        const LocateEnv& env) {
  if (!explicit_path.empty()) return env.Clean(explicit_path);
  // An empty variable counts as unset and falls through to the search beside the executable.
  if (env.EnvPath && !env.EnvPath->empty()) return env.Clean(*env.EnvPath);

  Result<std::string> exe = env.ExecutablePath();
  if (!exe) return Fail(exe.error());
  const std::string candidate =
      env.Join(env.Dir(*exe), candidateName(*exe));
  if (env.Exists(candidate)) return candidate;
  return Fail("frpc not found beside agent (" + candidate +
              "); set QUORIN_FRPC_PATH or --frpc");
}

LocateEnv windowsPathRules() {
  LocateEnv e;
  e.Clean = [](std::string_view p) { return CleanWindowsPath(p); };
  e.Join = [](std::string_view a, std::string_view b) {
    return JoinWindowsPath(a, b);
  };
  e.Dir = [](std::string_view p) { return WindowsDir(p); };
  return e;
}

LocateEnv posixPathRules() {
  LocateEnv e;
  e.Clean = [](std::string_view p) { return CleanPosixPath(p); };
  e.Join = [](std::string_view a, std::string_view b) {
    return JoinPosixPath(a, b);
  };
  e.Dir = [](std::string_view p) { return PosixDir(p); };
  return e;
}

}  // namespace internal

Result<std::string> ResolveBinaryPath(const std::string& explicit_path) {
  internal::LocateEnv e;
  e.Clean = [](std::string_view p) { return fs::CleanPath(p); };
  e.Join = [](std::string_view a, std::string_view b) {
    return fs::JoinPath(a, b);
  };
  e.Dir = [](std::string_view p) { return fs::DirName(p); };
  e.EnvPath = env::Get("QUORIN_FRPC_PATH");
  e.ExecutablePath = [] { return env::ExecutablePath(); };
  e.Exists = [](const std::string& p) { return fs::Stat(p).has_value(); };
  return internal::resolveBinaryPathIn(explicit_path, e);
}

std::optional<ExplicitPath> ExplicitSource(const std::string& explicit_path) {
  // Follows the same order as the first two steps of resolveBinaryPathIn, but reports the
  // uncleaned value together with the name of its source.
  if (!explicit_path.empty()) return ExplicitPath{"--frpc", explicit_path};
  auto var = env::Get("QUORIN_FRPC_PATH");
  if (var && !var->empty()) return ExplicitPath{"QUORIN_FRPC_PATH", *var};
  return std::nullopt;
}

}  // namespace quorin::frpc
