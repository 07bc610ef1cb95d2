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
#include "net/host_port.h"
#include "net/probe_internal.h"
#include "net/sock_addr.h"

namespace quorin::net {
namespace internal {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = DialOutcome::Kind;

struct Dial {
  enum class Step { kWaiting, kResolving, kConnecting, kDone };
  Step Phase = Step::kWaiting;
  Deadline Due;
  Deadline AttemptDue;  // of the connect in progress (AttemptDeadline)
  std::vector<SockAddr> Addrs;
  size_t Next = 0;         // the address to try after the current one
  std::string FirstError;  // of the first address that failed
};

// One name's lookup within a run.
struct HostLookup {
  bool Done = false;
  Lookup Found;
  std::vector<int> Waiting;  // dials resolving through it
};

// What keeps a target from being an address, or null. Every port of a name
// is looked up alike, so these are refused before any lookup.
const char* targetFault(const ProbeTarget& t) {
  if (t.Host.find_first_of("[]") != std::string::npos) {
    return "unexpected '[' or ']' in address";
  }
  if (t.Port < 0 || t.Port > 65535) return "invalid port";
  return nullptr;
}

class Engine {
 public:
  Engine(std::span<const ProbeTarget> targets,
         std::chrono::milliseconds timeout, const DialOptions& options)
      : targets_(targets),
        timeout_(timeout),
        limit_(std::max(options.MaxInFlight, 1)),
        resolver_(options.NameResolver != nullptr ? options.NameResolver
                                                  : &Resolver::Shared()),
        dials_(targets.size()),
        outcomes_(targets.size()) {}

  std::vector<DialOutcome> Run(std::stop_token stop) {
    inbox_ = std::make_shared<Inbox>([this] { connector_.Wake(); });
    {
      std::stop_callback on_stop(stop, [this] { connector_.Wake(); });
      loop(stop);
    }
    inbox_->Close();
    for (size_t i = 0; i < dials_.size(); ++i) {
      if (dials_[i].Phase == Dial::Step::kConnecting) connector_.Cancel(i);
    }
    return std::move(outcomes_);
  }

  int peakSockets() const { return connector_.PeakSockets(); }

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
      for (const Connector::Done& d : done) connectDone(d.Id, d.Error);
      done.clear();
    }
  }

  void start(int i) {
    Dial& d = dials_[i];
    d.Due = Clock::now() + timeout_;
    const ProbeTarget& t = targets_[i];
    if (const char* fault = targetFault(t)) {
      return finish(i, Kind::kFailed,
                    "dial tcp: address " +
                        JoinHostPort(t.Host, std::to_string(t.Port)) + ": " +
                        fault);
    }
    if (!connector_.StartupError().empty()) {
      return finish(i, Kind::kFailed,
                    "dial tcp: " + connector_.StartupError());
    }
    d.Phase = Dial::Step::kResolving;
    ++active_;
    started_.push_back(i);
    // Literals cost next to nothing to read again; only names are shared.
    Lookup literal = LookupHost(t.Host, 0, /*numeric_only=*/true);
    if (literal.Error.empty()) return useLookup(i, std::move(literal));
    auto [it, fresh] = hosts_.try_emplace(t.Host);
    HostLookup& h = it->second;
    if (fresh) resolver_->Submit(t.Host, inbox_);
    if (h.Done) {
      useLookup(i, h.Found);
    } else {
      h.Waiting.push_back(i);
    }
  }

  void resolved(const std::string& host, Lookup& found) {
    HostLookup& h = hosts_[host];
    h.Done = true;
    h.Found = std::move(found);
    for (int i : std::exchange(h.Waiting, {})) {
      if (dials_[i].Phase == Dial::Step::kResolving) useLookup(i, h.Found);
    }
  }

  void useLookup(int i, Lookup found) {
    Dial& d = dials_[i];
    if (!found.Error.empty() || found.Addrs.empty()) {
      const std::string& why =
          found.Error.empty() ? std::string("no such host") : found.Error;
      return finish(i, Kind::kFailed,
                    "dial tcp: lookup " + targets_[i].Host + ": " + why);
    }
    d.Addrs = std::move(found.Addrs);
    const int port = static_cast<int>(targets_[i].Port);  // checked in start
    for (SockAddr& a : d.Addrs) SetPort(&a, port);
    connectNext(i);
  }

  // Tries the remaining addresses in turn until one is in progress or
  // connects; the first failure is the one reported.
  void connectNext(int i) {
    Dial& d = dials_[i];
    while (d.Next < d.Addrs.size()) {
      d.AttemptDue = AttemptDeadline(d.Due, d.Addrs.size() - d.Next);
      const SockAddr& a = d.Addrs[d.Next++];
      std::optional<Connector::Done> now = connector_.Start(i, a);
      if (!now) {
        d.Phase = Dial::Step::kConnecting;
        return;
      }
      if (now->Error.empty()) return finish(i, Kind::kConnected, "");
      noteFailure(d, a, now->Error);
    }
    finish(i, Kind::kFailed, std::move(d.FirstError));
  }

  void connectDone(int i, const std::string& err) {
    Dial& d = dials_[i];
    if (d.Phase != Dial::Step::kConnecting) return;
    if (err.empty()) return finish(i, Kind::kConnected, "");
    noteFailure(d, d.Addrs[d.Next - 1], err);
    connectNext(i);
  }

  static void noteFailure(Dial& d, const SockAddr& a, const std::string& err) {
    if (d.FirstError.empty()) {
      d.FirstError = "dial tcp " + AddrText(a) + ": " + err;
    }
  }

  // The first moment something is due: a dial's end, or the end of a
  // connect's share of its dial's time.
  Deadline nextDeadline() const {
    Deadline next = dials_[started_.front()].Due;
    for (int i : started_) {
      const Dial& d = dials_[i];
      if (d.Phase == Dial::Step::kConnecting) {
        next = std::min(next, d.AttemptDue);
      }
    }
    return next;
  }

  // Moves the connects whose share of the time is up on to their dial's next
  // address, and fails the dials whose whole time is up. The dials started in
  // list order with the same timeout, so `started_` is in deadline order.
  void expire(Clock::time_point now) {
    for (int i : started_) {
      Dial& d = dials_[i];
      if (d.Phase == Dial::Step::kConnecting && d.AttemptDue <= now &&
          d.Due > now) {
        connector_.Cancel(i);
        noteFailure(d, d.Addrs[d.Next - 1], kTimeoutText);
        connectNext(i);
      }
    }
    while (!started_.empty()) {
      int i = started_.front();
      Dial& d = dials_[i];
      if (d.Phase != Dial::Step::kDone && d.Due > now) return;
      started_.pop_front();
      if (d.Phase == Dial::Step::kResolving) {
        finish(i, Kind::kFailed,
               "dial tcp: lookup " + targets_[i].Host + ": " + kTimeoutText);
      } else if (d.Phase == Dial::Step::kConnecting) {
        connector_.Cancel(i);
        noteFailure(d, d.Addrs[d.Next - 1], kTimeoutText);
        finish(i, Kind::kFailed, std::move(d.FirstError));
      }
    }
  }

  void finish(int i, Kind state, std::string error) {
    Dial& d = dials_[i];
    if (d.Phase == Dial::Step::kResolving ||
        d.Phase == Dial::Step::kConnecting) {
      --active_;
    }
    d.Phase = Dial::Step::kDone;
    d.Addrs = {};
    outcomes_[i] = {state, std::move(error)};
  }

  std::span<const ProbeTarget> targets_;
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

std::vector<DialOutcome> DialAll(std::span<const ProbeTarget> targets,
                                 std::chrono::milliseconds timeout,
                                 std::stop_token stop,
                                 const DialOptions& options) {
  Engine engine(targets, timeout, options);
  std::vector<DialOutcome> out = engine.Run(std::move(stop));
  if (options.PeakSockets != nullptr) {
    *options.PeakSockets = engine.peakSockets();
  }
  return out;
}

}  // namespace internal

std::vector<ProbeResult> ProbeTCP(std::span<const ProbeTarget> targets,
                                  std::chrono::milliseconds timeout,
                                  std::stop_token stop) {
  int limit = internal::ConnectLimit(kMaxProbesInFlight);
  std::vector<internal::DialOutcome> outcomes = internal::DialAll(
      targets, timeout, std::move(stop), {.MaxInFlight = limit});
  std::vector<ProbeResult> results(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    ProbeResult& r = results[i];
    r.Message =
        JoinHostPort(targets[i].Host, std::to_string(targets[i].Port));
    switch (outcomes[i].State) {
      case internal::DialOutcome::Kind::kConnected:
        r.Reachable = true;
        r.Message += " reachable";
        break;
      case internal::DialOutcome::Kind::kFailed:
        r.Message += ": " + outcomes[i].Error;
        break;
      case internal::DialOutcome::Kind::kCancelled:
        r.Cancelled = true;
        r.Message += ": probe cancelled";
        break;
    }
  }
  return results;
}

}  // namespace quorin::net
