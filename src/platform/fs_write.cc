// How the agent writes a file: never through whatever was at the path
// before, never leaving a half-written file, durable before it is renamed.
#include <string>

#include "platform/fs.h"
#include "platform/fs_internal.h"

namespace quorin::fs {
namespace internal {

Status WriteFile(WriteOps& ops, const std::string& path, std::string_view data,
                 unsigned mode, Durability durability) {
  // Whatever is there may be a link or a file someone else prepared with
  // looser permissions; opening it would write through it or keep them.
  if (Status st = ops.RemoveFile(path);
      !st && !st.error().Is(ErrorKind::kNotExist)) {
    return st;
  }
  if (Status st = ops.CreateNew(path, mode); !st) return st;
  Status st = ops.Write(data);
  if (st && durability == Durability::kSynced) st = ops.Sync();
  if (!st) {
    (void)ops.Close();
  } else {
    st = ops.Close();
  }
  // A partial file is worth nothing and may hold part of a secret.
  if (!st) (void)ops.RemoveFile(path);
  return st;
}

Status WriteFileAtomic(WriteOps& ops, const std::string& path,
                       std::string_view data, unsigned mode) {
  const std::string tmp = path + ".tmp";
  if (Status st = WriteFile(ops, tmp, data, mode, Durability::kSynced); !st) {
    return st;
  }
  // A failed rename leaves the complete temporary file: whether it is worth
  // keeping is the caller's to say. (A credential is not: credential::Save
  // renames by itself and removes a file that could not take its place.)
  return ops.Rename(tmp, path);
}

Status SyncFile(WriteOps& ops, const std::string& path) {
  if (Status st = ops.OpenExisting(path); !st) return st;
  Status st = ops.Sync();
  if (!st) {
    (void)ops.Close();
    return st;
  }
  return ops.Close();
}

}  // namespace internal

Status WriteFile(const std::string& path, std::string_view data,
                 unsigned mode, Durability durability) {
  return internal::WriteFile(*internal::NativeWriteOps(), path, data, mode,
                             durability);
}

Status SyncFile(const std::string& path) {
  return internal::SyncFile(*internal::NativeWriteOps(), path);
}

Status WriteFileAtomic(const std::string& path, std::string_view data,
                       unsigned mode) {
  return internal::WriteFileAtomic(*internal::NativeWriteOps(), path, data,
                                   mode);
}

}  // namespace quorin::fs
