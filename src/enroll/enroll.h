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
// Nothing is written when the request fails or the answer lacks a member;
// a data directory that other users could change is refused before the
// request, so that the one-time token is not spent in vain.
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
