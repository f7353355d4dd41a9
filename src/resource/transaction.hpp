// A change of several files of res made as one step: after a power cut, a
// kill or a failed write at any moment, either every file is the old one or
// every file is the new one, and the next session of either program cleans
// up what is left.
//
// Contract:
// - stage() writes a new file beside the file its path leads to (after the
//   user's own links), named ".<name>.moltenbox-new", mode 0600, synced and
//   closed; stage_removal() marks a file to be removed. Nothing the program
//   reads has changed yet.
// - commit() syncs the folders of the staged files and checks, as a save
//   checks the vault, that every file the session's lock named is still the
//   one the session found (see finish_pending_change): another program that
//   made, removed, replaced or wrote one of them meanwhile, staged or not,
//   makes the change refuse, with nothing changed. Then it writes the
//   journal res/.moltenbox-commit (one durable replace: it is there whole
//   or not at all). From that moment the change counts as made. Then each
//   staged file is renamed over its target and each removal done, their
//   folders synced, and the journal removed and res synced.
// - A Change dropped without commit() removes its staged files, where it
//   made them.
// - finish_pending_change(), called by SessionLock::acquire while it holds
//   the lock, renames what a committed journal still lists and removes the
//   journal; without a journal it removes the staged files of files. Every
//   step of both is one that may be done twice. Then it notes the state of
//   each of files (path_rules' note_found), which commit() checks; the
//   session's own commits and saves of the vault (TrackedFile::replace)
//   bring that record up to date, other writes of the session do not.
// - The journal is the name in res itself: never a link, nor anything but
//   a regular file of at most kJournalLimit bytes, and it names only what a
//   change can write (each of files replaced, each of removable removed, a
//   file at most once). Anything else is refused, naming the journal and
//   what to do; docs/file-formats.md gives its grammar.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.hpp"

namespace moltenbox {

inline constexpr std::string_view kJournalPath = "res/.moltenbox-commit";
// More than any change writes: a head, a line for each file and an end.
inline constexpr std::size_t kJournalLimit = 4096;

// One file of a change: replaced by its staged file, or removed.
struct ChangeStep {
  std::string path;
  bool remove = false;
};

class Change {
 public:
  Change() = default;
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;
  // What other staged passes to this one: a moved-from change holds no
  // staged file, and dropping it removes nothing.
  Change(Change&& other) noexcept = default;
  Change& operator=(Change&&) = delete;
  ~Change();

  // Writes the pieces next() returns until an empty one as the new content
  // of path. Fatal stop "Failed writing to file" when it cannot be written.
  void stage(std::string_view path, const std::function<std::string_view()>& next);
  void stage(std::string_view path, std::string_view content);

  // The file at path goes in the same step (nothing happens when it is not
  // there by then).
  void stage_removal(std::string_view path);

  // Makes the change. Fatal stop "Failed writing to file" when a step fails
  // or another program changed a file of the session's (the cause names
  // it): before the journal is on disk nothing has changed (and the staged
  // files are removed); after it, the next session finishes the change.
  // "Cannot use res" when a journal is there already.
  void commit();

 private:
  std::vector<ChangeStep> steps_;
  // Each staged file: the folder it was made in, and its name there.
  struct Staged {
    UniqueFd dir;
    std::string name;
  };
  std::vector<Staged> staged_;
  bool committed_ = false;
};

// See the top of this file. files are the paths a journal may replace,
// removable those it may remove. Fatal stop "Cannot use res" for a journal
// that is not one commit() writes, and "Failed writing to file" when a step
// fails (the journal stays for the next session).
void finish_pending_change(std::initializer_list<std::string_view> files,
                           std::initializer_list<std::string_view> removable);

}  // namespace moltenbox
