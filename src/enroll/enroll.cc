#include "enroll/enroll.h"

#include <utility>

#include "api/client.h"
#include "base/text.h"
#include "credential/store.h"
#include "datadir/datadir.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace quorin::enroll {

Result<Enrolled> Perform(const std::string& server_url,
                         const std::string& token,
                         const std::string& data_dir) {
  return internal::Perform(server_url, token, data_dir, {});
}

namespace internal {
namespace {

Status checkWhole(const api::EnrollResult& answer) {
  const std::pair<const char*, const std::string*> members[] = {
      {"agentId", &answer.AgentID},
      {"agentToken", &answer.AgentToken},
      {"serverBaseUrl", &answer.ServerBaseURL},
  };
  for (const auto& [key, value] : members) {
    // Blanks count as present, as they do when the credential is read.
    if (value->empty()) {
      return Fail(std::string("enroll failed: enrollment answer incomplete: ") +
                  key + " missing");
    }
  }
  return {};
}

}  // namespace

Result<Enrolled> Perform(const std::string& server_url,
                         const std::string& token, const std::string& data_dir,
                         const Options& opts) {
  // Blanks pass here on purpose: the client trims the URL and the transport
  // then says what is wrong with what is left.
  if (server_url.empty() || token.empty()) {
    return Fail("server and token are required");
  }
  auto dir = datadir::Resolve(data_dir);
  if (!dir) return Fail(dir.error());
  // Everything the credential needs is made sure of before the request
  // spends the one-time token: the directory exists (created owner-only),
  // nobody else can write to it, and the lock file could be created in it,
  // so it is writable. The lock keeps out a running agent, which would go on
  // with the credential it loaded while the file named another agent, and
  // another enroll, whose writes would interleave with ours. A failed
  // enrollment may leave the directory behind with only the lock file in it.
  if (auto made = fs::MakeDirs(*dir, 0700); !made) return Fail(made.error());
  auto lock = datadir::Lock(*dir);
  if (!lock) return Fail(lock.error());

  auto host = opts.Hostname ? opts.Hostname() : env::Hostname();

  auto client = api::NewClient(server_url, "", opts.Transport);
  api::EnrollRequest req;
  req.EnrollmentToken = token;
  req.Hostname = host ? *host : "";
  req.Platform = env::OsName();
  req.Arch = env::ArchName();
  auto answer = client->Enroll(server_url, std::move(req));
  if (!answer) return Fail(answer.error());

  // A credential with a member missing would only stop the next run, and
  // it would have replaced one that works.
  if (Status st = checkWhole(*answer); !st) return Fail(st.error());

  // The control plane's answer is stored as it came: from now on the agent
  // talks to the base URL it was given, not the one typed at enrollment.
  credential::Saved saved{answer->AgentID, answer->AgentToken,
                          answer->ServerBaseURL};
  if (auto st = credential::Save(*dir, &saved); !st) {
    // The token is spent and the control plane counts this machine as
    // enrolled: say so, or the user would try the same token again.
    return Fail("the control plane enrolled this machine as agent " +
                QuoteIfUnprintable(answer->AgentID) +
                ", but the credential could not be saved to " +
                credential::Path(*dir) + ": " + st.error().text() +
                "; ask for a new enrollment token");
  }
  return Enrolled{answer->AgentID, credential::Path(*dir)};
}

}  // namespace internal
}  // namespace quorin::enroll
