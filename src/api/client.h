// The agent's side of the control plane's agent API: enrollment, the
// configuration poll and the status report, one blocking call each.
#ifndef QUORIN_API_CLIENT_H_
#define QUORIN_API_CLIENT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "api/wire.h"
#include "base/error.h"
#include "config/validate.h"
#include "net/http.h"

namespace quorin::api {

// Bytes of an answer body read at most, per endpoint.
inline constexpr size_t kEnrollReadLimit = 1 << 20;  // 1 MiB
inline constexpr size_t kConfigReadLimit = 4 << 20;  // 4 MiB
inline constexpr size_t kStatusReadLimit = 4 << 10;  // 4 KiB, errors only

// A poll answer: either "unchanged" with the version the control plane
// named, or a new, validated configuration with its own version.
struct ConfigAnswer {
  std::optional<config::ValidConfig> Config;  // none when unchanged
  int64_t Version = 0;
  bool Unchanged = false;
};

class Client {
 public:
  Client(std::string base_url, std::string agent_token,
         std::shared_ptr<net::Transport> transport);

  // Sends `req` to server_url (not BaseURL) without a token. AgentVersion is
  // always sent as kAgentVersion.
  Result<EnrollResult> Enroll(std::string_view server_url,
                              EnrollRequest req) const;

  // Polls for a configuration newer than known_version. A stop request on
  // `stop` ends the exchange at once with an error. A document that does not
  // decode strictly or fails validation gives ErrorKind::kRefusedConfig, a
  // 401 ErrorKind::kUnauthorized.
  Result<ConfigAnswer> GetConfig(int64_t known_version,
                                 std::stop_token stop = {}) const;

  // Posts one status report; only 204 counts as success. `stop` as above.
  Status PostStatus(const StatusReport& report,
                    std::stop_token stop = {}) const;

  // The base URL without surrounding blanks and trailing slashes.
  const std::string BaseURL;
  // Sent as "Bearer <token>" with polls and reports, exactly as given.
  const std::string AgentToken;
  const std::shared_ptr<net::Transport> HTTP;
};

// A client for base_url and agent_token. A null transport means the system's
// HTTP transport with the 60-second limit per request.
std::unique_ptr<Client> NewClient(
    std::string_view base_url, std::string agent_token,
    std::shared_ptr<net::Transport> transport = nullptr);

namespace internal {

// An error body as quoted in messages: blanks around it removed, cut to 200
// bytes followed by "..." when longer.
std::string trimBody(std::string_view body);

// The URL without surrounding blanks and without every trailing "/".
std::string trimBaseURL(std::string_view url);

}  // namespace internal
}  // namespace quorin::api

#endif  // QUORIN_API_CLIENT_H_
