#include "platform/fs_access.h"

#include <algorithm>

namespace quorin::fs::internal {
namespace {

constexpr char kSystemSid[] = "S-1-5-18";
constexpr char kAdministratorsSid[] = "S-1-5-32-544";

// Rights that let their holder put a file in the data directory, take one
// out, or give itself those rights.
constexpr uint32_t kChangesDataDir = kWriteData | kAppendData | kWriteEa |
                                     kDeleteChild | kWriteAttributes | kDelete |
                                     kWriteDac | kWriteOwner | kGenericAll |
                                     kGenericWrite;

// Rights on a parent that let their holder rename the data directory away
// (or the parent itself), or give itself that right. Adding files beside the
// data directory does not: ProgramData and the root of a drive let every
// user do that.
constexpr uint32_t kMovesDataDir =
    kDeleteChild | kDelete | kWriteDac | kWriteOwner | kGenericAll;

bool trustedOwner(Principal p) {
  return p == Principal::kSelf || p == Principal::kSystem ||
         p == Principal::kAdministrators;
}

// Whether an entry for `who` gives rights to nobody but the agent's account
// and the system's own. CREATOR OWNER matches no one's token: it only
// shapes what children inherit.
bool trustedEntry(Principal who, Principal owner) {
  switch (who) {
    case Principal::kOther:
      return false;
    case Principal::kOwnerRights:
      return trustedOwner(owner);
    default:
      return true;
  }
}

// The entries that give someone else any of `rights` on the directory
// itself.
std::vector<const AccessEntry*> grantsToOthers(const DirAccess& access,
                                               uint32_t rights) {
  std::vector<const AccessEntry*> found;
  for (const AccessEntry& e : access.Entries) {
    if (!e.Allow || e.InheritOnly || (e.Mask & rights) == 0) continue;
    if (trustedEntry(e.Who, access.Owner)) continue;
    found.push_back(&e);
  }
  return found;
}

std::string namesOf(const std::vector<const AccessEntry*>& entries) {
  std::vector<std::string> names;
  for (const AccessEntry* e : entries) {
    if (std::find(names.begin(), names.end(), e->Name) == names.end()) {
      names.push_back(e->Name);
    }
  }
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

std::string removeGrants(const std::vector<const AccessEntry*>& entries,
                         bool inherited) {
  std::string out;
  for (const AccessEntry* e : entries) {
    if (e->Inherited != inherited) continue;
    std::string arg = " *" + e->Sid;
    if (out.find(arg) == std::string::npos) out += arg;
  }
  return out.empty() ? out : " /remove:g" + out;
}

std::string quoted(std::string_view path) {
  std::string out = "\"";
  out.append(path);
  out += '"';
  return out;
}

// The owner-only list MakeDirs gives a directory it creates, as icacls sets
// it on one that exists: inherited entries gone, full control for the
// agent's account, SYSTEM and Administrators.
std::string ownerOnlyCommand(std::string_view dir, std::string_view self_sid) {
  std::string cmd = "icacls " + quoted(dir) + " /inheritance:r /grant:r";
  for (std::string_view sid : {self_sid, std::string_view(kSystemSid),
                               std::string_view(kAdministratorsSid)}) {
    std::string grant = " *" + std::string(sid) + ":(OI)(CI)F";
    if (cmd.find(grant) == std::string::npos) cmd += grant;  // a service
  }
  return cmd;
}

}  // namespace

std::string JudgeDataDir(const DirAccess& access, std::string_view what,
                         std::string_view dir, std::string_view self_sid) {
  const std::string named = std::string(what) + " " + std::string(dir);
  if (!trustedOwner(access.Owner)) {
    return named + " is owned by another user (" + access.OwnerName +
           "); use a directory of your own, or run icacls " + quoted(dir) +
           " /setowner *" + std::string(self_sid);
  }
  if (access.NullDacl) {
    return named + " is writable by other users (Everyone: it has no access " +
           "list); run " + ownerOnlyCommand(dir, self_sid);
  }
  auto others = grantsToOthers(access, kChangesDataDir);
  if (others.empty()) return "";
  return named + " is writable by other users (" + namesOf(others) +
         "); run " + ownerOnlyCommand(dir, self_sid) +
         removeGrants(others, /*inherited=*/false);
}

std::string JudgeParentDir(const DirAccess& access, std::string_view what,
                           std::string_view dir, std::string_view parent) {
  const std::string named = std::string(what) + " " + std::string(dir) +
                            ": parent " + std::string(parent) +
                            " is writable by other users";
  const std::string why = ", who could move the " + std::string(what) +
                          " away; ";
  if (access.NullDacl) {
    return named + " (Everyone: it has no access list)" + why +
           "use another directory";
  }
  auto others = grantsToOthers(access, kMovesDataDir);
  if (others.empty()) return "";
  std::string fix = "run icacls " + quoted(parent);
  std::string inherited = removeGrants(others, /*inherited=*/true);
  if (!inherited.empty()) {
    // Inherited entries can only go once the parent keeps copies of its own.
    fix += " /inheritance:d, then icacls " + quoted(parent);
  }
  fix += removeGrants(others, /*inherited=*/false) + inherited;
  return named + " (" + namesOf(others) + ")" + why + fix;
}

}  // namespace quorin::fs::internal
