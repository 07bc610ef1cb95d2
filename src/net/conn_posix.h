// One client connection of the HTTP transport: a connected non-blocking
// socket, optionally wrapped in TLS, read and written against a deadline.
#ifndef QUORIN_NET_CONN_POSIX_H_
#define QUORIN_NET_CONN_POSIX_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "net/deadline.h"
#include "net/tls_posix.h"

namespace quorin::net {

using internal::Deadline;

enum class Io { kOk, kEOF, kTimeout, kCanceled, kError };

class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Every later wait also ends, with kCanceled, once `stop` is requested:
  // each exchange binds the connection to its caller's context.
  void SetStop(std::stop_token stop) { stop_ = std::move(stop); }
  // Runs the TLS handshake; from then on reads and writes go through TLS.
  Io StartTLS(tls::Context& ctx, const std::string& host, Deadline deadline);
  Io WriteAll(std::string_view data, Deadline deadline);
  // Reads what is there (at least one byte), or kEOF at the end.
  Io Read(char* buf, size_t size, size_t* got, Deadline deadline);
  // After kEOF: TLS ended without close_notify, so the end may be forged
  // by whoever cut the connection.
  bool truncated() const { return tls_ && tls_->truncated(); }
  // Whether an idle connection can carry another request: the server has
  // neither closed it nor sent anything unasked.
  bool Reusable();
  // Why the last call gave kError: "connection reset by peer", "tls: ...".
  const std::string& error() const { return error_; }

 private:
  // Until the socket is ready for `events` (POLLIN, POLLOUT), the deadline
  // passes (kTimeout), a stop is requested (kCanceled) or poll fails.
  Io wait(short events, Deadline deadline);
  Io tlsLoop(tls::Step step, Deadline deadline, bool* again);

  int fd_;
  std::stop_token stop_;
  std::unique_ptr<tls::Session> tls_;
  std::string error_;
};

}  // namespace quorin::net

#endif  // QUORIN_NET_CONN_POSIX_H_
