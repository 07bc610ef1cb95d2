// The socket calls for both systems: the few differences first, then the
// code they share.
#include "support/socket.h"

#include <cstdlib>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

namespace {
using Native = SOCKET;
constexpr int kShutBoth = SD_BOTH;
constexpr int kSocketFlags = 0;
constexpr int kSendFlags = 0;
void CloseNative(Native s) { closesocket(s); }
Native AcceptNative(Native l) { return accept(l, nullptr, nullptr); }
// Winsock wants one start per process before its first socket.
bool StartSockets() {
  // The lambda runs once per process, even with threads racing here; a failed start is kept, so
  // every later Listen returns kNoSocket.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}
}  // namespace
#else
#include <netdb.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
using Native = int;
constexpr int kShutBoth = SHUT_RDWR;
// No child that a test starts holds a port or a connection open.
constexpr int kSocketFlags = SOCK_CLOEXEC;
// A peer that has gone must not end the test program with SIGPIPE.
constexpr int kSendFlags = MSG_NOSIGNAL;
void CloseNative(Native s) { close(s); }
Native AcceptNative(Native l) {
  // The close-on-exec flag is set in the same call, so no child started meanwhile on another
  // thread inherits the connection.
  return accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
}
bool StartSockets() { return true; }
}  // namespace
#endif

namespace quorin::test {
namespace {

const Native kNoNative = static_cast<Native>(kNoSocket);

Native ToNative(Socket s) { return static_cast<Native>(s); }
// Any native result equal to kNoNative becomes kNoSocket, so callers test one value on both
// systems.
Socket FromNative(Native s) {
  return s == kNoNative ? kNoSocket : static_cast<Socket>(s);
}

// The port that `s` is bound to, or 0.
int LocalPort(Native s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  char serv[NI_MAXSERV];
  // getnameinfo with NI_NUMERICSERV writes the port as decimal text, for IPv4 or IPv6 alike; any
  // failure gives 0, which Listen treats as failure.
  if (getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0 ||
      getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, nullptr, 0, serv,
                  sizeof serv, NI_NUMERICSERV) != 0) {
    return 0;
  }
  return std::atoi(serv);
}

}  // namespace

Socket Listen(const std::string& ip, int port, int backlog, int* bound) {
  if (!StartSockets()) return kNoSocket;
  addrinfo hints{};
  // Numeric host and service only, so no name lookup is made; only the first result is used.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* ai = nullptr;
  if (getaddrinfo(ip.c_str(), std::to_string(port).c_str(), &hints, &ai) != 0)
    return kNoSocket;
  Native s = socket(ai->ai_family, SOCK_STREAM | kSocketFlags, IPPROTO_TCP);
  // Each step runs only if the one before succeeded; with port 0 the system's choice is read back
  // here, and a port of 0 counts as a failure.
  bool ok = s != kNoNative &&
            bind(s, ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen)) == 0 &&
            listen(s, backlog) == 0 && (*bound = LocalPort(s)) != 0;
  freeaddrinfo(ai);
  if (ok) return FromNative(s);
  // A socket that was made but could not bind, listen or report its port is closed here.
  if (s != kNoNative) CloseNative(s);
  return kNoSocket;
}

Socket Accept(Socket listener) {
  return FromNative(AcceptNative(ToNative(listener)));
}

int Receive(Socket s, char* buf, int size) {
  return static_cast<int>(recv(ToNative(s), buf, size, 0));
}

int WaitReadable(Socket s, std::chrono::milliseconds wait) {
  fd_set fds;
  FD_ZERO(&fds);
  FD_SET(ToNative(s), &fds);
  // The wait is split into seconds and microseconds: 1500 ms gives {1, 500000}.
  timeval tv{static_cast<long>(wait.count() / 1000),
             static_cast<long>(wait.count() % 1000 * 1000)};
  int r =
      select(static_cast<int>(ToNative(s)) + 1, &fds, nullptr, nullptr, &tv);
  // With one socket in the set: 1 when readable, 0 when the wait ran out, -1 on an error.
  return r < 0 ? -1 : r;
}

bool Send(Socket s, std::string_view data) {
  while (!data.empty()) {
    int n = static_cast<int>(send(ToNative(s), data.data(),
                                  static_cast<int>(data.size()), kSendFlags));
    // A partial send is continued: of 10 bytes, if 4 go, the next call sends the other 6; 0 or an
    // error stops it.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void ShutdownSocket(Socket s) { shutdown(ToNative(s), kShutBoth); }

void CloseSocket(Socket s) { CloseNative(ToNative(s)); }

}  // namespace quorin::test
