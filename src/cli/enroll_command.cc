#include "base/text.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "enroll/enroll.h"
#include "platform/env.h"

namespace quorin::cli {

namespace {
constexpr char kTokenVariable[] = "QUORIN_ENROLL_TOKEN";
}  // namespace

int RunEnroll(std::span<const std::string> args, const Streams& io) {
  std::string server, token, data_dir;
  FlagSet flags("enroll", io.Err);
  flags.String("server", "Quorin server base URL", &server);
  flags.String("token", "One-time enrollment token", &token);
  flags.String("data-dir", "Agent data directory", &data_dir);
  if (auto parsed = flags.Parse(args); !parsed.Ok) return parsed.ExitStatus;
  // A token on the command line shows in every user's process list while
  // enroll runs; scripts can hand it over in the environment instead.
  if (token.empty()) token = env::Get(kTokenVariable).value_or("");
  if (server.empty() || token.empty()) {
    (void)io.Err->Write("enroll requires --server and --token\n");
    return 2;
  }
  // Parsing stops at the first word that is no option, so a word left over
  // is most likely the tail of a path with a blank, and the token must not
  // be spent on the head of that path.
  if (auto rest = flags.RefuseArgs(); !rest.Ok) return rest.ExitStatus;
  // What the control plane sent (an agent id, an error body) reaches the
  // terminal with its control characters escaped; the backslashes of a
  // Windows path in the same message stay single.
  auto enrolled = enroll::Perform(server, token, data_dir);
  if (!enrolled) {
    (void)io.Err->Write(QuoteForReaderIfUnprintable(enrolled.error().text()) +
                        "\n");
    return 1;
  }
  (void)io.Out->Write(
      "Enrolled agent " + QuoteIfUnprintable(enrolled->AgentID) +
      "; credential saved to " + enrolled->CredentialPath + "\n");
  return 0;
}

}  // namespace quorin::cli
