// The agent's credential: how the credential file in the data directory
// (datadir/datadir.h) is read and written.
#ifndef QUORIN_CREDENTIAL_STORE_H_
#define QUORIN_CREDENTIAL_STORE_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorin::credential {

// What enrollment leaves behind.
struct Saved {
  std::string AgentID;        // identity the control plane gave the agent
  std::string AgentToken;     // bearer token for all later requests
  std::string ServerBaseURL;  // control-plane base URL answered at enrollment
};

template <class V>
void Describe(V& v, Saved& s) {
  v("agentId", s.AgentID);
  v("agentToken", s.AgentToken);
  v("serverBaseUrl", s.ServerBaseURL);
}

// The credential file in `dir`: dir joined with datadir::kCredentialFile.
std::string Path(std::string_view dir);

// What Load says when there is no credential file, also what `run` says of a
// data directory that does not exist.
inline constexpr char kNotFound[] = "credential not found (run enroll first)";

// Reads the credential in `dir` (after datadir::Check). A missing file gives
// kNotFound; any of the three members empty
// gives "credential incomplete". Only a regular file is read, never through
// a link, and only up to 64 KiB, as fs::ReadFile words it: "read
// /x/credential.json: not a regular file (a FIFO)", "/x/credential.json:
// credential file too large (more than 64 KiB)".
Result<Saved> Load(const std::string& dir);

// Writes the credential into `dir` (created with mode 0700 when missing,
// refused by datadir::Check otherwise) as fs::WriteFileAtomic does, so that the
// credential file is never seen half-written and never written through a
// link; when it cannot be renamed into place, the temporary file is removed
// again and the file that was there stays as it was.
Status Save(const std::string& dir, const Saved* saved);

}  // namespace quorin::credential

#endif  // QUORIN_CREDENTIAL_STORE_H_
