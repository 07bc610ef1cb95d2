#include "credential/store.h"

#include "base/json.h"
#include "datadir/datadir.h"
#include "platform/fs.h"

namespace quorin::credential {

namespace {

// A credential is three short strings, well under a kilobyte; a file far
// larger than that is not one, and is not read into memory whole.
constexpr size_t kMaxFileSize = 64 * 1024;

}  // namespace

std::string Path(std::string_view dir) {
  return fs::JoinPath(dir, datadir::kCredentialFile);
}

Result<Saved> Load(const std::string& dir) {
  if (Status st = datadir::Check(dir); !st) return Fail(st.error());
  auto data = fs::ReadFile(Path(dir), kMaxFileSize, "credential file");
  if (!data) {
    if (data.error().Is(ErrorKind::kNotExist)) {
      return Fail(kNotFound);
    }
    return Fail(data.error());
  }
  Saved saved;
  if (auto decoded = json::Decode(*data, saved); !decoded) {
    return Fail(Error::Prefix("parse credential: ", decoded.error()));
  }
  // Blanks count as present: the values are used exactly as stored.
  if (saved.AgentToken.empty() || saved.ServerBaseURL.empty() ||
      saved.AgentID.empty()) {
    return Fail("credential incomplete");
  }
  return saved;
}

Status Save(const std::string& dir, const Saved* saved) {
  if (saved == nullptr) return Fail("credential is nil");
  if (auto made = fs::MakeDirs(dir, 0700); !made) return made;
  if (auto checked = datadir::Check(dir); !checked) return checked;
  // fs::WriteFileAtomic, but a credential that cannot take its place does
  // not stay behind beside it: nobody would use it, and it holds a secret.
  const std::string path = Path(dir);
  const std::string tmp = path + ".tmp";
  if (Status st = fs::WriteFile(tmp, json::EncodeIndented(*saved), 0600); !st) {
    return st;
  }
  Status st = fs::Rename(tmp, path);
  if (!st) (void)fs::Remove(tmp);
  return st;
}

}  // namespace quorin::credential
