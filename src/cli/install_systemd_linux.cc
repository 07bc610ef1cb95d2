// install-systemd on Linux: fills in the defaults, writes
// quorin-agent.service into the system unit directory and tells the user the
// systemctl command that starts it. It runs no systemctl itself.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "base/paths.h"
#include "base/text.h"
#include "cli/install_systemd.h"
#include "cli/systemd_unit.h"
#include "credential/store.h"
#include "datadir/datadir.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/os_error.h"
#include "platform/write_all_posix.h"

namespace quorin::cli {
namespace {

using platform::PathError;

constexpr char kUnitName[] = "quorin-agent.service";
constexpr char kSystemUnitDir[] = "/etc/systemd/system";

// Where the unit goes. Tests point QUORIN_SYSTEMD_UNIT_DIR elsewhere.
std::string unitDir() {
  std::string dir = env::Get("QUORIN_SYSTEMD_UNIT_DIR").value_or("");
  return dir.empty() ? kSystemUnitDir : dir;
}

// The home directory of `user` from the user database; empty when the
// user has none. nullopt when there is no such user.
std::optional<std::string> homeOf(const std::string& user) {
  struct passwd pw, *found = nullptr;
  std::string buf(16384, '\0');
  while (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) ==
         ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr) return std::nullopt;
  return std::string(pw.pw_dir ? pw.pw_dir : "");
}

// Replaces `path` in `dir` with `text`, mode 0644, so that systemd never
// reads a half-written unit: a new file beside it (never an existing one,
// never through a link), written, flushed, then renamed over it.
Status writeUnit(const std::string& dir, const std::string& path,
                 std::string_view text) {
  std::string tmp;
  int fd = -1;
  for (int i = 0; fd < 0; ++i) {
    tmp = JoinPosixPath(dir, "." + std::string(kUnitName) + "." +
                                 std::to_string(::getpid()) + "." +
                                 std::to_string(i) + ".tmp");
    fd = ::open(tmp.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // A leftover of an earlier run with the same process id: take the next.
    if (fd < 0 && !(errno == EEXIST && i < 100)) {
      return Fail(PathError("write", path, errno));
    }
  }
  int err = platform::WriteAll(fd, text);
  // The mode must not depend on the caller's umask.
  if (err == 0 && ::fchmod(fd, 0644) != 0) err = errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return Fail(PathError("write", path, err));
  }
  // Make the rename itself durable; a failure here changes nothing written.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

int InstallSystemd(const InstallSystemdOptions& options, const Streams& io) {
  auto fail = [&](const std::string& text, int status) {
    (void)io.Err->Write(text + "\n");
    return status;
  };
  SystemdUnitSpec spec{options.Binary, options.DataDir, options.User};

  std::string home;
  if (!options.User.empty()) {
    auto found = homeOf(options.User);
    if (!found) {
      return fail("install-systemd found no user " + Quote(options.User) +
                      " on this system",
                  2);
    }
    home = *found;
  }
  if (spec.Binary.empty()) {
    auto exe = env::ExecutablePath();
    if (!exe) return fail(exe.error().text(), 1);
    spec.Binary = *exe;
  }
  if (spec.DataDir.empty()) {
    if (!options.User.empty()) {
      // What `run` resolves in the service: systemd gives it the user's
      // home directory from the user database and no other variable.
      if (home.empty() || home[0] != '/') {
        return fail("install-systemd cannot tell the data directory of user " +
                        Quote(options.User) +
                        " (no absolute home directory); give --data-dir",
                    2);
      }
      spec.DataDir = JoinPosixPath(home, ".config/quorin-agent");
    } else {
      // The service runs as root; this is what `run` resolves for the root
      // user who installs it, the directory `sudo quorin-agent enroll` used.
      auto dir = datadir::Resolve("");
      if (!dir) return fail(dir.error().text(), 1);
      spec.DataDir = *dir;
    }
  }
  auto unit = SystemdUnit(spec);
  if (!unit) return fail(unit.error().text(), 2);

  std::string dir = unitDir();
  std::string path = JoinPosixPath(dir, kUnitName);
  if (auto written = writeUnit(dir, path, *unit); !written) {
    return fail(written.error().text(), 1);
  }
  (void)io.Out->Write(
      "Wrote " + path + ":\n\n" + *unit +
      "\nTo start the agent now and at every boot, run:\n"
      "  systemctl daemon-reload && systemctl enable --now quorin-agent\n");
  std::string data_dir = CleanPosixPath(spec.DataDir);
  if (!fs::Stat(credential::Path(data_dir))) {
    (void)io.Err->Write("note: " + credential::Path(data_dir) +
                        " does not exist yet; enroll with --data-dir " +
                        data_dir + " before starting the service\n");
  }
  return 0;
}

}  // namespace quorin::cli
