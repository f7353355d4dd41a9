// A file of secrets in the clear (an export: every passphrase), which no
// moment of its writing may leave behind under a name unless it is whole.
//
// The file is made unnamed (O_TMPFILE) in the folder it goes to, mode 0600,
// written and synced, and only then linked at its name, so that a run that
// ends at any moment before (a kill, Ctrl-C, a closed terminal, a full disk)
// leaves nothing: the kernel drops an unnamed file with its last
// descriptor. Without keep_existing it replaces a file: it is linked at a
// temporary name ".<name>.moltenbox-tmp.XXXXXX" and renamed over the file,
// every signal that would end the run held back between the two steps.
// Where the file system cannot make an unnamed file (EOPNOTSUPP, or EISDIR
// from a kernel without O_TMPFILE), the file is written under that
// temporary name instead, and a handler removes it if a signal whose default
// action ends the process comes first. Only SIGKILL, which nothing can
// catch, can leave that name behind (or, in the replace above, come
// between the link and the rename): every such write removes the leftovers
// of earlier ones at the same name first. The folder is synced at the end.
#pragma once

#include <functional>
#include <string_view>

#include "resource/resource_file.hpp"

namespace moltenbox {

// Writes the pieces next() gives (until an empty one) as the file at
// file_path, within guard (see WriteGuard and Guarded); a link at the path
// is followed as ResourceFile::write follows it. next may throw: nothing is
// left then. Fatal stop "Failed writing to file" on any failure, on another
// user's link, and when what is to be replaced is not a regular file.
[[nodiscard]] Guarded write_secret_file(std::string_view file_path,
                                        const std::function<std::string_view()>& next,
                                        const WriteGuard& guard);

}  // namespace moltenbox
