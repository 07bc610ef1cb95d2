/*
 * Table-driven tests of the Windows privacy rule, run on lists built by hand so that no system
 * call is needed. The helpers each return a changed copy of an AccessEntry: allow sets the
 * principal, mask, SID and name, and inheritOnly, inherited and denied each flip one flag. owned
 * starts every list from the owner-only entries and appends the extra ones, so each case shows
 * only what it adds. Each case pairs a list with the exact text expected, empty when the directory
 * passes, and a mismatch prints the case's name.
 */
#include "platform/fs_access.h"

#include <gtest/gtest.h>

namespace quorin::fs::internal {
namespace {

constexpr char kSelf[] = "S-1-5-21-1-2-3-1001";
// kFullControl shares bits with both kChangesDataDir and kMovesDataDir, so granting it to an
// untrusted account fails either judgement; kReadExecute shares none, which is why read-only
// grants pass.
constexpr uint32_t kFullControl = 0x1f01ff;
constexpr uint32_t kReadExecute = 0x1200a9;
// What ProgramData gives BUILTIN\Users on the folders below it: add files
// and folders, write attributes, nothing that removes or renames.
constexpr uint32_t kUsersOnProgramData =
    kWriteData | kAppendData | kWriteEa | kWriteAttributes;

AccessEntry allow(Principal who, uint32_t mask, std::string sid = "",
                  std::string name = "") {
  AccessEntry e;
  e.Who = who;
  e.Mask = mask;
  // An empty name falls back to the SID, the way AccessEntry names an account that has no name.
  e.Sid = sid.empty() ? "S-x" : sid;
  e.Name = name.empty() ? e.Sid : name;
  return e;
}

AccessEntry users(uint32_t mask) {
  return allow(Principal::kOther, mask, "S-1-5-32-545", "BUILTIN\\Users");
}

AccessEntry inheritOnly(AccessEntry e) {
  e.InheritOnly = true;
  return e;
}

AccessEntry inherited(AccessEntry e) {
  e.Inherited = true;
  return e;
}

AccessEntry denied(AccessEntry e) {
  e.Allow = false;
  return e;
}

// What MakeDirs gives the directories it creates.
std::vector<AccessEntry> ownerOnly() {
  // The SYSTEM and Administrators entries keep the default SID "S-x". It never reaches a fix text,
  // because grantsToOthers skips trusted entries.
  return {allow(Principal::kSystem, kFullControl),
          allow(Principal::kAdministrators, kFullControl),
          allow(Principal::kSelf, kFullControl, kSelf)};
}

DirAccess owned(Principal owner, std::vector<AccessEntry> extra = {}) {
  DirAccess a;
  a.Owner = owner;
  // Only a kOther owner's name reaches the text, in the "owned by another user" message.
  a.OwnerName = owner == Principal::kOther ? "HOST\\bob" : kSelf;
  a.Entries = ownerOnly();
  a.Entries.insert(a.Entries.end(), extra.begin(), extra.end());
  return a;
}

// The ownerOnlyCommand text for C:\q with kSelf: grants for the agent, SYSTEM and Administrators,
// in that order.
const std::string kFix =
    "icacls \"C:\\q\" /inheritance:r /grant:r *S-1-5-21-1-2-3-1001:(OI)(CI)F "
    "*S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F";

// The owner check runs before the entries are looked at, so the ProgramData case reports only the
// owner and not the Users grant. OWNER RIGHTS passes here because the owner is kSelf. Explicit
// grants get a /remove:g; inherited ones are cleared by /inheritance:r alone.
TEST(JudgeDataDirTest, OnlyTheAgentSystemAndAdministratorsMayChangeIt) {
  DirAccess null_dacl = owned(Principal::kSelf);
  null_dacl.NullDacl = true;
  struct Case {
    const char* name;
    DirAccess access;
    std::string want;  // empty: passes
  } cases[] = {
      {"created by the agent", owned(Principal::kSelf), ""},
      {"owned by a service's SYSTEM", owned(Principal::kSystem), ""},
      {"owned by Administrators", owned(Principal::kAdministrators), ""},
      {"others may read and list",
       owned(Principal::kSelf, {users(kReadExecute)}), ""},
      {"a deny entry grants nothing",
       owned(Principal::kSelf, {denied(users(kFullControl))}), ""},
      {"CREATOR OWNER only shapes children",
       owned(Principal::kSelf,
             {inheritOnly(allow(Principal::kCreatorOwner, kFullControl))}),
       ""},
      {"what children inherit is not access to the directory",
       owned(Principal::kSelf, {inheritOnly(users(kFullControl))}), ""},
      {"OWNER RIGHTS of our own directory",
       owned(Principal::kSelf, {allow(Principal::kOwnerRights, kFullControl)}),
       ""},
      {"made by another user under ProgramData",
       owned(Principal::kOther, {inherited(users(kUsersOnProgramData))}),
       "data directory C:\\q is owned by another user (HOST\\bob); use a "
       "directory of your own, or run icacls \"C:\\q\" /setowner "
       "*S-1-5-21-1-2-3-1001"},
      {"inherited ProgramData entries",
       owned(Principal::kAdministrators,
             {inherited(users(kUsersOnProgramData))}),
       "data directory C:\\q is writable by other users (BUILTIN\\Users); "
       "run " + kFix},
      {"an explicit grant to Everyone is removed as well",
       owned(Principal::kSelf,
             {allow(Principal::kOther, kDelete, "S-1-1-0", "Everyone"),
              allow(Principal::kOther, kWriteDac, "S-1-1-0", "Everyone")}),
       "data directory C:\\q is writable by other users (Everyone); run " +
           kFix + " /remove:g *S-1-1-0"},
      {"write owner alone", owned(Principal::kSelf, {users(kWriteOwner)}),
       "data directory C:\\q is writable by other users (BUILTIN\\Users); "
       "run " + kFix + " /remove:g *S-1-5-32-545"},
      {"generic write", owned(Principal::kSelf, {users(kGenericWrite)}),
       "data directory C:\\q is writable by other users (BUILTIN\\Users); "
       "run " + kFix + " /remove:g *S-1-5-32-545"},
      {"no access list at all", null_dacl,
       "data directory C:\\q is writable by other users (Everyone: it has no "
       "access list); run " + kFix},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JudgeDataDir(c.access, "data directory", "C:\\q", kSelf), c.want)
        << c.name;
  }
}

// With SYSTEM's SID as self_sid, ownerOnlyCommand drops the duplicate grant, so the command holds
// two grants, not three.
TEST(JudgeDataDirTest, AServiceIsNamedOnceInTheFix) {
  DirAccess a = owned(Principal::kSelf, {users(kWriteData)});
  EXPECT_EQ(JudgeDataDir(a, "data directory", "C:\\q", "S-1-5-18"),
            "data directory C:\\q is writable by other users (BUILTIN\\Users); "
            "run icacls \"C:\\q\" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F "
            "*S-1-5-32-544:(OI)(CI)F /remove:g *S-1-5-32-545");
}

// Only kMovesDataDir counts on a parent. ProgramData's kUsersOnProgramData shares no bit with it,
// and its CREATOR OWNER entry is inherit-only, so it passes.
TEST(JudgeParentDirTest, OnlyRightsThatMoveTheDirectoryAwayCount) {
  // Windows' own folders, as Microsoft documents their default lists.
  DirAccess program_data = owned(
      Principal::kSystem,
      {inheritOnly(allow(Principal::kCreatorOwner, kFullControl)),
       users(kReadExecute), users(kUsersOnProgramData)});
  // The broad Authenticated Users entry is inherit-only and so skipped; the direct one carries
  // only kAppendData, which a parent may grant.
  DirAccess drive_root = owned(
      Principal::kTrustedInstaller,
      {users(kReadExecute),
       inheritOnly(allow(Principal::kOther, 0x1301bf, "S-1-5-11",
                         "NT AUTHORITY\\Authenticated Users")),
       allow(Principal::kOther, kAppendData, "S-1-5-11",
             "NT AUTHORITY\\Authenticated Users")});
  DirAccess users_folder =
      owned(Principal::kSystem,
            {users(kReadExecute),
             allow(Principal::kOther, kReadExecute, "S-1-1-0", "Everyone")});
  // A parent with no list cannot be repaired by an icacls removal, so its text ends in "use
  // another directory" rather than a command.
  DirAccess null_dacl = owned(Principal::kSystem);
  null_dacl.NullDacl = true;
  const std::string refused =
      "data directory C:\\p\\q: parent C:\\p is writable by other users ";
  const std::string why = ", who could move the data directory away; ";
  struct Case {
    const char* name;
    DirAccess access;
    std::string want;
  } cases[] = {
      {"ProgramData", program_data, ""},
      {"the root of the system drive", drive_root, ""},
      {"C:\\Users", users_folder, ""},
      {"a profile folder", owned(Principal::kSelf), ""},
      {"full control for Users",
       owned(Principal::kSystem, {users(kFullControl)}),
       refused + "(BUILTIN\\Users)" + why +
           "run icacls \"C:\\p\" /remove:g *S-1-5-32-545"},
      {"delete-child inherited from above",
       owned(Principal::kSystem, {inherited(users(kDeleteChild))}),
       refused + "(BUILTIN\\Users)" + why +
           "run icacls \"C:\\p\" /inheritance:d, then icacls \"C:\\p\" "
           "/remove:g *S-1-5-32-545"},
      {"change permissions",
       owned(Principal::kSystem,
             {allow(Principal::kOther, kWriteDac, "S-1-5-21-9", "HOST\\bob")}),
       refused + "(HOST\\bob)" + why +
           "run icacls \"C:\\p\" /remove:g *S-1-5-21-9"},
      {"OWNER RIGHTS of another user's folder",
       owned(Principal::kOther,
             {allow(Principal::kOwnerRights, kFullControl, "S-1-3-4",
                    "OWNER RIGHTS")}),
       refused + "(OWNER RIGHTS)" + why +
           "run icacls \"C:\\p\" /remove:g *S-1-3-4"},
      {"no access list at all", null_dacl,
       refused + "(Everyone: it has no access list)" + why +
           "use another directory"},
  };
  // Trace for the inherited delete-child case: removeGrants gives " /remove:g *S-1-5-32-545" for
  // inherited entries and nothing for explicit ones. A non-empty inherited part inserts
  // "/inheritance:d, then icacls" first, so two commands result. OWNER RIGHTS fails here because
  // the owner is kOther.
  for (const Case& c : cases) {
    EXPECT_EQ(JudgeParentDir(c.access, "data directory", "C:\\p\\q", "C:\\p"),
              c.want)
        << c.name;
  }
}

}  // namespace
}  // namespace quorin::fs::internal
