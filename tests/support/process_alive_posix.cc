// ProcessAlive on POSIX: a signal 0 probe; ProcessRunning: the state in
// /proc/PID/stat.
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "support/process_alive.h"

namespace quorin::test {

bool ProcessAlive(int64_t pid) {
  // EPERM: there, but another user's.
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

bool ProcessRunning(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream text;
  text << in.rdbuf();
  const std::string stat = text.str();
  // "pid (comm) state ...": comm may hold anything, ')' too.
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  char state = stat[paren + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace quorin::test
