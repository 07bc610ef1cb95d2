// Non-blocking TCP connects, many at once, waited for together on the calling
// thread: poll on POSIX, overlapped ConnectEx on an I/O completion port on
// Windows. This is the one connect of the network stack: the probe engine
// uses it for many targets, the POSIX HTTP transport for one. A connect that
// succeeds is closed at once, without sending or reading anything, unless the
// connector hands its sockets over.
#ifndef QUORIN_NET_CONNECTOR_H_
#define QUORIN_NET_CONNECTOR_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/deadline.h"
#include "net/sock_addr.h"

namespace quorin::net::internal {

// How many connects may be in progress at once: `wanted`, but on POSIX no
// more than a quarter of the process's soft open-file limit (at least 1).
int ConnectLimit(int wanted);

class Connector {
 public:
  // With `hand_over` (POSIX only), a connect that succeeds is not closed: its
  // socket (non-blocking, close-on-exec) goes to the caller in Done::Fd.
  explicit Connector(bool hand_over = false);
  ~Connector();  // abandons the connects still in progress
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // Why the connector cannot work ("WSAStartup: ...", "pipe: ..."); empty
  // when it can. Start must not be called otherwise.
  const std::string& StartupError() const;

  // A finished connect. `Error` is empty when it succeeded, else like
  // "connect: connection refused" or "socket: ...".
  struct Done {
    int Id = 0;
    std::string Error;
    int Code = 0;  // the system's code when the connect itself failed
    int Fd = -1;   // the connected socket, when handed over
  };

  // Starts connecting to `addr` under the caller's `id` (one connect per id
  // at a time). nullopt while in progress (Wait reports it); otherwise it
  // finished at once.
  std::optional<Done> Start(int id, const SockAddr& addr);

  // Abandons the connect in progress under `id`, if any.
  void Cancel(int id);

  // Waits until connects finish, Wake is called, or `deadline` passes, and
  // appends the finished connects to `done`.
  void Wait(Deadline deadline, std::vector<Done>* done);

  // Ends a Wait in progress, or the next one, early. Any thread may call it.
  void Wake();

  // The most sockets this connector has had open at once.
  int PeakSockets() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorin::net::internal

#endif  // QUORIN_NET_CONNECTOR_H_
