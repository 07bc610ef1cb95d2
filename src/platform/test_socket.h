// Test helper: a listening TCP socket on a loopback address with a port of
// the system's choosing, in the native socket API of each platform. Used by
// the tests of the dialer and of the status report.
#ifndef QUORIN_PLATFORM_TEST_SOCKET_H_
#define QUORIN_PLATFORM_TEST_SOCKET_H_

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstring>
#include <string>

namespace quorin::testing {

class TestListener {
 public:
#ifdef _WIN32
  using Socket = SOCKET;
  static constexpr Socket kNone = INVALID_SOCKET;
  static void closeSocket(Socket s) { closesocket(s); }
#else
  using Socket = int;
  static constexpr Socket kNone = -1;
  static void closeSocket(Socket s) { close(s); }
#endif

  // Listens on `ip` ("127.0.0.1" or "::1") at `port` (0: the system's
  // choice); ok() tells whether it worked (a host without IPv6 has no ::1).
  explicit TestListener(const std::string& ip = "127.0.0.1", int backlog = 8,
                        int port = 0) {
#ifdef _WIN32
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
    sockaddr_storage ss{};
    socklen_t len = 0;
    bool v6 = ip.find(':') != std::string::npos;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      if (inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) != 1) return;
      len = sizeof(sockaddr_in6);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      if (inet_pton(AF_INET, ip.c_str(), &a->sin_addr) != 1) return;
      len = sizeof(sockaddr_in);
    }
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd_ == kNone) return;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        listen(fd_, backlog) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      Close();
      return;
    }
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~TestListener() { Close(); }
  TestListener(const TestListener&) = delete;
  TestListener& operator=(const TestListener&) = delete;

  bool ok() const { return fd_ != kNone; }
  int port() const { return port_; }

  // Accepts one pending connection and reads until it ends; returns the
  // bytes the peer sent, or "<accept failed>".
  std::string AcceptAndDrain() {
    Socket c = accept(fd_, nullptr, nullptr);
    if (c == kNone) return "<accept failed>";
    std::string got;
    char buf[256];
    for (;;) {
      int n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, n);
    }
    closeSocket(c);
    return got;
  }

  // Stops listening; the port then refuses connections.
  void Close() {
    if (fd_ != kNone) closeSocket(fd_);
    fd_ = kNone;
  }

 private:
  Socket fd_ = kNone;
  int port_ = 0;
};

}  // namespace quorin::testing

#endif  // QUORIN_PLATFORM_TEST_SOCKET_H_
