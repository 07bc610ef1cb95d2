// install-systemd: writes the systemd unit that runs the agent at boot. The
// Linux build implements it (install_systemd_linux.cc); every other build
// answers that it is only supported on Linux (install_systemd_unsupported.cc).
#ifndef QUORIN_CLI_INSTALL_SYSTEMD_H_
#define QUORIN_CLI_INSTALL_SYSTEMD_H_

#include <string>

#include "cli/commands.h"

namespace quorin::cli {

// The parsed options; an empty value means the option's default.
struct InstallSystemdOptions {
  std::string Binary;   // default: the running executable
  std::string DataDir;  // default: the directory `run` resolves for the user
  std::string User;     // default: none, the service runs as root
};

// Returns the exit status: 0 written, 1 the unit could not be written, 2 a
// usage error.
int InstallSystemd(const InstallSystemdOptions& options, const Streams& io);

}  // namespace quorin::cli

#endif  // QUORIN_CLI_INSTALL_SYSTEMD_H_
