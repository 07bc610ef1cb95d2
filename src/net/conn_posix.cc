// Every wait is a poll bounded by the exchange's one deadline, so no phase
// of a request can outlive the transport's time limit, and cut into short
// slices, so that a stop request ends it at once.
#include "net/conn_posix.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/deadline.h"
#include "platform/os_error.h"

namespace quorin::net {

using net::internal::SliceMs;

Conn::~Conn() {
  tls_.reset();
  close(fd_);
}

Io Conn::wait(short events, Deadline deadline) {
  for (;;) {
    if (stop_.stop_requested()) return Io::kCanceled;
    int ms = SliceMs(deadline);
    if (ms == 0) return Io::kTimeout;
    pollfd p{fd_, events, 0};
    int n = poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = "poll: " + platform::OsErrorText(errno);
      return Io::kError;
    }
    // Errors and hang-ups show up in the call that follows.
    if (n > 0) return Io::kOk;
  }
}

// Waits as a TLS step asks; *again tells the caller to repeat the step.
Io Conn::tlsLoop(tls::Step step, Deadline deadline, bool* again) {
  *again = false;
  switch (step) {
    case tls::Step::kDone:
      return Io::kOk;
    case tls::Step::kClosed:
      return Io::kEOF;
    case tls::Step::kFailed:
      error_ = tls_->error();
      return Io::kError;
    case tls::Step::kWantRead:
    case tls::Step::kWantWrite: {
      Io w = wait(step == tls::Step::kWantRead ? POLLIN : POLLOUT, deadline);
      *again = w == Io::kOk;
      return w;
    }
  }
  return Io::kError;
}

Io Conn::StartTLS(tls::Context& ctx, const std::string& host,
                  Deadline deadline) {
  auto session = ctx.NewSession(fd_, host);
  if (!session) {
    error_ = session.error().text();
    return Io::kError;
  }
  tls_ = std::move(*session);
  for (;;) {
    bool again = false;
    Io r = tlsLoop(tls_->Handshake(), deadline, &again);
    if (r == Io::kEOF) {
      error_ = "tls: handshake failed: the server closed the connection";
      return Io::kError;
    }
    if (!again) return r;
  }
}

Io Conn::WriteAll(std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    if (tls_) {
      size_t put = 0;
      bool again = false;
      Io r = tlsLoop(tls_->Write(data.data(), data.size(), &put), deadline,
                     &again);
      data.remove_prefix(put);
      if (r == Io::kEOF) {
        error_ = "the server closed the connection";
        return Io::kError;
      }
      if (r != Io::kOk) return r;
      continue;
    }
    ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Io w = wait(POLLOUT, deadline); w != Io::kOk) return w;
    } else if (errno != EINTR) {
      error_ = platform::OsErrorText(errno);
      return Io::kError;
    }
  }
  return Io::kOk;
}

Io Conn::Read(char* buf, size_t size, size_t* got, Deadline deadline) {
  *got = 0;
  for (;;) {
    if (tls_) {
      bool again = false;
      Io r = tlsLoop(tls_->Read(buf, size, got), deadline, &again);
      if (r == Io::kOk && !again) return *got > 0 ? Io::kOk : Io::kEOF;
      if (!again) return r;
      continue;
    }
    ssize_t n = recv(fd_, buf, size, 0);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return Io::kOk;
    }
    if (n == 0) return Io::kEOF;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Io w = wait(POLLIN, deadline); w != Io::kOk) return w;
    } else if (errno != EINTR) {
      error_ = platform::OsErrorText(errno);
      return Io::kError;
    }
  }
}

bool Conn::Reusable() {
  pollfd p{fd_, POLLIN, 0};
  int n = poll(&p, 1, 0);
  if (n == 0) return true;
  if (n < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
  if (tls_) {
    // TLS records the server may send unasked (session tickets) carry no
    // data: reading them leaves the session waiting for more.
    char byte;
    size_t got = 0;
    return tls_->Read(&byte, 1, &got) == tls::Step::kWantRead;
  }
  char byte;
  return recv(fd_, &byte, 1, MSG_PEEK) < 0 &&
         (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace quorin::net
