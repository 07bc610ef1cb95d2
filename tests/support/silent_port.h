// A port on 127.0.0.1 that drops connection attempts unanswered, as a host
// that is switched off does: a listener whose accept queue is full (Linux,
// and so Wine). For the tests and benchmarks of the dialer and the probes.
#ifndef QUORIN_TESTS_SUPPORT_SILENT_PORT_H_
#define QUORIN_TESTS_SUPPORT_SILENT_PORT_H_

#include <chrono>
#include <string>

#include "net/dial.h"
#include "support/listener.h"

namespace quorin::test {

struct SilentPort {
  TestListener listener{"127.0.0.1", 0};
  // "127.0.0.1:PORT"; empty where this system answers every attempt.
  std::string address;
  // The dial that found no answer: the first after the queue was full.
  Status last_dial;

  SilentPort() {
    if (!listener.ok()) return;
    const std::string a =
        net::JoinHostPort("127.0.0.1", std::to_string(listener.port()));
    for (int i = 0; i < 8; ++i) {
      last_dial = net::DialTCP(a, std::chrono::milliseconds(300));
      if (!last_dial) {
        address = a;
        return;
      }
    }
  }
};

}  // namespace quorin::test

#endif  // QUORIN_TESTS_SUPPORT_SILENT_PORT_H_
