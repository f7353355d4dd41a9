/*
 * Reads what identifies res from the file system: the device and inode of its directory, and a
 * stamp of each account file. The directory must be there, while an account file need not be.
 */
#include "agent/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "auth/auth.hpp"
#include "resource/path_rules.hpp"

namespace moltenbox {
namespace {

FileStamp stamp_of(std::string_view path) {
  const Resolved r = resolve_links(path);
  FileStamp s;
  // A missing or refused file gives the default stamp, not present and all zeros, so two such
  // stamps compare equal.
  if (!r.refusal.empty() || !r.present) return s;
  s.present = true;
  s.dev = r.st.st_dev;
  s.ino = r.st.st_ino;
  s.size = r.st.st_size;
  s.mtime_sec = r.st.st_mtim.tv_sec;
  s.mtime_nsec = r.st.st_mtim.tv_nsec;
  s.ctime_sec = r.st.st_ctim.tv_sec;
  s.ctime_nsec = r.st.st_ctim.tv_nsec;
  return s;
}

}  // namespace

std::optional<ResIdentity> current_res_identity() {
  const At at = locate("res");
  struct stat st {};
  if (at.missing || ::fstatat(at.dir, at.name.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) {
    return std::nullopt;
  }
  ResIdentity id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.account = stamp_of(kAccountPath);
  id.verifier = stamp_of(kVerifierPath);
  return id;
}

}  // namespace moltenbox
