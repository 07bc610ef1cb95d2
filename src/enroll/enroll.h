// Enrollment: register this machine with the control plane in exchange for a
// one-time token and store the answer as the credential file.
#ifndef QUORIN_ENROLL_ENROLL_H_
#define QUORIN_ENROLL_ENROLL_H_

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "net/http.h"

namespace quorin::enroll {

struct Enrolled {
  std::string AgentID;
  std::string CredentialPath;
};

// Sends one enrollment request to server_url with the given token and saves
// the returned credential in data_dir (the default data directory when empty).
// The one-time token is not spent in vain: before the request the directory
// is created (owner-only) when missing, and one that other users could
// change, that cannot be written or that a running agent holds is refused.
// No credential is written when the request fails or the answer lacks a
// member (the directory and its lock file may stay); a credential that cannot
// be saved after the control plane took the token gives an error that says
// the agent was enrolled and names the credential file.
Result<Enrolled> Perform(const std::string& server_url,
                         const std::string& token, const std::string& data_dir);

namespace internal {

// Seams for tests; empty members mean the real thing.
struct Options {
  std::shared_ptr<net::Transport> Transport;
  std::function<Result<std::string>()> Hostname;
};

Result<Enrolled> Perform(const std::string& server_url,
                         const std::string& token, const std::string& data_dir,
                         const Options& opts);

}  // namespace internal
}  // namespace quorin::enroll

#endif  // QUORIN_ENROLL_ENROLL_H_
