// The words shared by the two HTTP transports.
#include "net/http_internal.h"

#include <string>
#include <string_view>

namespace quorin::net::internal {

std::string TimeLimitText(std::chrono::milliseconds limit,
                          std::string_view during) {
  const auto ms = limit.count();
  // A whole number of seconds shows as seconds: 60000 gives "60s", 1500 gives "1500ms", and 0
  // gives "0s".
  std::string text = ms % 1000 == 0 ? std::to_string(ms / 1000) + "s"
                                    : std::to_string(ms) + "ms";
  return "time limit of " + text + " exceeded while " + std::string(during);
}

bool MayExpectHttps(const ParsedURL& url, bool via_proxy) {
  // Only a plain-HTTP request sent straight to the server can have met a TLS server's silent
  // close; through a proxy, the proxy closed it.
  return !via_proxy && url.Scheme == "http";
}

bool IsProxyAuthRefusal(int status, bool to_connect) {
  // A 401 to anything but CONNECT stays an ordinary answer for the caller.
  return status == 407 || (to_connect && status == 401);
}

std::string ProxyRefusedText(int status, std::string_view variable) {
  return "the proxy refused the request (" + std::to_string(status) +
         "): check the user and password in " + std::string(variable);
}

}  // namespace quorin::net::internal
