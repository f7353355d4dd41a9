/*
 * Opens the folder that holds the agent's socket and judges it through open descriptors, not by
 * path. open_agent_folder picks the base and the name; open_agent_folder_in checks the base, makes
 * the folder when asked, opens it relative to the base and checks it in turn. The result is an
 * open descriptor, a problem text, or neither when the folder is merely missing.
 * agent_socket_address then reaches the socket through that descriptor.
 */
#include "agent/folder.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace moltenbox {
namespace {

AgentFolder refused(std::string path, std::string problem) {
  return {UniqueFd(), std::move(path), std::move(problem)};
}

}  // namespace

AgentFolder open_agent_folder_in(const std::string& base, const std::string& name,
                                 bool sticky_parent, bool make) {
  const std::string path = base + "/" + name;
  const uid_t me = ::geteuid();
  UniqueFd parent(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.ok()) {
    if (errno == ENOENT && !make) return {UniqueFd(), path, {}};
    return refused(path, base + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(parent.get(), &st) != 0) return refused(path, base + ": " + std::strerror(errno));
  const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // Root's /tmp with mode 1777 passes when sticky_parent is set, though others_write is true; the
  // same mode on a folder of the user's own is refused.
  const bool sticky_root = sticky_parent && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
  if ((st.st_uid != me && st.st_uid != 0) || (others_write && !sticky_root)) {
    return refused(path, base + " is not a folder of yours that only you can write");
  }
  // EEXIST is no failure: the folder may be there from an earlier run, and the checks below judge
  // it whoever made it.
  if (make && ::mkdirat(parent.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
    return refused(path, std::strerror(errno));
  }
  UniqueFd dir(
      ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) {
    if (errno == ENOENT) return {UniqueFd(), path, {}};
    if (errno == ELOOP || errno == ENOTDIR) {
      return refused(path, "not a folder (a link or a file is in its place); remove it");
    }
    return refused(path, std::strerror(errno));
  }
  // st now describes the opened folder itself, no longer its parent.
  if (::fstat(dir.get(), &st) != 0) return refused(path, std::strerror(errno));
  if (st.st_uid != me) {
    return refused(path, "owned by another user (uid " + std::to_string(st.st_uid) + ")");
  }
  if ((st.st_mode & 077) != 0) {
    return refused(path, "open to group or others; run chmod 700 " + path);
  }
  return {std::move(dir), path, {}};
}

AgentFolder open_agent_folder(bool make) {
  // An empty or relative value is to be ignored.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    return open_agent_folder_in(runtime, "moltenbox", false, make);
  }
  return open_agent_folder_in("/tmp", "moltenbox-" + std::to_string(::geteuid()), true, make);
}

sockaddr_un agent_socket_address(int dir) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = "/proc/self/fd/" + std::to_string(dir) + "/" + kAgentSocketName;
  // Fits sun_path's 108 bytes: 14 for the prefix, at most 10 digits, a slash, 6 for the name and
  // the closing NUL make 32. The address works only while dir stays open in this process.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

}  // namespace moltenbox
