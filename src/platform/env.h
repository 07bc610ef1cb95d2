// Process environment and user directories.
#ifndef QUORIN_PLATFORM_ENV_H_
#define QUORIN_PLATFORM_ENV_H_

#include <optional>
#include <string>

#include "base/error.h"

namespace quorin::env {

// The variable's value in UTF-8, or nullopt when unset.
std::optional<std::string> Get(const std::string& name);

// Sets or removes a variable of this process (children inherit it); mostly
// for tests, which steer the agent through its environment.
Status Set(const std::string& name, const std::string& value);
Status Unset(const std::string& name);

// The user's configuration directory: $XDG_CONFIG_HOME when it is an absolute
// path, else $HOME/.config on POSIX; %AppData% on Windows. Fails when it
// cannot be told.
Result<std::string> UserConfigDir();

// $HOME on POSIX, %USERPROFILE% on Windows; fails when empty or unset.
Result<std::string> UserHomeDir();

// The machine's host name.
Result<std::string> Hostname();

// Full path of the running executable.
Result<std::string> ExecutablePath();

// Operating-system and processor words of this build ("windows"/"amd64",
// "linux"/"amd64" or "linux"/"arm64").
const char* OsName();
const char* ArchName();

}  // namespace quorin::env

#endif  // QUORIN_PLATFORM_ENV_H_
