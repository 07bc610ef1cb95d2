// install-systemd where there is no systemd: the options have been parsed,
// so scripts get the same option errors as on Linux, and then this answer.
#include "cli/install_systemd.h"

namespace quorin::cli {

int InstallSystemd(const InstallSystemdOptions&, const Streams& io) {
  (void)io.Err->Write("install-systemd is only supported on Linux\n");
  return 2;
}

}  // namespace quorin::cli
