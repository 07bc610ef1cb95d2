// TestListener and ClosedPort, on the portable socket calls.
#include "support/listener.h"

namespace quorin::test {

// Listen is called with this default port and backlog, and fills port_ only once the socket
// listens.
TestListener::TestListener(const std::string& ip, int backlog, int port)
    : fd_(kNoSocket) {
  // On failure Listen returns kNoSocket and leaves port_ at 0, so ok() is false.
  fd_ = Listen(ip, port, backlog, &port_);
}

TestListener::~TestListener() { Close(); }

std::string TestListener::AcceptAndDrain() {
  Socket c = Accept(fd_);
  if (c == kNoSocket) return "<accept failed>";
  std::string got;
  char buf[256];
  // Ends when recv returns 0 at the peer's close, or a negative value on an error.
  for (int n; (n = Receive(c, buf, sizeof buf)) > 0;) got.append(buf, n);
  CloseSocket(c);
  return got;
}

void TestListener::Close() {
  // The exchange lets only one caller close the socket, even when Close and the destructor both
  // run.
  Socket s = fd_.exchange(kNoSocket);
  if (s != kNoSocket) CloseSocket(s);
}

int ClosedPort() {
  TestListener listener;
  return listener.ok() ? listener.port() : 0;
}

}  // namespace quorin::test
