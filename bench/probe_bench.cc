// Wall time of one round of reachability probes, as a status report runs it:
// over services that never answer (a listener whose accept queue is full
// drops every connection attempt) and over closed loopback ports. Prints the
// median of --runs rounds per case, with a sample message of each, and how
// soon a run over silent services returns once asked to stop.
//
//   probe_bench [--runs 5] [--silent 100,1000] [--refused 20000]
//
// Built on Linux with -DQUORIN_BENCH=ON, and in the Windows build (run it
// under Wine) with the same option.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "net/probe.h"
#include "support/listener.h"
#include "support/silent_port.h"

namespace {

using namespace std::chrono_literals;
using quorin::net::ProbeResult;
using quorin::net::ProbeTarget;

std::vector<int> numbers(const char* list) {
  std::vector<int> out;
  for (const char* p = list; *p != '\0';) {
    out.push_back(std::atoi(p));
    p = std::strchr(p, ',');
    if (p == nullptr) break;
    ++p;
  }
  return out;
}

void run(const char* name, const std::vector<ProbeTarget>& targets, int runs) {
  std::vector<double> secs;
  std::vector<ProbeResult> last;
  for (int i = 0; i < runs; ++i) {
    auto began = std::chrono::steady_clock::now();
    last = quorin::net::ProbeTCP(targets, 2s, {});
    secs.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began)
            .count());
  }
  std::sort(secs.begin(), secs.end());
  size_t reachable =
      std::count_if(last.begin(), last.end(),
                    [](const ProbeResult& r) { return r.Reachable; });
  std::printf(
      "%-8s %6zu targets: median %.3f s (min %.3f, max %.3f, %d runs); "
      "%zu reachable; e.g. \"%s\"\n",
      name, targets.size(), secs[secs.size() / 2], secs.front(), secs.back(),
      runs, reachable, last.empty() ? "" : last.back().Message.c_str());
  std::fflush(stdout);
}

// How long a run takes to return once asked to stop in the middle.
void stopLatency(const std::vector<ProbeTarget>& targets, int runs) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    std::stop_source stop;
    std::chrono::steady_clock::time_point asked;
    std::thread stopper([&] {
      std::this_thread::sleep_for(500ms);
      asked = std::chrono::steady_clock::now();
      stop.request_stop();
    });
    quorin::net::ProbeTCP(targets, 2s, stop.get_token());
    auto returned = std::chrono::steady_clock::now();
    stopper.join();
    ms.push_back(
        std::chrono::duration<double, std::milli>(returned - asked).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf(
      "stop     %6zu targets: returns %.1f ms after the request "
      "(median; max %.1f, %d runs)\n",
      targets.size(), ms[ms.size() / 2], ms.back(), runs);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::vector<int> silent = {100, 1000};
  std::vector<int> refused = {20000};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0)
      runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--silent") == 0) silent = numbers(argv[i + 1]);
    if (std::strcmp(argv[i], "--refused") == 0) refused = numbers(argv[i + 1]);
  }

  {
    // Fill the accept queue of a listener that never accepts: later attempts
    // go unanswered.
    quorin::test::SilentPort port;
    const bool filled = !port.address.empty();
    if (!filled) std::fprintf(stderr, "no unanswered connects here\n");
    for (int n : filled ? silent : std::vector<int>{}) {
      std::vector<ProbeTarget> targets(n, {"127.0.0.1", port.listener.port()});
      run("silent", targets, runs);
    }
    if (filled) {
      std::vector<ProbeTarget> targets(1000,
                                       {"127.0.0.1", port.listener.port()});
      stopLatency(targets, runs);
    }
  }

  // Ports of listeners that are closed again: refused. Consecutive ports
  // above the first one are taken as they are; the report counts any that
  // happen to listen.
  int base = quorin::test::ClosedPort();
  for (int n : refused) {
    std::vector<ProbeTarget> targets;
    for (int i = 0; i < n; ++i) {
      targets.push_back({"127.0.0.1", 1024 + (base - 1024 + i) % 64000});
    }
    run("refused", targets, runs);
  }
  return 0;
}
