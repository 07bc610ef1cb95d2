// Many non-blocking TCP connects at once, waited for together on the calling
// thread: poll on POSIX, overlapped ConnectEx on an I/O completion port on
// Windows. A connect that succeeds is closed at once, without sending or
// reading anything: the caller only learns whether it succeeded.
#ifndef QUORIN_NET_CONNECTOR_H_
#define QUORIN_NET_CONNECTOR_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/dial_internal.h"
#include "net/resolve.h"

namespace quorin::net::internal {

// How many connects may be in progress at once: `wanted`, but on POSIX no
// more than a quarter of the process's soft open-file limit (at least 1).
int ConnectLimit(int wanted);

class Connector {
 public:
  Connector();
  ~Connector();  // abandons the connects still in progress
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // Why the connector cannot work ("WSAStartup: ...", "pipe: ..."); empty
  // when it can. Start must not be called otherwise.
  const std::string& error() const;

  // A connect that Wait saw finish: `error` is empty when it succeeded, else
  // like "connect: connection refused".
  struct Done {
    int id = 0;
    std::string error;
  };

  // Starts connecting to `addr` under the caller's `id` (one connect per id
  // at a time). nullopt while in progress (Wait reports it); otherwise it
  // finished at once, with an error text as in Done.
  std::optional<std::string> Start(int id, const SockAddr& addr);

  // Abandons the connect in progress under `id`, if any.
  void Cancel(int id);

  // Waits until connects finish, Wake is called, or `deadline` passes, and
  // appends the finished connects to `done`.
  void Wait(Deadline deadline, std::vector<Done>* done);

  // Ends a Wait in progress, or the next one, early. Any thread may call it.
  void Wake();

  // The most sockets this connector has had open at once.
  int peak_sockets() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorin::net::internal

#endif  // QUORIN_NET_CONNECTOR_H_
