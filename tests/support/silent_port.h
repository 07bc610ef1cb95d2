// A port on 127.0.0.1 that drops connection attempts unanswered, as a host
// that is switched off does: a listener whose accept queue is full (Linux,
// and so Wine). For the tests and benchmarks of the probes and connects.
#ifndef QUORIN_TESTS_SUPPORT_SILENT_PORT_H_
#define QUORIN_TESTS_SUPPORT_SILENT_PORT_H_

#include <chrono>
#include <string>
#include <vector>

#include "net/host_port.h"
#include "net/probe.h"
#include "support/listener.h"

namespace quorin::test {

struct SilentPort {
  TestListener listener{"127.0.0.1", 0};
  // "127.0.0.1:PORT"; empty where this system answers every attempt.
  std::string address;
  // The probe that found no answer: the first after the queue was full.
  net::ProbeResult last_probe;

  SilentPort() {
    if (!listener.ok()) return;
    const std::vector<net::ProbeTarget> target = {
        {"127.0.0.1", listener.port()}};
    for (int i = 0; i < 8; ++i) {
      last_probe =
          net::ProbeTCP(target, std::chrono::milliseconds(300), {}).at(0);
      if (!last_probe.Reachable) {
        address = net::JoinHostPort("127.0.0.1",
                                    std::to_string(listener.port()));
        return;
      }
    }
  }
};

}  // namespace quorin::test

#endif  // QUORIN_TESTS_SUPPORT_SILENT_PORT_H_
