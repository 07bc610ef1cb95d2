// Who else could change a directory on Windows, judged from its owner and
// access list: the rule behind fs::CheckPrivateDir there. Kept apart from
// the system calls that read the list so that the rule can be tried on any
// list, also where the system at hand (Wine) keeps none of its own.
#ifndef QUORIN_PLATFORM_FS_ACCESS_H_
#define QUORIN_PLATFORM_FS_ACCESS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::fs::internal {

// The kinds of account an owner or an access entry can name, as far as the
// rule tells them apart.
enum class Principal {
  kSelf,              // the account the agent runs as
  kSystem,            // LocalSystem, S-1-5-18
  kAdministrators,    // BUILTIN\Administrators (S-1-5-32-544), or a member
  kTrustedInstaller,  // the system's own installer service
  kCreatorOwner,      // S-1-3-0: stands for whoever creates a child
  kOwnerRights,       // S-1-3-4: stands for the object's owner
  kOther,
};

// Access rights as the access mask spells them (winnt.h).
inline constexpr uint32_t kWriteData = 0x2;        // directory: add a file
inline constexpr uint32_t kAppendData = 0x4;       // directory: add a folder
inline constexpr uint32_t kWriteEa = 0x10;
inline constexpr uint32_t kDeleteChild = 0x40;     // delete or rename inside
inline constexpr uint32_t kWriteAttributes = 0x100;
inline constexpr uint32_t kDelete = 0x10000;
inline constexpr uint32_t kWriteDac = 0x40000;
inline constexpr uint32_t kWriteOwner = 0x80000;
inline constexpr uint32_t kGenericAll = 0x10000000;
inline constexpr uint32_t kGenericWrite = 0x40000000;

// One entry of an access list.
struct AccessEntry {
  Principal Who = Principal::kOther;
  std::string Sid;   // "S-1-5-32-545"
  std::string Name;  // "BUILTIN\Users", or the SID when it has no name
  bool Allow = true;         // a deny entry never grants anything
  bool InheritOnly = false;  // applies only to what is created inside
  bool Inherited = false;    // copied from the parent's list
  uint32_t Mask = 0;
};

// A directory's owner and access list.
struct DirAccess {
  Principal Owner = Principal::kOther;
  std::string OwnerName;
  bool NullDacl = false;  // no list at all: everyone may do everything
  std::vector<AccessEntry> Entries;
};

// Why the data directory `dir` (called `what` in the text) is not private, empty when it is: an owner
// other than the agent's account, SYSTEM or Administrators, or an entry that
// lets anyone else write in it, delete it or change its permissions or owner.
// The text names the fix as an icacls command line; `self_sid` is the
// agent's account as icacls takes it.
std::string JudgeDataDir(const DirAccess& access, std::string_view what,
                         std::string_view dir, std::string_view self_sid);

// Why the parent `parent` of the data directory `dir` lets someone else move
// the data directory away, empty when it does not: an entry that gives anyone
// but the agent's account, SYSTEM or Administrators the right to delete or
// rename what is inside, to delete the parent itself, or to change its
// permissions or owner.
std::string JudgeParentDir(const DirAccess& access, std::string_view what,
                           std::string_view dir, std::string_view parent);

}  // namespace quorin::fs::internal

#endif  // QUORIN_PLATFORM_FS_ACCESS_H_
