#include "api/client.h"

#include <string>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "config/validate.h"

namespace quorin::api {
namespace internal {

std::string trimBody(std::string_view body) {
  std::string_view s = TrimSpace(body);
  if (s.size() > 200) return std::string(s.substr(0, 200)) + "...";
  return std::string(s);
}

std::string trimBaseURL(std::string_view url) {
  std::string_view s = TrimSpace(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace internal

namespace {

std::string statusText(const char* what, const net::Response& resp) {
  return std::string(what) + ": HTTP " + std::to_string(resp.Status) + ": " +
         internal::trimBody(resp.Body);
}

// The same text, marked as a document the agent refuses.
Error refused(const Error& e) {
  return Error(e.text(), ErrorKind::kRefusedConfig);
}

}  // namespace

Client::Client(std::string base_url, std::string agent_token,
               std::shared_ptr<net::Transport> transport)
    : BaseURL(std::move(base_url)),
      AgentToken(std::move(agent_token)),
      HTTP(std::move(transport)) {}

std::unique_ptr<Client> NewClient(std::string_view base_url,
                                  std::string agent_token,
                                  std::shared_ptr<net::Transport> transport) {
  if (transport == nullptr)
    transport = net::NewTransport(net::kDefaultTimeout);
  return std::make_unique<Client>(internal::trimBaseURL(base_url),
                                  std::move(agent_token), std::move(transport));
}

Result<EnrollResult> Client::Enroll(std::string_view server_url,
                                    EnrollRequest req) const {
  req.AgentVersion = kAgentVersion;
  net::Request hr;
  hr.Method = "POST";
  hr.URL = internal::trimBaseURL(server_url) + "/api/v1/agent/enroll";
  hr.Headers = {{"Content-Type", "application/json"}};
  hr.Body = json::Encode(req);
  hr.ReadLimit = kEnrollReadLimit;
  auto resp = HTTP->Do(hr);
  if (!resp) return Fail(resp.error());
  // A body cut short by a read error is used as far as it came.
  if (resp->Status != 201) return Fail(statusText("enroll failed", *resp));
  EnrollResult out;
  if (auto st = json::Decode(resp->Body, out); !st) return Fail(st.error());
  return out;
}

Result<ConfigAnswer> Client::GetConfig(int64_t known_version,
                                       std::stop_token stop) const {
  net::Request hr;
  hr.Cancel = std::move(stop);
  hr.Method = "GET";
  hr.URL = BaseURL +
           "/api/v1/agent/config?knownVersion=" + std::to_string(known_version);
  hr.Headers = {{"Authorization", "Bearer " + AgentToken}};
  hr.ReadLimit = kConfigReadLimit;
  auto resp = HTTP->Do(hr);
  if (!resp) return Fail(resp.error());
  if (resp->Status == 401) {
    return Fail("config poll unauthorized", ErrorKind::kUnauthorized);
  }
  if (resp->Status != 200) return Fail(statusText("config poll", *resp));

  // One pass reads the body both ways: leniently as the envelope, whose
  // faults come first, and strictly as a whole document, which must not
  // carry the envelope's "unchanged" key nor any other key it does not
  // define. The document's outcome counts only when the answer is not an
  // unchanged one.
  internal::ConfigPollEnvelope envelope;
  config::AgentConfig cfg;
  json::BothStatus read =
      json::DecodeBoth(resp->Body, envelope, cfg, json::Mode::kStrict);
  if (!read.First) return Fail(read.First.error());
  ConfigAnswer answer;
  if (envelope.Unchanged.value_or(false)) {
    answer.Version = envelope.Version;
    answer.Unchanged = true;
    return answer;
  }
  // A document that came whole but that the agent refuses is the
  // configuration's fault, not the exchange's.
  if (!read.Second) return Fail(refused(read.Second.error()));
  auto valid = config::Validate(std::move(cfg));
  if (!valid) return Fail(refused(valid.error()));
  answer.Version = (*valid)->Version;
  answer.Config = std::move(*valid);
  return answer;
}

Status Client::PostStatus(const StatusReport& report,
                          std::stop_token stop) const {
  net::Request hr;
  hr.Cancel = std::move(stop);
  hr.Method = "POST";
  hr.URL = BaseURL + "/api/v1/agent/status";
  hr.Headers = {{"Content-Type", "application/json"},
                {"Authorization", "Bearer " + AgentToken}};
  hr.Body = json::Encode(report);
  hr.ReadLimit = kStatusReadLimit;
  hr.SkipBodyStatus = 204;  // success: the body is not read at all
  auto resp = HTTP->Do(hr);
  if (!resp) return Fail(resp.error());
  if (resp->Status == 204) return {};
  return Fail(statusText("status report", *resp));
}

}  // namespace quorin::api
