// A few shared threads that resolve host names for the probe engine. The
// system resolvers block and cannot be cancelled, so lookups run away from the
// engine's loop thread; a lookup that outlives the probe that wanted it just
// finishes later and its result is dropped. At most `max_threads` threads ever
// run, whatever the number of probes, and each ends after a while without work.
#ifndef QUORIN_NET_RESOLVER_H_
#define QUORIN_NET_RESOLVER_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/sock_addr.h"

namespace quorin::net::internal {

// Where finished lookups wait for the thread that asked for them. `wake` is
// called (on a resolver thread) after each delivery, until Close.
class Inbox {
 public:
  explicit Inbox(std::function<void()> wake) : wake_(std::move(wake)) {}

  // From a resolver thread: keeps the result unless the inbox is closed.
  void Put(std::string host, Lookup result);
  // The results delivered since the last call.
  std::vector<std::pair<std::string, Lookup>> Take();
  // Drops later results; once it returns, `wake` is never called again.
  void Close();
  bool closed();

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::pair<std::string, Lookup>> items_;
  std::function<void()> wake_;
};

class Resolver {
 public:
  // `lookup` is LookupHost in use, a stand-in in tests.
  using LookupFunc = std::function<Lookup(const std::string& host)>;
  Resolver(LookupFunc lookup, int max_threads);
  ~Resolver();  // threads still busy finish on their own
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The process's resolver: LookupHost (port 0) on up to kMaxThreads threads.
  static Resolver& Shared();
  static constexpr int kMaxThreads = 8;

  // Queues a lookup of `host`; the result goes to `inbox`. Lookups whose inbox
  // is closed by the time a thread is free are skipped.
  void Submit(std::string host, std::shared_ptr<Inbox> inbox);

 private:
  struct State;
  static void work(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace quorin::net::internal

#endif  // QUORIN_NET_RESOLVER_H_
