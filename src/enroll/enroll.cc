#include "enroll/enroll.h"

#include <utility>

#include "api/client.h"
#include "credential/store.h"
#include "enroll/data_dir.h"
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
  // Before any request: a token spent on an enrollment whose credential has
  // nowhere to go would be lost.
  auto dir = ResolveDataDir(data_dir);
  if (!dir) return Fail(dir.error());
  // Not under a running agent, which would go on with the credential it
  // loaded while the file named another agent; and not beside another
  // enroll, whose credential writes would interleave with ours. Both are
  // checked before the request spends the token. A directory that does not
  // exist yet has nobody in it, and is only created (and locked) once there
  // is a credential to store, so a failed enrollment leaves nothing behind.
  auto lock = LockDataDir(*dir);
  if (!lock && !lock.error().Is(ErrorKind::kNotExist)) {
    return Fail(lock.error());
  }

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
  if (!lock) {
    if (auto made = fs::MakeDirs(*dir, 0700); !made) return Fail(made.error());
    lock = LockDataDir(*dir);
    if (!lock) return Fail(lock.error());
  }
  if (auto st = credential::Save(*dir, &saved); !st) return Fail(st.error());
  return Enrolled{answer->AgentID, credential::Path(*dir)};
}

}  // namespace internal
}  // namespace quorin::enroll
