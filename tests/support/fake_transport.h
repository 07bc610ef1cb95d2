// A control plane behind the HTTP seam for one-request tests (enrollment,
// the API client): it records every request and gives one scripted answer.
#ifndef QUORIN_TESTS_SUPPORT_FAKE_TRANSPORT_H_
#define QUORIN_TESTS_SUPPORT_FAKE_TRANSPORT_H_

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "net/http.h"

namespace quorin::test {

class FakeTransport : public net::Transport {
 public:
  Result<net::Response> Do(const net::Request& req) override {
    requests.push_back(req);
    if (during) during();
    if (!error.empty()) {
      return Fail(net::ErrorPrefix(req.Method, req.URL) + error);
    }
    return answer;
  }

  void Answer(int status, std::string body, std::string body_error = "") {
    answer = net::Response{status, std::move(body), std::move(body_error)};
  }

  std::vector<net::Request> requests;
  net::Response answer{204, "", ""};
  std::string error;             // when set, the request fails with it
  std::function<void()> during;  // runs while the request is under way
};

}  // namespace quorin::test

#endif  // QUORIN_TESTS_SUPPORT_FAKE_TRANSPORT_H_
