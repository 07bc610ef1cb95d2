// POSIX service managers (systemd and its kind) run the program in the
// foreground and stop it with SIGTERM, which the signal subscription already
// turns into a stop: there is nothing to call back.
#include "platform/service.h"

namespace quorin::service {

std::optional<int> Serve(std::stop_source, std::function<Outcome(Session&)>) {
  return std::nullopt;
}

}  // namespace quorin::service
