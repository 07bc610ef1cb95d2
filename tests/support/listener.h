// A listening TCP socket on a loopback address with a port of the system's
// choosing, for the tests of the dialer, the reachability probes, the status
// report and the HTTP transport; and a port that refuses connections.
#ifndef QUORIN_TESTS_SUPPORT_LISTENER_H_
#define QUORIN_TESTS_SUPPORT_LISTENER_H_

#include <atomic>
#include <string>

#include "support/socket.h"

namespace quorin::test {

class TestListener {
 public:
  // Listens on `ip` ("127.0.0.1" or "::1") at `port` (0: the system's
  // choice); ok() tells whether it worked (a host without IPv6 has no ::1).
  explicit TestListener(const std::string& ip = "127.0.0.1", int backlog = 8,
                        int port = 0);
  ~TestListener();
  TestListener(const TestListener&) = delete;
  TestListener& operator=(const TestListener&) = delete;

  bool ok() const { return fd_ != kNoSocket; }
  int port() const { return port_; }
  // The listening socket, for servers that accept on it themselves.
  Socket socket() const { return fd_; }

  // Accepts one pending connection and reads until it ends; returns the
  // bytes the peer sent, or "<accept failed>".
  std::string AcceptAndDrain();

  // Stops listening; the port then refuses connections. Safe while another
  // thread waits in Accept on socket().
  void Close();

 private:
  std::atomic<Socket> fd_;
  int port_ = 0;
};

// A port on 127.0.0.1 that refuses connections: one that a listener has
// just given up. 0 when no listener could be made.
int ClosedPort();

}  // namespace quorin::test

#endif  // QUORIN_TESTS_SUPPORT_LISTENER_H_
