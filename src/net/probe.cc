// The probe engine: every dial goes through lookup and connect phases on the
// calling thread, which waits on all of them at once through a Connector.
// IP literals resolve on the spot; host names go to the shared Resolver and
// come back through an Inbox that wakes the Connector. Each name is looked up
// once per run, however many dials name it.
#include "net/probe.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <unordered_map>
#include <utility>

#include "net/connector.h"
#include "net/dial.h"
#include "net/probe_internal.h"
#include "net/resolve.h"

namespace quorin::net {
namespace internal {
namespace {

using Clock = std::chrono::steady_clock;
using State = DialOutcome::State;

struct Dial {
  enum class Phase { kWaiting, kResolving, kConnecting, kDone };
  Phase phase = Phase::kWaiting;
  Deadline deadline;
  Deadline attempt;  // of the connect in progress (AttemptDeadline)
  std::string host;
  int port = 0;
  std::vector<SockAddr> addrs;
  size_t next = 0;          // the address to try after the current one
  std::string first_error;  // of the first address that failed
};

// One name's lookup within a run.
struct HostLookup {
  bool done = false;
  Lookup result;
  std::vector<int> waiting;  // dials resolving through it
};

class Engine {
 public:
  Engine(std::span<const std::string> addresses,
         std::chrono::milliseconds timeout, const DialOptions& options)
      : addresses_(addresses),
        timeout_(timeout),
        limit_(std::max(options.max_in_flight, 1)),
        resolver_(options.resolver != nullptr ? options.resolver
                                              : &Resolver::Shared()),
        dials_(addresses.size()),
        outcomes_(addresses.size()) {}

  std::vector<DialOutcome> Run(std::stop_token stop) {
    inbox_ = std::make_shared<Inbox>([this] { connector_.Wake(); });
    {
      std::stop_callback on_stop(stop, [this] { connector_.Wake(); });
      loop(stop);
    }
    inbox_->Close();
    for (size_t i = 0; i < dials_.size(); ++i) {
      if (dials_[i].phase == Dial::Phase::kConnecting) connector_.Cancel(i);
    }
    return std::move(outcomes_);
  }

  int peak_sockets() const { return connector_.peak_sockets(); }

 private:
  void loop(const std::stop_token& stop) {
    size_t next = 0;
    std::vector<Connector::Done> done;
    while (!stop.stop_requested()) {
      while (next < dials_.size() && active_ < limit_) start(next++);
      for (auto& [host, found] : inbox_->Take()) resolved(host, found);
      expire(Clock::now());
      if (next < dials_.size() && active_ < limit_) continue;
      if (active_ == 0) return;  // all started and finished
      connector_.Wait(nextDeadline(), &done);
      for (const Connector::Done& d : done) connectDone(d.id, d.error);
      done.clear();
    }
  }

  void start(int i) {
    Dial& d = dials_[i];
    d.deadline = Clock::now() + timeout_;
    auto hp = SplitHostPort(addresses_[i]);
    if (!hp) return finish(i, State::kFailed, "dial tcp: " + hp.error().text());
    if (!connector_.error().empty()) {
      return finish(i, State::kFailed, "dial tcp: " + connector_.error());
    }
    d.host = std::move(hp->Host);
    d.port = hp->Port;
    d.phase = Dial::Phase::kResolving;
    ++active_;
    started_.push_back(i);
    // Literals cost next to nothing to read again; only names are shared.
    Lookup literal = LookupHost(d.host, 0, /*numeric_only=*/true);
    if (literal.error.empty()) return useLookup(i, std::move(literal));
    auto [it, fresh] = hosts_.try_emplace(d.host);
    HostLookup& h = it->second;
    if (fresh) resolver_->Submit(d.host, inbox_);
    if (h.done) {
      useLookup(i, h.result);
    } else {
      h.waiting.push_back(i);
    }
  }

  void resolved(const std::string& host, Lookup& found) {
    HostLookup& h = hosts_[host];
    h.done = true;
    h.result = std::move(found);
    for (int i : std::exchange(h.waiting, {})) {
      if (dials_[i].phase == Dial::Phase::kResolving) useLookup(i, h.result);
    }
  }

  void useLookup(int i, Lookup found) {
    Dial& d = dials_[i];
    if (!found.error.empty() || found.addrs.empty()) {
      const std::string& why =
          found.error.empty() ? std::string("no such host") : found.error;
      return finish(i, State::kFailed,
                    "dial tcp: lookup " + d.host + ": " + why);
    }
    d.addrs = std::move(found.addrs);
    for (SockAddr& a : d.addrs) SetPort(&a, d.port);
    connectNext(i);
  }

  // Tries the remaining addresses in turn until one is in progress or
  // connects; the first failure is the one reported.
  void connectNext(int i) {
    Dial& d = dials_[i];
    while (d.next < d.addrs.size()) {
      d.attempt = AttemptDeadline(d.deadline, d.addrs.size() - d.next);
      const SockAddr& a = d.addrs[d.next++];
      std::optional<std::string> err = connector_.Start(i, a);
      if (!err) {
        d.phase = Dial::Phase::kConnecting;
        return;
      }
      if (err->empty()) return finish(i, State::kConnected, "");
      noteFailure(d, a, *err);
    }
    finish(i, State::kFailed, std::move(d.first_error));
  }

  void connectDone(int i, const std::string& err) {
    Dial& d = dials_[i];
    if (d.phase != Dial::Phase::kConnecting) return;
    if (err.empty()) return finish(i, State::kConnected, "");
    noteFailure(d, d.addrs[d.next - 1], err);
    connectNext(i);
  }

  static void noteFailure(Dial& d, const SockAddr& a, const std::string& err) {
    if (d.first_error.empty()) {
      d.first_error = "dial tcp " + AddrText(a) + ": " + err;
    }
  }

  // The first moment something is due: a dial's end, or the end of a
  // connect's share of its dial's time.
  Deadline nextDeadline() const {
    Deadline next = dials_[started_.front()].deadline;
    for (int i : started_) {
      const Dial& d = dials_[i];
      if (d.phase == Dial::Phase::kConnecting) next = std::min(next, d.attempt);
    }
    return next;
  }

  // Moves the connects whose share of the time is up on to their dial's next
  // address, and fails the dials whose whole time is up. The dials started in
  // list order with the same timeout, so `started_` is in deadline order.
  void expire(Clock::time_point now) {
    for (int i : started_) {
      Dial& d = dials_[i];
      if (d.phase == Dial::Phase::kConnecting && d.attempt <= now &&
          d.deadline > now) {
        connector_.Cancel(i);
        noteFailure(d, d.addrs[d.next - 1], kTimeoutText);
        connectNext(i);
      }
    }
    while (!started_.empty()) {
      int i = started_.front();
      Dial& d = dials_[i];
      if (d.phase != Dial::Phase::kDone && d.deadline > now) return;
      started_.pop_front();
      if (d.phase == Dial::Phase::kResolving) {
        finish(i, State::kFailed,
               "dial tcp: lookup " + d.host + ": " + kTimeoutText);
      } else if (d.phase == Dial::Phase::kConnecting) {
        connector_.Cancel(i);
        noteFailure(d, d.addrs[d.next - 1], kTimeoutText);
        finish(i, State::kFailed, std::move(d.first_error));
      }
    }
  }

  void finish(int i, State state, std::string error) {
    Dial& d = dials_[i];
    if (d.phase == Dial::Phase::kResolving ||
        d.phase == Dial::Phase::kConnecting) {
      --active_;
    }
    d.phase = Dial::Phase::kDone;
    d.addrs = {};
    outcomes_[i] = {state, std::move(error)};
  }

  std::span<const std::string> addresses_;
  std::chrono::milliseconds timeout_;
  int limit_;
  Resolver* resolver_;
  std::vector<Dial> dials_;
  std::vector<DialOutcome> outcomes_;
  Connector connector_;
  std::shared_ptr<Inbox> inbox_;
  std::unordered_map<std::string, HostLookup> hosts_;
  std::deque<int> started_;  // dials started and maybe not finished
  int active_ = 0;           // dials resolving or connecting
};

}  // namespace

std::vector<DialOutcome> DialAll(std::span<const std::string> addresses,
                                 std::chrono::milliseconds timeout,
                                 std::stop_token stop,
                                 const DialOptions& options) {
  Engine engine(addresses, timeout, options);
  std::vector<DialOutcome> out = engine.Run(std::move(stop));
  if (options.peak_sockets != nullptr) {
    *options.peak_sockets = engine.peak_sockets();
  }
  return out;
}

}  // namespace internal

Status DialTCP(std::string_view address, std::chrono::milliseconds timeout) {
  const std::string one(address);
  internal::DialOutcome out = std::move(
      internal::DialAll({&one, 1}, timeout, {}, {.max_in_flight = 1})[0]);
  if (out.state == internal::DialOutcome::State::kConnected) return {};
  return Fail(std::move(out.error));
}

std::vector<ProbeResult> ProbeTCP(std::span<const ProbeTarget> targets,
                                  std::chrono::milliseconds timeout,
                                  std::stop_token stop) {
  std::vector<std::string> addresses;
  addresses.reserve(targets.size());
  for (const ProbeTarget& t : targets) {
    addresses.push_back(JoinHostPort(t.Host, std::to_string(t.Port)));
  }
  int limit = internal::ConnectLimit(kMaxProbesInFlight);
  std::vector<internal::DialOutcome> outcomes = internal::DialAll(
      addresses, timeout, std::move(stop), {.max_in_flight = limit});
  std::vector<ProbeResult> results(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    ProbeResult& r = results[i];
    switch (outcomes[i].state) {
      case internal::DialOutcome::State::kConnected:
        r.Reachable = true;
        r.Message = addresses[i] + " reachable";
        break;
      case internal::DialOutcome::State::kFailed:
        r.Message = addresses[i] + ": " + outcomes[i].error;
        break;
      case internal::DialOutcome::State::kCancelled:
        r.Cancelled = true;
        r.Message = addresses[i] + ": probe cancelled";
        break;
    }
  }
  return results;
}

}  // namespace quorin::net
