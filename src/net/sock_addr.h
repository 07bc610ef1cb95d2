// Socket addresses: what a name resolves to, how an address is written in
// messages, and the words for socket failures; one implementation per
// platform, shared by the probe engine and the POSIX HTTP transport's
// connect, so that both read their addresses and word their errors alike.
#ifndef QUORIN_NET_SOCK_ADDR_H_
#define QUORIN_NET_SOCK_ADDR_H_

#include <string>
#include <vector>

namespace quorin::net::internal {

// A socket address as the resolver returned it: a sockaddr of `Len` bytes
// (Storage is as large and as aligned as a sockaddr_storage).
struct SockAddr {
  alignas(8) unsigned char Storage[128] = {};
  int Len = 0;
  int Family = 0;
};

struct Lookup {
  std::vector<SockAddr> Addrs;  // in the resolver's order
  // Why the host did not resolve ("no such host", ...); empty when it did.
  std::string Error;
};

// Readies the socket library once per process (Windows); the failure as
// "WSAStartup: <text>", or empty.
std::string SocketStartupError();

// Resolves `host` for a TCP connect to `port`. With `numeric_only` only IP
// literals (and the empty host, the local system) resolve, without asking any
// name service, so the call never blocks. The empty host is the local system.
Lookup LookupHost(const std::string& host, int port, bool numeric_only);

// Sets the port of an IPv4 or IPv6 address.
void SetPort(SockAddr* addr, int port);

// The address as dial errors show it: "127.0.0.1:80", "[::1]:80".
std::string AddrText(const SockAddr& addr);

// The system's words for a socket error code (errno; WSAGetLastError()).
std::string SocketErrorText(int code);

}  // namespace quorin::net::internal

#endif  // QUORIN_NET_SOCK_ADDR_H_
