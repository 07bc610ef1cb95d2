// Connects on POSIX: non-blocking sockets waited for with one poll over all
// of them and the read end of a wake-up pipe.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "net/connector.h"

namespace quorin::net::internal {

int ConnectLimit(int wanted) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    rlim_t quarter = rl.rlim_cur / 4;
    if (quarter < static_cast<rlim_t>(wanted))
      wanted = static_cast<int>(quarter);
  }
  return std::max(wanted, 1);
}

struct Connector::Impl {
  struct Pending {
    int Id;
    int Fd;
  };
  bool hand_over = false;
  std::string error;
  int wake[2] = {-1, -1};
  std::vector<Pending> pending;
  std::vector<pollfd> fds;  // kept between waits to spare allocations
  int open = 0;
  int peak = 0;

  void closeSocket(int fd) {
    close(fd);
    --open;
  }

  // The outcome of a connect that ended with the system's `code` (0: it
  // connected); its socket is closed, or handed over.
  Done end(int id, int fd, int code) {
    if (code == 0 && hand_over) {
      --open;
      return {.Id = id, .Fd = fd};
    }
    closeSocket(fd);
    if (code == 0) return {id};
    return {id, "connect: " + SocketErrorText(code), code};
  }
};

Connector::Connector(bool hand_over) : impl_(std::make_unique<Impl>()) {
  impl_->hand_over = hand_over;
  if (pipe2(impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    impl_->error = "pipe: " + SocketErrorText(errno);
  }
}

Connector::~Connector() {
  for (const Impl::Pending& p : impl_->pending) close(p.Fd);
  for (int fd : impl_->wake) {
    if (fd >= 0) close(fd);
  }
}

const std::string& Connector::StartupError() const { return impl_->error; }

int Connector::PeakSockets() const { return impl_->peak; }

std::optional<Connector::Done> Connector::Start(int id, const SockAddr& addr) {
  int fd = socket(addr.Family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                  IPPROTO_TCP);
  if (fd < 0) return Done{id, "socket: " + SocketErrorText(errno)};
  impl_->peak = std::max(impl_->peak, ++impl_->open);
  if (connect(fd, reinterpret_cast<const sockaddr*>(addr.Storage),
              static_cast<socklen_t>(addr.Len)) == 0) {
    return impl_->end(id, fd, 0);
  }
  // EINTR leaves the connect going on in the background, like EINPROGRESS.
  if (errno == EINPROGRESS || errno == EINTR) {
    impl_->pending.push_back({id, fd});
    return std::nullopt;
  }
  return impl_->end(id, fd, errno);
}

void Connector::Cancel(int id) {
  auto it = std::find_if(impl_->pending.begin(), impl_->pending.end(),
                         [id](const Impl::Pending& p) { return p.Id == id; });
  if (it == impl_->pending.end()) return;
  impl_->closeSocket(it->Fd);
  impl_->pending.erase(it);
}

void Connector::Wait(Deadline deadline, std::vector<Done>* done) {
  std::vector<pollfd>& fds = impl_->fds;
  fds.clear();
  fds.push_back({impl_->wake[0], POLLIN, 0});
  for (const Impl::Pending& p : impl_->pending) {
    fds.push_back({p.Fd, POLLOUT, 0});
  }
  int n = poll(fds.data(), fds.size(), RemainingMs(deadline));
  if (n <= 0) return;  // timed out, or interrupted: the caller looks again
  if (fds[0].revents != 0) {
    char buf[64];
    while (read(impl_->wake[0], buf, sizeof buf) > 0) {
    }
  }
  // fds[i + 1] belongs to pending[i]; finished entries are compacted away.
  size_t keep = 0;
  for (size_t i = 0; i < impl_->pending.size(); ++i) {
    Impl::Pending p = impl_->pending[i];
    if (fds[i + 1].revents == 0) {
      impl_->pending[keep++] = p;
      continue;
    }
    int so = 0;
    socklen_t len = sizeof so;
    if (getsockopt(p.Fd, SOL_SOCKET, SO_ERROR, &so, &len) != 0) so = errno;
    done->push_back(impl_->end(p.Id, p.Fd, so));
  }
  impl_->pending.resize(keep);
}

void Connector::Wake() {
  // A full pipe already holds a wake-up.
  char b = 1;
  [[maybe_unused]] ssize_t n = write(impl_->wake[1], &b, 1);
}

}  // namespace quorin::net::internal
