/*
 * Reads and changes the process environment with getenv, setenv and unsetenv, and builds the
 * user's directories from HOME and XDG_CONFIG_HOME through Get. It also asks the system for the
 * host name and for the executable path behind /proc/self/exe. A failing system call becomes an
 * error carrying its errno. OsName is fixed, and ArchName is chosen at compile time.
 */
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/env.h"
#include "platform/os_error.h"

namespace quorin::env {

std::optional<std::string> Get(const std::string& name) {
  const char* v = ::getenv(name.c_str());
  // getenv's pointer is copied into a string at once, so a later setenv or unsetenv cannot change
  // the returned value.
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Status Set(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    return Fail(platform::OsError("setenv " + name, errno));
  }
  return {};
}

Status Unset(const std::string& name) {
  if (::unsetenv(name.c_str()) != 0) {
    return Fail(platform::OsError("unsetenv " + name, errno));
  }
  return {};
}

Result<std::string> UserConfigDir() {
  std::string dir = Get("XDG_CONFIG_HOME").value_or("");
  // A relative XDG_CONFIG_HOME, such as "relative/config", is ignored just like an unset one, and
  // HOME is used instead.
  if (!dir.empty() && dir[0] == '/') return dir;
  std::string home = Get("HOME").value_or("");
  if (home.empty()) {
    return Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  return home + "/.config";
}

Result<std::string> UserHomeDir() {
  std::string home = Get("HOME").value_or("");
  if (home.empty()) return Fail("$HOME is not defined");
  return home;
}

Result<std::string> Hostname() {
  char buf[HOST_NAME_MAX + 1];
  if (::gethostname(buf, sizeof buf) != 0) {
    return Fail(platform::OsError("gethostname", errno));
  }
  // gethostname may leave no NUL when the name fills the buffer, so the last byte is forced to end
  // the string.
  buf[sizeof buf - 1] = '\0';
  return std::string(buf);
}

// readlink writes no NUL and cuts the path to the buffer's length. A result of exactly buf.size()
// may be cut short, so the buffer doubles (256, 512, ...) until the path fits with room to spare.
Result<std::string> ExecutablePath() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0)
      return Fail(platform::PathError("readlink", "/proc/self/exe", errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

const char* OsName() { return "linux"; }

const char* ArchName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

}  // namespace quorin::env
