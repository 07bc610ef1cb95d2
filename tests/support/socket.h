// Plain blocking TCP sockets, the same calls on POSIX and Windows, for the
// small servers and peers that tests put on the other side of the agent's
// network code.
#ifndef QUORIN_TESTS_SUPPORT_SOCKET_H_
#define QUORIN_TESTS_SUPPORT_SOCKET_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorin::test {

// A native socket (an int on POSIX, a SOCKET on Windows).
using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// A socket listening on the address `ip` ("127.0.0.1", "::1") at `port`
// (0: the system's choice), with `*bound` set to its port; kNoSocket when
// that cannot be had (a host without IPv6 has no ::1).
Socket Listen(const std::string& ip, int port, int backlog, int* bound);

// The next connection to `listener`; kNoSocket once it is shut down or
// closed.
Socket Accept(Socket listener);

// recv: the count of bytes read, 0 at the end of the stream, < 0 on an
// error.
int Receive(Socket s, char* buf, int size);

// Whether `s` has something to read (data or its end) within `wait`:
// 1 yes, 0 not yet, < 0 on an error. A blocked recv is not woken by a
// shutdown everywhere (Wine), so servers that must stop wait with this.
int WaitReadable(Socket s, std::chrono::milliseconds wait);

// Sends all of `data`; false on an error (a peer that has gone never ends
// the test program with SIGPIPE).
bool Send(Socket s, std::string_view data);

// Ends both directions, which also wakes a blocked accept on POSIX.
void ShutdownSocket(Socket s);
void CloseSocket(Socket s);

}  // namespace quorin::test

#endif  // QUORIN_TESTS_SUPPORT_SOCKET_H_
