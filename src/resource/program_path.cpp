/*
 * Walks the PATH value from left to right, builds one candidate per absolute folder and returns
 * the first that passes the file checks, its links unresolved.
 */
#include "resource/program_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace moltenbox {

std::optional<std::string> find_program(std::string_view name, std::string_view path) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  while (!path.empty()) {
    const std::size_t colon = path.find(':');
    const std::string_view folder = path.substr(0, colon);
    // Shortened before any continue, so the loop ends: "/bin:/opt" leaves "/opt", then nothing.
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    if (folder.empty() || folder.front() != '/') continue;
    std::string candidate(folder);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    struct stat st {};
    // X_OK alone would also accept a searchable folder; access goes by the real user id, not the
    // effective one.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace moltenbox
