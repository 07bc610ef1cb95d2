// The agent's credential: where its data directory is and how the credential
// file in it is read and written.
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

// $QUORIN_AGENT_DATA (cleaned) when set and not empty, else "quorin-agent" in
// the user's configuration directory, else ".quorin-agent" in the home
// directory. Creates nothing.
Result<std::string> DefaultDataDir();

// The credential file in `dir`: dir joined with "credential.json".
std::string Path(std::string_view dir);

// Refuses an existing data directory that other local users could change
// (fs::CheckPrivateDir): they could plant links or files there for the agent
// to write its secrets through, or a credential for it to trust. A missing
// directory passes; Save creates it private.
Status CheckDataDir(const std::string& dir);

// Reads the credential in `dir` (after CheckDataDir). A missing file gives
// "credential not found (run enroll first)"; any of the three members empty
// gives "credential incomplete". Only a regular file is read, never through
// a link, and only up to 64 KiB, as fs::ReadFile words it: "read
// /x/credential.json: not a regular file (a FIFO)", "/x/credential.json:
// credential file too large (more than 64 KiB)".
Result<Saved> Load(const std::string& dir);

// Writes the credential into `dir` (created with mode 0700 when missing,
// refused by CheckDataDir otherwise) as fs::WriteFileAtomic does, so that the
// credential file is never seen half-written and never written through a
// link; when it cannot be renamed into place, the temporary file is removed
// again and the file that was there stays as it was.
Status Save(const std::string& dir, const Saved* saved);

}  // namespace quorin::credential

#endif  // QUORIN_CREDENTIAL_STORE_H_
